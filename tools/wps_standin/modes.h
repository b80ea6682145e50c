// The stand-in's modes, one file each.
#pragma once

#include "cli.h"

namespace standin {

// attach, detach, notify, raw: one control datagram to each index (control.cpp).
int run_send(const Args& a);
// serve: answer relay datagrams as the options say (serve.cpp).
int run_serve(const Args& a);

}  // namespace standin

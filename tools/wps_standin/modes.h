// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's modes, one file each.
#pragma once

#include "cli.h"

namespace standin {

// attach, detach, notify, raw: one control datagram to each index (control.cpp).
int run_send(const Args& a);
// serve: answer relay datagrams as the options say (serve.cpp).
int run_serve(const Args& a);
// ap: the access point's side of the registration over the relay (ap.cpp,
// or ap_missing.cpp in a build without libcrypto).
int run_ap(const Args& a);

}  // namespace standin

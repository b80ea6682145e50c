// SPDX-License-Identifier: BSD-2-Clause
// wps-standin: a command-line stand-in for the router's WPS process.
//
// It speaks the daemon's two loopback protocols from the other end: the text
// commands of the control socket, and the relay datagrams with their 24-byte
// header. It shares no code with the daemon on purpose, so that tests using it
// as the peer cannot be wrong the same way the daemon is.

#include <cstdio>

#include "modes.h"

using namespace standin;

int main(int argc, char** argv) {
    static Args args;
    parse_args(argc, argv, args);
    if (args.help) {
        fputs(kHelp, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (args.command == c_serve) return run_serve(args);
    if (args.command == c_ap) return run_ap(args);
    return run_send(args);
}

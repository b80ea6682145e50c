// SPDX-License-Identifier: BSD-2-Clause
// ap in a build without libcrypto (no OpenSSL for the target): the mode
// exists, says why it cannot run, and fails as a usage error.
#include <cstdio>

#include "modes.h"

namespace standin {

int run_ap(const Args&) {
    fprintf(stderr, "%s: ap is not available: this wps-standin was built without libcrypto (OpenSSL)\n", kProg);
    return 2;
}

}  // namespace standin

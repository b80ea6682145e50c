// SPDX-License-Identifier: BSD-2-Clause
// One datagram of the kernel's routing socket from untrusted bytes, through
// the interface watch's decoder (upnp_osl_ifwatch_decode): every notice it
// hands on names an interface that fits a kernel name, with a known event.
#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "upnp_osl.h"

namespace {

using fuzz::check;

void notice(void*, const upnp_if_notice& n) {
    check(n.ifname != nullptr, "name");
    const size_t len = strnlen(n.ifname, IF_NAMESIZE);
    check(len > 0 && len < IF_NAMESIZE, "name length");
    check(n.event >= IFWATCH_LINK && n.event <= IFWATCH_ADDR_GONE, "event");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that a read past its end is
    // one past the allocation.
    std::vector<unsigned char> bytes(data, data + size);
    (void)upnp_osl_ifwatch_decode(bytes.data(), bytes.size(), notice, nullptr);
    return 0;
}

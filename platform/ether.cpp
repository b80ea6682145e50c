// SPDX-License-Identifier: BSD-2-Clause
// Hardware-address text "xx:xx:xx:xx:xx:xx" to six bytes.
#include "ether.h"

#include <cstring>

namespace {

constexpr int ether_len = 6;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse(const char* a, unsigned char (&out)[ether_len]) {
    if (a == nullptr) return false;
    // Two hex digits per byte, a colon between bytes; each character is
    // looked at only after the one before it, so a short text fails at its
    // terminator before anything past it is read.
    for (int i = 0; i < ether_len; ++i) {
        const char* p = a + 3 * i;
        const int high = hex_digit(p[0]);
        if (high < 0) return false;
        const int low = hex_digit(p[1]);
        if (low < 0) return false;
        if (p[2] != (i + 1 < ether_len ? ':' : '\0')) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace

extern "C" int ether_atoe(const char* a, unsigned char* e) {
    unsigned char bytes[ether_len] = {};
    const bool ok = parse(a, bytes);
    if (!ok) std::memset(bytes, 0, sizeof bytes);  // a text that fails gives six zero bytes, however far it parsed
    if (e != nullptr) std::memcpy(e, bytes, ether_len);
    return ok ? 1 : 0;
}

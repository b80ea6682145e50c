// SPDX-License-Identifier: BSD-2-Clause
// Hardware-address text "xx:xx:xx:xx:xx:xx" to six bytes.
#include "ether.h"

#include <cstring>

namespace {

constexpr int ether_len = 6;
constexpr int ether_text_len = 3 * ether_len - 1;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse(const char* a, unsigned char (&out)[ether_len])
{
    if (a == nullptr)
        return false;
    // Stops at the terminator, so a short text fails before reading past it.
    for (int i = 0; i < ether_text_len; ++i) {
        if (a[i] == '\0')
            return false;
        if (i % 3 == 2) {
            if (a[i] != ':')
                return false;
        } else if (hex_digit(a[i]) < 0) {
            return false;
        }
    }
    if (a[ether_text_len] != '\0')
        return false;
    for (int i = 0; i < ether_len; ++i)
        out[i] = static_cast<unsigned char>(hex_digit(a[3 * i]) << 4 | hex_digit(a[3 * i + 1]));
    return true;
}

} // namespace

extern "C" int ether_atoe(const char* a, unsigned char* e)
{
    unsigned char bytes[ether_len] = {};
    const bool ok = parse(a, bytes);
    if (e != nullptr)
        std::memcpy(e, bytes, ether_len);
    return ok ? 1 : 0;
}

// SPDX-License-Identifier: BSD-2-Clause
// ether_atoe: the accepted form in either case, and the one fixed result
// (six zero bytes, 0) for every text it does not accept.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "ether.h"

namespace {

using bytes = std::array<unsigned char, 6>;

TEST(PlatformEther, ParsesEitherCase) {
    const struct {
        const char* text;
        bytes expected;
    } cases[] = {
        {"00:11:22:33:44:55", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"aa:bb:cc:dd:ee:ff", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"AA:BB:CC:DD:EE:FF", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"0a:B1:c2:D3:e4:F5", {0x0a, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}},
    };
    for (const auto& c : cases) {
        bytes out;
        out.fill(0x5a);
        EXPECT_EQ(ether_atoe(c.text, out.data()), 1) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(PlatformEther, RejectedTextGivesZeroBytes) {
    const char* const cases[] = {
        nullptr,
        "",
        "00:11:22:33:44",    // too short
        "00:11:22:33:44:5",  // one digit short
        "0:11:22:33:44:55",  // one-digit group
        "0:1:2:3:4:5",
        "00:11:22:33:44:55:",  // trailing junk
        "00:11:22:33:44:55 ",
        "00:11:22:33:44:556",
        " 00:11:22:33:44:55",  // leading blank
        "00-11-22-33-44-55",   // other separator
        "00:11:22-33:44:55",
        "001122334455",       // no separators
        "00:11:22:33:44:5g",  // bad digit
        "0x:11:22:33:44:55",
        "00::1:22:33:44:55",
    };
    for (const char* text : cases) {
        bytes out;
        out.fill(0x5a);
        EXPECT_EQ(ether_atoe(text, out.data()), 0) << (text ? text : "(null)");
        EXPECT_EQ(out, bytes{}) << (text ? text : "(null)");
    }
    EXPECT_EQ(ether_atoe("junk", nullptr), 0);
}

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// The bounded text builder and the daemon's atoi.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "upnp_util.h"

namespace {

TEST(Strbuf, FormatsTheSubsetTheDaemonUses) {
    // A precision cuts a string ("Thursday" to "Thu") but pads a number with zeros (5 to "05"),
    // while a plain width pads with spaces. The long minimum is written as a subtraction because
    // 2147483648 may not fit a long.
    char buf[128];
    strbuf b(buf);
    ASSERT_TRUE(b.printf("%s|%.3s|%d|%u|%x|%02x|%.2d|%lu|%ld|%c|%%|%5d", "abc", "Thursday", -42, 4294967295u, 0xbeefu,
                         7u, 5, 4294967295ul, -2147483647l - 1, 'Z', 12));
    EXPECT_STREQ(buf, "abc|Thu|-42|4294967295|beef|07|05|4294967295|-2147483648|Z|%|   12");
    EXPECT_EQ(b.len, strlen(buf));
}

// An append goes in whole or not at all, and one refusal is final: "d" alone would fit after
// "abc", yet it is refused too.
TEST(Strbuf, OverflowLeavesTheTextAsItWas) {
    char buf[8];
    strbuf b(buf);
    ASSERT_TRUE(b.puts("abc"));
    EXPECT_FALSE(b.printf("%s", "defgh"));  // 3 + 5 + NUL does not fit 8
    EXPECT_TRUE(b.overflow);
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(b.puts("d"));  // stays refused
    EXPECT_STREQ(buf, "abc");

    char exact[4];
    strbuf e(exact);
    EXPECT_TRUE(e.puts("abc"));
    EXPECT_FALSE(e.put("d", 1));
    EXPECT_STREQ(exact, "abc");
}

// Blanks, one sign, then digits up to the first other character. "- 5" gives 0 because the sign
// must touch its digit; no digits or a null pointer give 0 as well.
TEST(Atoi, GrammarAndClamping) {
    struct {
        const char* text;
        int value;
    } cases[] = {
        {"42", 42},
        {"  \t-17x", -17},
        {"+8", 8},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999", INT_MAX},
        {"0x10", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(upnp_atoi(c.text), c.value) << c.text;
    EXPECT_EQ(upnp_atoi(nullptr), 0);
}

}  // namespace

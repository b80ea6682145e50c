// SPDX-License-Identifier: BSD-2-Clause
// MD5 against RFC 1321's test suite and digests of lengths around the
// padding boundaries, and piecewise input against one-shot input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "md5.h"

namespace {

// The array reference in the parameter fixes the length at 16, so a bare pointer does not compile
// here. The result is 32 lowercase digits, the form the expected digests use.
std::string hex(const unsigned char (&digest)[16]) {
    std::string out;
    // Two digits and the terminator snprintf writes. The 02 in the format keeps a leading zero, so
    // byte 0x0a gives "0a".
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// The one-shot reference: the whole input goes through a single MD5Update, and an empty string
// still makes that call with length 0.
std::string md5_of(const std::string& data) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    return hex(digest);
}

struct digest_case {
    std::string input;
    const char* digest;
};

TEST(PlatformMd5, KnownDigests) {
    const digest_case cases[] = {
        // RFC 1321, appendix A.5.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Where the length field fits in the last block or needs a new one.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    // The left side is a std::string, so the comparison is by content and not by pointer.
    for (const auto& c : cases) EXPECT_EQ(md5_of(c.input), c.digest) << "input of " << c.input.size() << " bytes";
}

TEST(PlatformMd5, PiecesEqualOneShot) {
    std::vector<unsigned char> data(100003);
    // A fixed seed makes the data the same on each run. The unsigned multiplication wraps modulo
    // 2^32, and the byte is taken from bits 16 to 23.
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<unsigned char>(x >> 16);
    }
    const std::string whole(data.begin(), data.end());

    // Sizes below, at and above the 64-byte block leave the context partly filled in many ways.
    // The 0 checks that an empty update changes nothing.
    const unsigned sizes[] = {1, 3, 7, 13, 55, 63, 64, 65, 127, 0, 200, 1000};
    MD5_CTX ctx;
    MD5Init(&ctx);
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < data.size(); ++i) {
        // One pass over the sizes takes 1598 bytes. After 62 passes and the first eleven sizes of
        // the next, 329 bytes remain, so the last piece is cut from 1000 to 329.
        const std::size_t n = std::min<std::size_t>(sizes[i % std::size(sizes)], data.size() - pos);
        MD5Update(&ctx, data.data() + pos, static_cast<unsigned>(n));
        pos += n;
    }
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    EXPECT_EQ(hex(digest), md5_of(whole));
}

}  // namespace

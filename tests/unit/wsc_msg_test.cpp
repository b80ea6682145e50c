// SPDX-License-Identifier: BSD-2-Clause
// The TLV reader on the bytes a LAN host can make up.
#include "wsc_msg.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Buf = std::vector<unsigned char>;

// Encodes one attribute as a two-byte type, a two-byte length and the value, both numbers high
// byte first. attr(0x7777, Buf(300)) starts 77 77 01 2C, since 300 is 0x012C. The length is cut to
// 16 bits, so a value must stay below 65536 bytes for the header to be true.
Buf attr(uint16_t type, const Buf& value) {
    Buf b = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type),
             static_cast<unsigned char>(value.size() >> 8), static_cast<unsigned char>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Buf cat(std::initializer_list<Buf> parts) {
    Buf b;
    for (const Buf& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(WscMsg, ReaderRefusesWhatWouldMisleadLaterChecks) {
    const Buf version = attr(wsc::kAttrVersion, {0x10});
    const Buf nonce = attr(wsc::kAttrEnrolleeNonce, Buf(16, 1));
    struct Case {
        const char* name;
        Buf bytes;
        wsc::ParseError want;
    } cases[] = {
        {"empty", {}, wsc::ParseError::ok},
        {"two attributes", cat({version, nonce}), wsc::ParseError::ok},
        {"unknown type of any length, twice", cat({attr(0x7777, Buf(300)), attr(0x7777, {})}), wsc::ParseError::ok},
        {"vendor extensions repeat", cat({attr(wsc::kAttrVendorExt, {0, 0x37, 0x2A}), attr(wsc::kAttrVendorExt, {1})}),
         wsc::ParseError::ok},
        {"half a header", {0x10, 0x4A, 0x00}, wsc::ParseError::truncated},
        {"header without value", {0x10, 0x4A, 0x00, 0x01}, wsc::ParseError::truncated},
        {"length past the end by one", cat({version, {0x10, 0x1A, 0x00, 0x10}, Buf(15, 1)}),
         wsc::ParseError::truncated},
        {"length 0xFFFF", cat({{0x10, 0x45, 0xFF, 0xFF}, Buf(64, 'a')}), wsc::ParseError::truncated},
        {"trailing byte", cat({version, {0x00}}), wsc::ParseError::truncated},
        {"nonce of 15 bytes", attr(wsc::kAttrEnrolleeNonce, Buf(15, 1)), wsc::ParseError::bad_length},
        {"nonce of 17 bytes", attr(wsc::kAttrEnrolleeNonce, Buf(17, 1)), wsc::ParseError::bad_length},
        {"empty Authenticator", attr(wsc::kAttrAuthenticator, {}), wsc::ParseError::bad_length},
        {"Message Type of 2 bytes", attr(wsc::kAttrMsgType, {0, 5}), wsc::ParseError::bad_length},
        {"nonce twice", cat({nonce, version, nonce}), wsc::ParseError::duplicate},
        {"SSID twice", cat({attr(wsc::kAttrSsid, {'a'}), attr(wsc::kAttrSsid, {'b'})}), wsc::ParseError::duplicate},
    };
    // A fresh Message per row keeps one row's attributes from showing up in the next.
    for (const Case& c : cases) {
        wsc::Message m;
        EXPECT_EQ(wsc::parse(c.bytes.data(), c.bytes.size(), m), c.want) << c.name;
    }

    Buf many;
    // The bound is inclusive, so this builds kMaxAttrs + 1 empty attributes of four header bytes
    // apiece, one more than a Message takes. The repeated type 0x7000 is not refused as a
    // duplicate, which leaves the count as the reason for the failure.
    for (size_t i = 0; i <= wsc::kMaxAttrs; ++i) many = cat({many, attr(0x7000, {})});
    wsc::Message m;
    EXPECT_EQ(wsc::parse(many.data(), many.size(), m), wsc::ParseError::too_many);
    // Four bytes are exactly one empty attribute, so the cut ends on an attribute border and
    // leaves kMaxAttrs of them.
    many.resize(many.size() - 4);
    // The same Message is parsed into again after a failure, so this also requires parse() to
    // start over and not add to the old count.
    EXPECT_EQ(wsc::parse(many.data(), many.size(), m), wsc::ParseError::ok);
    EXPECT_EQ(m.count, wsc::kMaxAttrs);
}

TEST(WscMsg, LookupsCheckLengthAndOffsets) {
    const Buf bytes = cat({attr(wsc::kAttrVersion, {0x10}), attr(wsc::kAttrMsgType, {wsc::kMsgM2}),
                           attr(wsc::kAttrPublicKey, Buf(191, 7))});
    wsc::Message m;
    ASSERT_EQ(wsc::parse(bytes.data(), bytes.size(), m), wsc::ParseError::ok);
    EXPECT_EQ(wsc::message_type(m), wsc::kMsgM2);
    EXPECT_STREQ(wsc::message_name(wsc::message_type(m)), "M2");
    // The stored value has 191 bytes. A lookup that names a length must treat any other length as
    // not found, so that a caller copying 192 bytes never gets this one.
    EXPECT_EQ(m.find(wsc::kAttrPublicKey, 192), nullptr);
    ASSERT_NE(m.find(wsc::kAttrPublicKey, 191), nullptr);
    // An offset points at the attribute's header: Version and Message Type take 4 + 1 bytes each,
    // so the third attribute starts at 10.
    EXPECT_EQ(m.last()->offset, 10u);
    EXPECT_EQ(m.find(wsc::kAttrSsid), nullptr);
}

TEST(WscMsg, WriterStaysFailedOnceFull) {
    unsigned char buf[10];
    wsc::Writer w(buf, sizeof buf);
    w.put_u8(wsc::kAttrVersion, 0x10);
    EXPECT_TRUE(w.ok());
    w.put_u16(wsc::kAttrConfigError, 18);  // 6 more bytes: 11 > 10
    EXPECT_FALSE(w.ok());
    w.put_u8(wsc::kAttrVersion, 0x10);  // would fit, but the message is already broken
    EXPECT_FALSE(w.ok());
    // Only the first put counts: 4 header bytes and 1 value byte. Neither refused put left a
    // partial attribute behind.
    EXPECT_EQ(w.size(), 5u);
}

}  // namespace

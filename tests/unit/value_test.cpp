// SPDX-License-Identifier: BSD-2-Clause
// Typed values: text <-> binary conversions, base64, the HTTP date.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "upnp.h"

namespace {

engine_context value_ctx;  // only its output buffer is used, as scratch

// Builds a record as if the text had just been received. The 0x5A fill and the length of -7 are
// marks: a conversion that leaves the length unset, or a reader that takes too many bytes, shows
// up. The text and its NUL must fit in val, as no bound is checked here.
typed_value text_value(int type, const std::string& text) {
    typed_value v;
    memset(&v, 0x5A, sizeof v);
    v.type = type;
    v.len = -7;
    memcpy(v.val, text.c_str(), text.size() + 1);
    return v;
}

// The payload's first sizeof(T) bytes as a T.
template <typename T>
T payload_as(const typed_value& v) {
    T x;
    // Copied rather than cast, because val is a character array with no promise of alignment for
    // T.
    memcpy(&x, v.val, sizeof x);
    return x;
}

// The binary number at the start of the payload, read at the type's width.
int64_t binary_number(const typed_value& v) {
    // The result is 64 bits wide so that 4294967295 and -2147483648 both keep their value. A type
    // without a number gives INT64_MIN, which no row of the table expects.
    switch (v.type) {
        case type_boolean:
            return payload_as<int32_t>(v);
        case type_ui1:
            return payload_as<uint8_t>(v);
        case type_i1:
            return payload_as<int8_t>(v);
        case type_ui2:
            return payload_as<uint16_t>(v);
        case type_i2:
            return payload_as<int16_t>(v);
        case type_ui4:
            return payload_as<uint32_t>(v);
        case type_i4:
            return payload_as<int32_t>(v);
        default:
            return INT64_MIN;
    }
}

// In a row with rc -1 the len, number and back fields are fillers; the test goes on to the next
// row before it reads them.
struct number_case {
    int type;
    const char* text;
    int rc;
    int len;
    int64_t number;
    const char* back;  // translate_value of the converted value
};

// The unsigned rows follow from the wrap: "-4294967295" becomes 2^32 - 4294967295 = 1, and "-1"
// becomes 4294967295, which ui4 keeps but ui1 and ui2 refuse as out of range. For i1, "4294967296"
// is first clamped to the largest int and then fails the range test; cutting it to 8 bits would
// have let it pass as 0.
const number_case number_cases[] = {
    // boolean: the six spellings only, whole and case-sensitive
    {type_boolean, "0", 0, 1, 0, "0"},
    {type_boolean, "false", 0, 1, 0, "0"},
    {type_boolean, "no", 0, 1, 0, "0"},
    {type_boolean, "1", 0, 1, 1, "1"},
    {type_boolean, "true", 0, 1, 1, "1"},
    {type_boolean, "yes", 0, 1, 1, "1"},
    {type_boolean, "Yes", -1, 0, 0, nullptr},
    {type_boolean, "TRUE", -1, 0, 0, nullptr},
    {type_boolean, "", -1, 0, 0, nullptr},
    {type_boolean, " 1", -1, 0, 0, nullptr},
    {type_boolean, "1 ", -1, 0, 0, nullptr},
    {type_boolean, "2", -1, 0, 0, nullptr},
    {type_boolean, "yess", -1, 0, 0, nullptr},
    {type_boolean, "nO", -1, 0, 0, nullptr},
    // ui1: strtoul grammar, below 256
    {type_ui1, "255", 0, 1, 255, "255"},
    {type_ui1, "256", -1, 0, 0, nullptr},
    {type_ui1, "-1", -1, 0, 0, nullptr},
    {type_ui1, " \t\n42abc", 0, 1, 42, "42"},
    {type_ui1, "", 0, 1, 0, "0"},
    {type_ui1, "abc", 0, 1, 0, "0"},
    {type_ui1, "+7", 0, 1, 7, "7"},
    {type_ui1, "-0", 0, 1, 0, "0"},
    {type_ui1, "000255", 0, 1, 255, "255"},
    {type_ui1, "0x10", 0, 1, 0, "0"},
    {type_ui1, "4294967296", -1, 0, 0, nullptr},
    // ui2
    {type_ui2, "65535", 0, 2, 65535, "65535"},
    {type_ui2, "65536", -1, 0, 0, nullptr},
    {type_ui2, "-1", -1, 0, 0, nullptr},
    {type_ui2, "1780 ", 0, 2, 1780, "1780"},
    // ui4: no range test; a minus wraps, too large saturates, as a 32-bit strtoul
    {type_ui4, "-1", 0, 4, 4294967295LL, "4294967295"},
    {type_ui4, "4294967295", 0, 4, 4294967295LL, "4294967295"},
    {type_ui4, "4294967296", 0, 4, 4294967295LL, "4294967295"},
    {type_ui4, "99999999999999999999999", 0, 4, 4294967295LL, "4294967295"},
    {type_ui4, "-4294967295", 0, 4, 1, "1"},
    {type_ui4, "-4294967296", 0, 4, 4294967295LL, "4294967295"},
    {type_ui4, "12abc", 0, 4, 12, "12"},
    {type_ui4, "", 0, 4, 0, "0"},
    // i1 / i2: atoi, then the range
    {type_i1, "-128", 0, 1, -128, "-128"},
    {type_i1, "127", 0, 1, 127, "127"},
    {type_i1, "128", -1, 0, 0, nullptr},
    {type_i1, "-129", -1, 0, 0, nullptr},
    {type_i1, " -5x", 0, 1, -5, "-5"},
    {type_i1, "4294967296", -1, 0, 0, nullptr},
    {type_i2, "-32768", 0, 2, -32768, "-32768"},
    {type_i2, "32767", 0, 2, 32767, "32767"},
    {type_i2, "32768", -1, 0, 0, nullptr},
    {type_i2, "-32769", -1, 0, 0, nullptr},
    // i4: no range test; beyond 32 bits clamps
    {type_i4, "-2147483648", 0, 4, INT32_MIN, "-2147483648"},
    {type_i4, "2147483647", 0, 4, INT32_MAX, "2147483647"},
    {type_i4, "2147483648", 0, 4, INT32_MAX, "2147483647"},
    {type_i4, "-99999999999", 0, 4, INT32_MIN, "-2147483648"},
    {type_i4, "junk", 0, 4, 0, "0"},
};

TEST(TypedValue, NumbersAndBooleansConvertAndTranslateBack) {
    for (const auto& c : number_cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " text \"" << c.text << "\"");
        typed_value v = text_value(c.type, c.text);
        // The conversion replaces the text in val by its binary form, so the checks below read the
        // same record.
        ASSERT_EQ(convert_value(&value_ctx, &v), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.len, c.len);
        EXPECT_EQ(binary_number(v), c.number);
        // Works in place as well: the binary number becomes text again, in its plain form. "
        // \t\n42abc" went in and "42" comes out.
        translate_value(&value_ctx, &v);
        EXPECT_STREQ(v.val, c.back);
        EXPECT_EQ(v.len, c.len) << "translate leaves the length";
        EXPECT_EQ(v.type, c.type);
    }
}

// Binary values that no text produces with the same bytes, read at the right width and sign.
TEST(TypedValue, TranslateReadsTheTypeWidth) {
    // A row gives either raw bytes or a number; where bytes are present, the number is not used.
    // The 0x01 bytes after 0xFF catch a read wider than one byte, which would not print 255 or -1.
    struct {
        int type;
        std::vector<unsigned char> bytes;  // host order is applied below for wider values
        int64_t number;
        const char* text;
    } cases[] = {
        {type_ui1, {0xFF, 0x01, 0x01, 0x01}, 0, "255"},
        {type_i1, {0xFF, 0x01, 0x01, 0x01}, 0, "-1"},
        {type_i1, {0x80, 0x7F}, 0, "-128"},
        {type_ui2, {}, 0xFFFF, "65535"},
        {type_i2, {}, -32768, "-32768"},
        {type_i2, {}, -1, "-1"},
        {type_ui4, {}, 0x80000000LL, "2147483648"},
        {type_i4, {}, INT32_MIN, "-2147483648"},
        {type_boolean, {}, 7, "1"},
        {type_boolean, {}, -1, "1"},
        {type_boolean, {}, 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        typed_value v;
        // The filler leaves non-zero bytes behind the value, so a read past its width cannot pass
        // by finding zeros.
        memset(&v, 0x33, sizeof v);
        v.type = c.type;
        v.len = 4;
        if (!c.bytes.empty()) {
            memcpy(v.val, c.bytes.data(), c.bytes.size());
        } else if (c.type == type_ui2 || c.type == type_i2) {
            // The cast keeps the low 16 bits, so -32768 is stored as 0x8000 and the type alone
            // decides whether it prints as signed.
            uint16_t x = static_cast<uint16_t>(c.number);
            memcpy(v.val, &x, sizeof x);
        } else {
            // Booleans are stored in four bytes too. Their rows 7 and -1 show that a non-zero
            // value prints as "1".
            uint32_t x = static_cast<uint32_t>(c.number);
            memcpy(v.val, &x, sizeof x);
        }
        translate_value(&value_ctx, &v);
        EXPECT_STREQ(v.val, c.text);
    }
}

TEST(TypedValue, StringKeepsItsTextWithLengthPlusOne) {
    // The length counts the NUL: 4 for "abc" and 1 for the empty string. The third text shows that
    // blanks and markup characters pass through without trimming or escaping.
    for (const char* text : {"abc", "", " spaced <and> & "}) {
        typed_value v = text_value(type_string, text);
        ASSERT_EQ(convert_value(&value_ctx, &v), 0);
        EXPECT_EQ(v.len, static_cast<int>(strlen(text)) + 1);
        translate_value(&value_ctx, &v);
        EXPECT_STREQ(v.val, text);
        EXPECT_EQ(v.len, static_cast<int>(strlen(text)) + 1);
    }
}

TEST(TypedValue, UnrecognisedCodesChangeNothingAndTranslateEmpty) {
    for (int type : {0, 1, 2, 12, 99, -1}) {
        SCOPED_TRACE(type);
        typed_value v = text_value(type, "123");
        const typed_value before = v;
        // An unknown code is not an error: the conversion returns 0 and, as the comparison of the
        // whole record shows, leaves even the length of -7 in place. Translation differs, since it
        // empties the text while it keeps length and type.
        ASSERT_EQ(convert_value(&value_ctx, &v), 0);
        EXPECT_EQ(memcmp(&v, &before, sizeof v), 0);
        translate_value(&value_ctx, &v);
        EXPECT_STREQ(v.val, "");
        EXPECT_EQ(v.len, before.len);
        EXPECT_EQ(v.type, type);
    }
}

// The bytes are a std::string because the data may hold NULs. The back text is the padded form
// that encoding gives, so it can differ from the input: "QQ" comes back as "QQ==".
struct base64_case {
    const char* text;
    int rc;
    std::string bytes;
    const char* back;
};

// In "QQ==QQ==" the padding is skipped like other junk, so the four Q's, each of value 16, form
// one group: 0x41 0x04 0x10. A lone "Q" carries 6 bits, less than a byte. Text that yields no byte
// is refused, which covers the empty string and pure padding.
const base64_case base64_cases[] = {
    {"QUJD", 0, "ABC", "QUJD"},
    {"QUI=", 0, "AB", "QUI="},
    {"QQ", 0, "A", "QQ=="},
    {"QU JD\r\n", 0, "ABC", "QUJD"},
    {"QQ==QQ==", 0, std::string("\x41\x04\x10", 3), "QQQQ"},  // padding closes no group
    {"Q", -1, "", nullptr},
    {"", -1, "", nullptr},
    {"====", -1, "", nullptr},
    {"-_.,:;", -1, "", nullptr},
    {"\x80\xff*{Q", -1, "", nullptr},  // bytes around the table's ends are skipped
    {"Zm9v\tYmFy", 0, "foobar", "Zm9vYmFy"},
    {"AAAA", 0, std::string(3, '\0'), "AAAA"},
};

TEST(TypedValue, Base64TextConvertsLeniently) {
    for (const auto& c : base64_cases) {
        SCOPED_TRACE(c.text);
        typed_value v = text_value(type_bin_base64, c.text);
        ASSERT_EQ(convert_value(&value_ctx, &v), c.rc);
        if (c.rc != 0) continue;
        ASSERT_EQ(v.len, static_cast<int>(c.bytes.size()));
        // Compared by length, because decoded data may contain NULs and "AAAA" is nothing but
        // them.
        EXPECT_EQ(std::string(v.val, static_cast<size_t>(v.len)), c.bytes);
        translate_value(&value_ctx, &v);
        EXPECT_STREQ(v.val, c.back);
    }
}

TEST(TypedValue, Base64TextLimitIsTheBinaryPayload) {
    // 1023 characters and the NUL: the longest received text, 767 bytes.
    typed_value v = text_value(type_bin_base64, std::string(1023, 'A'));
    // 1023 characters are 255 full groups and 3 more: 255 * 3 + 2 = 767 bytes.
    ASSERT_EQ(convert_value(&value_ctx, &v), 0);
    EXPECT_EQ(v.len, 767);
    // A text not terminated within 1024 bytes is refused, for every type,
    // even when the record holds a NUL further on or none at all.
    for (int type = type_string; type <= type_bin_base64; ++type) {
        SCOPED_TRACE(type);
        // The NUL lands at index 1024, one place too far. Blanks alone would read as the number 0,
        // so for the numeric types the refusal must come from the length and not from the content.
        typed_value w = text_value(type, std::string(1024, type == type_string || type == type_bin_base64 ? 'A' : ' '));
        EXPECT_EQ(convert_value(&value_ctx, &w), -1);
        // Now val has no NUL at all, so an unbounded search for one would run off the record.
        memset(w.val, type == type_bin_base64 ? 'A' : '1', sizeof w.val);
        EXPECT_EQ(convert_value(&value_ctx, &w), -1);
    }
}

// The same seed gives the same bytes on each run, so a failing length can be repeated.
std::vector<unsigned char> pseudo_random_bytes(size_t n, uint32_t seed) {
    std::vector<unsigned char> out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 23 to 30 of the state. The low bits of such a generator repeat after very few
        // steps and would make poor data.
        b = static_cast<unsigned char>(seed >> 23);
    }
    return out;
}

TEST(TypedValue, Base64TranslateOfEveryLength) {
    for (int n = 0; n <= UPNP_VALUE_SIZE; ++n) {
        SCOPED_TRACE(n);
        const auto bytes = pseudo_random_bytes(static_cast<size_t>(n), static_cast<uint32_t>(n) + 1);
        typed_value v;
        memset(&v, 0x77, sizeof v);
        v.type = type_bin_base64;
        v.len = n;
        if (n) memcpy(v.val, bytes.data(), bytes.size());
        translate_value(&value_ctx, &v);
        // Each started group of 3 bytes costs 4 characters: 4 bytes give 4 * (6 / 3) = 8, and 0
        // bytes give an empty text.
        const size_t expect_chars = 4 * ((static_cast<size_t>(n) + 2) / 3);
        // The search is bounded by the field, so a missing NUL fails the test instead of reading
        // on.
        ASSERT_EQ(strnlen(v.val, sizeof v.val), expect_chars);
        EXPECT_EQ(v.len, n);
        if (n == 765) {
            EXPECT_EQ(expect_chars, 1020u);
        }
        if (n == UPNP_VALUE_SIZE) {
            EXPECT_EQ(expect_chars, 1368u);
        }
        // Back to binary whenever the text fits the received-text limit.
        if (expect_chars < static_cast<size_t>(UPNP_VALUE_SIZE) && n > 0) {
            ASSERT_EQ(convert_value(&value_ctx, &v), 0);
            ASSERT_EQ(v.len, n);
            EXPECT_EQ(memcmp(v.val, bytes.data(), bytes.size()), 0);
        }
    }
}

TEST(TypedValue, Base64TranslateOfACorruptLengthIsEmpty) {
    // The first lengths on either side of the valid range and the two extremes. The length is used
    // to read val, so it has to be tested before any byte is encoded.
    for (int len : {-1, INT_MIN, UPNP_VALUE_SIZE + 1, INT_MAX}) {
        typed_value v;
        // The Q's would be visible as text if translation returned without writing the empty
        // string.
        memset(&v, 'Q', sizeof v);
        v.type = type_bin_base64;
        v.len = len;
        translate_value(&value_ctx, &v);
        EXPECT_STREQ(v.val, "");
        EXPECT_EQ(v.len, len);
    }
}

// RFC 4648 section 10, and the whole alphabet once in order.
TEST(Base64, MatchesReferenceVectors) {
    // The last vector begins with a zero byte, so its length of 48 is given explicitly. Its 384
    // bits split into the 64 six-bit values 0 to 63 in order, which checks each entry of the
    // alphabet in both directions.
    const struct {
        std::string bytes;
        const char* text;
    } vectors[] = {
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
                     "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                     48),
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
    };
    for (const auto& vec : vectors) {
        SCOPED_TRACE(vec.text);
        char text[128];
        const int n = upnp_base64_encode(reinterpret_cast<const unsigned char*>(vec.bytes.data()),
                                         static_cast<int>(vec.bytes.size()), text);
        // The count returned leaves out the NUL that the encoder writes after the text.
        EXPECT_EQ(n, static_cast<int>(strlen(vec.text)));
        EXPECT_STREQ(text, vec.text);
        unsigned char data[128];
        const int m = upnp_base64_decode(vec.text, static_cast<int>(strlen(vec.text)), data);
        ASSERT_EQ(m, static_cast<int>(vec.bytes.size()));
        EXPECT_EQ(memcmp(data, vec.bytes.data(), vec.bytes.size()), 0);
        // The decoder puts a zero behind the data, so its output needs one byte more than it
        // returns.
        EXPECT_EQ(data[m], 0);
    }
}

TEST(Base64, EncodeDecodeRoundTripOfEveryLength) {
    // The 8 spare bytes give the checks after the end something to look at inside the vector.
    std::vector<char> text(UPNP_VALUE_TEXT_SIZE + 8);
    std::vector<unsigned char> back(UPNP_VALUE_SIZE + 8);
    for (int n = 1; n <= UPNP_VALUE_SIZE; ++n) {
        SCOPED_TRACE(n);
        const auto bytes = pseudo_random_bytes(static_cast<size_t>(n), 0xC0FFEEu + static_cast<uint32_t>(n));
        std::fill(text.begin(), text.end(), '#');
        const int chars = upnp_base64_encode(bytes.data(), n, text.data());
        ASSERT_EQ(chars, 4 * ((n + 2) / 3));
        ASSERT_EQ(text[static_cast<size_t>(chars)], '\0');
        // The first byte behind the NUL still has its filler, so the encoder wrote exactly chars +
        // 1 bytes.
        ASSERT_EQ(text[static_cast<size_t>(chars) + 1], '#');
        // The length of the leading run of permitted characters equals the whole text, so no other
        // character occurs in it.
        ASSERT_EQ(strspn(text.data(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  static_cast<size_t>(chars));
        std::fill(back.begin(), back.end(), 0xEE);
        const int m = upnp_base64_decode(text.data(), chars, back.data());
        ASSERT_EQ(m, n);
        EXPECT_EQ(memcmp(back.data(), bytes.data(), bytes.size()), 0);
        EXPECT_EQ(back[static_cast<size_t>(m)], 0);
    }
}

TEST(Base64, EmptyInputWritesNothing) {
    char text[4] = {'#', '#', '#', '#'};
    const unsigned char byte = 0x41;
    // With no input or a null pointer not even a NUL is written, so a caller cannot take the
    // buffer for an empty string; the returned 0 is what counts.
    EXPECT_EQ(upnp_base64_encode(&byte, 0, text), 0);
    EXPECT_EQ(upnp_base64_encode(nullptr, 1, text), 0);
    EXPECT_EQ(text[0], '#');
    unsigned char data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(upnp_base64_decode("QUJD", 0, data), 0);
    EXPECT_EQ(upnp_base64_decode(nullptr, 4, data), 0);
    EXPECT_EQ(data[0], 0xEE);
    // A count other than 1 to 3 leaves the output alone.
    upnp_base64_encode_block(&byte, text, 0);
    upnp_base64_encode_block(&byte, text, 4);
    EXPECT_EQ(text[0], '#');
}

TEST(Base64, DecodeSkipsEverythingOutsideTheAlphabet) {
    // All 256 byte values except the alphabet: nothing decodes, the zero is written.
    std::string junk;
    // '=' stays in the junk, since padding is skipped like the rest. Removing 62 letters and
    // digits and two signs leaves 192 characters.
    for (int c = 0; c < 256; ++c)
        if (!isalnum(c) && c != '+' && c != '/') junk.push_back(static_cast<char>(c));
    unsigned char data[8] = {0xEE};
    // Unlike a call with length 0, this one has input to scan, so the closing zero is written
    // although no byte was decoded.
    EXPECT_EQ(upnp_base64_decode(junk.data(), static_cast<int>(junk.size()), data), 0);
    EXPECT_EQ(data[0], 0);
    // Junk interleaved everywhere, and only the first `length` characters count.
    const std::string mixed = junk.substr(0, 40) + "Zm" + junk + "9vYm" + junk.substr(40) + "Fy";
    unsigned char out[16];
    ASSERT_EQ(upnp_base64_decode(mixed.data(), static_cast<int>(mixed.size()), out), 6);
    EXPECT_EQ(memcmp(out, "foobar", 6), 0);
    // The fifth character starts a group that never gets a second one; its 6 bits are dropped and
    // "foo" remains.
    ASSERT_EQ(upnp_base64_decode("Zm9vYmFy", 5, out), 3);
    EXPECT_EQ(memcmp(out, "foo", 3), 0);
    // Partial final groups: 3 characters give 2 bytes, 2 give 1, 1 gives none.
    EXPECT_EQ(upnp_base64_decode("Zm9vYmE", 7, out), 5);
    EXPECT_EQ(upnp_base64_decode("Zm9vYg", 6, out), 4);
    EXPECT_EQ(upnp_base64_decode("Zm9vY", 5, out), 3);
}

// Traced by hand: 0x3F << 2 gives 0xFC; the low four bits of 0x00 and the upper four of 0x3F give
// 0x0F; the low two bits of 0x3F, moved up by 6, and 0x01 give 0xC1.
TEST(Base64, DecodeBlockPacksSixBitValues) {
    const unsigned char in[4] = {0x3F, 0x00, 0x3F, 0x01};
    unsigned char out[3];
    upnp_decode_block(in, out);
    EXPECT_EQ(out[0], 0xFC);
    EXPECT_EQ(out[1], 0x0F);
    EXPECT_EQ(out[2], 0xC1);
}

// upnp_clock is a plain function pointer that takes no argument, so the time to return has to live
// in a global.
time_t fixed_now;
time_t fixed_clock() { return fixed_now; }

struct clock_override {
    // Initialised before the constructor body runs, so it holds the clock that was in place before
    // the override. The destructor puts it back even when an ASSERT leaves the test early.
    time_t (*saved)() = upnp_clock;
    explicit clock_override(time_t t) {
        fixed_now = t;
        upnp_clock = fixed_clock;
    }
    ~clock_override() { upnp_clock = saved; }
};

TEST(GmtTime, WritesTheFixedLengthHttpDate) {
    const struct {
        time_t t;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951786123, "Tue, 29 Feb 2000 01:02:03 GMT"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {static_cast<time_t>(4102444799LL), "Thu, 31 Dec 2099 23:59:59 GMT"},
        {static_cast<time_t>(4294967295LL), "Sun, 07 Feb 2106 06:28:15 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        clock_override clock(c.t);
        char buf[UPNP_DATE_SIZE];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(gmt_time(buf), 0);
        EXPECT_STREQ(buf, c.text);
        // 29 characters and the NUL fill indexes 0 to 29. Index 30 must keep its filler, which
        // also means that UPNP_DATE_SIZE is at least 31.
        EXPECT_EQ(strlen(buf), 29u);
        EXPECT_EQ(buf[30], '#');
    }
}

// The date is computed without the C library; it must agree with it on
// every day of the clock's span, 1970 to 2106, leap days and 2100 included.
TEST(GmtTime, AgreesWithTheCLibrary) {
    // Fixed English names, indexed as tm_wday and tm_mon count them, from Sunday and January.
    // strftime would take its names from the locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // One sample a little over every 5 days, at a varying hour (to 2038
    // where time_t has 32 bits).
    const int64_t last = sizeof(time_t) >= 8 ? 4294967295LL : 2147483647LL;
    // The step is 435607 s, that is 5 days, 1 hour and 7 seconds, so weekday, hour and second all
    // shift from sample to sample. That makes 9860 samples for the full span. The counter has 64
    // bits and can step past the end without overflowing.
    for (int64_t t = 0; t <= last; t += 5 * 86400 + 3607) {
        clock_override clock(static_cast<time_t>(t));
        char buf[UPNP_DATE_SIZE];
        ASSERT_EQ(gmt_time(buf), 0);
        const time_t tt = static_cast<time_t>(t);
        struct tm tm;
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        char expected[64];
        snprintf(expected, sizeof expected, "%s, %02d %s %d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                 months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        ASSERT_STREQ(buf, expected) << t;
    }
}

}  // namespace

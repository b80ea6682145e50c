// SPDX-License-Identifier: BSD-2-Clause
// Typed values from untrusted text: the first byte picks the type code, the
// rest is the text a control point or a local process would send. The raw
// bytes also go straight through the base64 decoder and, as a binary value,
// through the encoder and back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "upnp.h"

namespace {

using fuzz::check;

engine_context fuzz_ctx;

int width(int type) {
    switch (type) {
        case type_boolean:
        case type_ui1:
        case type_i1:
            return 1;
        case type_ui2:
        case type_i2:
            return 2;
        case type_ui4:
        case type_i4:
            return 4;
        default:
            return 0;
    }
}

size_t text_length(const typed_value& v) {
    const void* nul = memchr(v.val, '\0', sizeof v.val);
    check(nul != nullptr);  // the text form always ends inside the record
    return static_cast<size_t>(static_cast<const char*>(nul) - v.val);
}

void convert_and_translate(int type, const uint8_t* text, size_t size) {
    typed_value v;
    memset(&v, 0xA5, sizeof v);
    v.type = type;
    v.len = -1;
    const size_t n = size < sizeof v.val - 1 ? size : sizeof v.val - 1;
    memcpy(v.val, text, n);
    v.val[n] = '\0';
    const size_t text_len = strlen(v.val);

    const typed_value before = v;
    const int rc = convert_value(&fuzz_ctx, &v);
    check(rc == 0 || rc == -1);
    if (type < type_string || type > type_bin_base64) {
        check(rc == 0 && memcmp(&v, &before, sizeof v) == 0);
        translate_value(&fuzz_ctx, &v);
        check(v.val[0] == '\0');
        return;
    }
    if (text_len >= static_cast<size_t>(UPNP_VALUE_SIZE)) check(rc == -1);
    if (rc != 0) return;

    switch (type) {
        case type_string:
            check(v.len == static_cast<int>(text_len) + 1);
            break;
        case type_bin_base64:
            check(v.len >= 1 && v.len <= 3 * (static_cast<int>(text_len) / 4) + 2 && v.len <= 767);
            break;
        default:
            check(v.len == width(type));
            break;
    }
    if (type == type_boolean) {
        int32_t b;
        memcpy(&b, v.val, sizeof b);
        check(b == 0 || b == 1);
    }

    typed_value binary = v;
    translate_value(&fuzz_ctx, &v);
    const size_t out_len = text_length(v);
    check(v.type == type && v.len == binary.len);
    if (type == type_bin_base64) check(out_len == 4 * ((static_cast<size_t>(binary.len) + 2) / 3));

    // The text form converts back to the same binary form while it fits the
    // received-text limit.
    if (out_len < static_cast<size_t>(UPNP_VALUE_SIZE)) {
        check(convert_value(&fuzz_ctx, &v) == 0);
        check(v.len == binary.len);
        const size_t bytes = type == type_string || type == type_bin_base64 ? static_cast<size_t>(v.len)
                             : type == type_boolean                         ? 4
                                                                            : static_cast<size_t>(v.len);
        check(memcmp(v.val, binary.val, bytes) == 0);
    }
}

void decode_raw(const uint8_t* data, size_t size) {
    // Exactly the room the decoder may use: three bytes per started group, and the zero.
    const size_t room = 3 * ((size + 3) / 4) + 1;
    unsigned char* out = static_cast<unsigned char*>(malloc(room));
    const int n = upnp_base64_decode(reinterpret_cast<const char*>(data), static_cast<int>(size), out);
    check(n >= 0 && static_cast<size_t>(n) <= 3 * size / 4 + 1);
    if (size > 0) check(out[n] == 0);
    free(out);
}

void encode_round_trip(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(UPNP_VALUE_SIZE)) size = UPNP_VALUE_SIZE;
    const size_t chars = 4 * ((size + 2) / 3);
    char* text = static_cast<char*>(malloc(chars + 1));
    const int n = upnp_base64_encode(data, static_cast<int>(size), text);
    check(static_cast<size_t>(n) == chars);
    unsigned char* back = static_cast<unsigned char*>(malloc(3 * (chars / 4) + 1));
    const int m = upnp_base64_decode(text, n, back);
    check(static_cast<size_t>(m) == size && memcmp(back, data, size) == 0);

    // The same bytes as a binary value: translate writes the encoder's text.
    typed_value v;
    v.type = type_bin_base64;
    v.len = static_cast<int>(size);
    memcpy(v.val, data, size);
    translate_value(&fuzz_ctx, &v);
    check(text_length(v) == chars && (size == 0 || memcmp(v.val, text, chars) == 0));
    free(back);
    free(text);
}

// Arbitrary binary numbers (and corrupt base64 lengths) translate to a text
// that ends inside the record.
void translate_binary(int type, const uint8_t* data, size_t size) {
    typed_value v;
    memset(&v, 0, sizeof v);
    v.type = type;
    memcpy(&v.len, data, size < sizeof v.len ? size : sizeof v.len);
    if (size > sizeof v.len) {
        const size_t n = size - sizeof v.len < sizeof v.val ? size - sizeof v.len : sizeof v.val;
        memcpy(v.val, data + sizeof v.len, n);
    }
    const typed_value binary = v;
    translate_value(&fuzz_ctx, &v);
    const size_t len = text_length(v);
    if (type == type_bin_base64 && (binary.len < 0 || binary.len > UPNP_VALUE_SIZE)) check(len == 0);
    const int w = width(type);
    if (w != 0 && type != type_boolean) {
        // Decimal text reads back to the same number.
        check(convert_value(&fuzz_ctx, &v) == 0 && memcmp(v.val, binary.val, static_cast<size_t>(w)) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int type = data[0] % 16;  // 0..2 and 12..15 are unrecognised codes
    convert_and_translate(type, data + 1, size - 1);
    translate_binary(type, data + 1, size - 1);
    decode_raw(data, size);
    encode_round_trip(data + 1, size - 1);
    return 0;
}

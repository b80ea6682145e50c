// SPDX-License-Identifier: BSD-2-Clause
// Typed values: the text form of SOAP arguments and event properties and
// their binary form, base64 for bin.base64, and the HTTP date.
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "upnp.h"
#include "upnp_util.h"

namespace {

// Largest base64 text the encoder can produce from one payload, NUL included.
static_assert(UPNP_VALUE_TEXT_SIZE == 4 * ((UPNP_VALUE_SIZE + 2) / 3) + 1);
static_assert(sizeof(typed_value::val) >= static_cast<size_t>(UPNP_VALUE_TEXT_SIZE));
static_assert(UPNP_OUT_SIZE >= UPNP_VALUE_TEXT_SIZE, "the output buffer is the scratch for base64 text");
static_assert(UPNP_OUT_SIZE >= 3 * ((UPNP_VALUE_SIZE + 3) / 4) + 1, "and for decoded bytes");

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoder table indexed by the character minus '+', covering '+' to 'z'.
constexpr int DECODE_TABLE_SIZE = 'z' - '+' + 1;
constexpr unsigned char NOT_BASE64 = 0xFF;

constexpr std::array<unsigned char, DECODE_TABLE_SIZE> make_decode_table() {
    std::array<unsigned char, DECODE_TABLE_SIZE> t{};
    for (auto& e : t) e = NOT_BASE64;
    for (int i = 0; i < 64; ++i) t[static_cast<size_t>(base64_alphabet[i] - '+')] = static_cast<unsigned char>(i);
    return t;
}
constexpr auto decode_table = make_decode_table();
static_assert(DECODE_TABLE_SIZE == 80);

inline unsigned sextet(unsigned char c) {
    const unsigned index = static_cast<unsigned>(c) - static_cast<unsigned>('+');  // wraps below '+'
    return index < static_cast<unsigned>(DECODE_TABLE_SIZE) ? decode_table[index] : NOT_BASE64;
}

inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtoul(text, nullptr, 10) as a 32-bit target computes it, so the stored
// value is the same on every host: one optional sign, a minus negating in
// unsigned arithmetic, and a magnitude beyond 32 bits giving the largest value.
uint32_t parse_ul32(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t v = 0;
    for (unsigned d; (d = static_cast<unsigned>(*p) - '0') <= 9; ++p) {
        v = v * 10 + d;
        if (v > UINT32_MAX) return UINT32_MAX;
    }
    const uint32_t magnitude = static_cast<uint32_t>(v);
    return negative ? 0u - magnitude : magnitude;
}

// Writes a 32-bit magnitude in decimal, after a minus when negative, and a
// NUL (at most 12 bytes): every typed value fits.
void put_decimal(char* out, uint32_t m, bool negative = false) {
    char digits[12];
    char* const end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (negative) *--p = '-';
    const size_t n = static_cast<size_t>(end - p);
    memcpy(out, p, n);
    out[n] = '\0';
}

void put_signed(char* out, int32_t v) {
    put_decimal(out, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v), v < 0);
}

// Boolean spellings, compared whole and case-sensitively: 0 or 1, -1 for none.
int parse_boolean(const char* text, size_t n) {
    switch (n) {
        case 1:
            if (text[0] == '0') return 0;
            if (text[0] == '1') return 1;
            return -1;
        case 2:
            return memcmp(text, "no", 2) == 0 ? 0 : -1;
        case 3:
            return memcmp(text, "yes", 3) == 0 ? 1 : -1;
        case 4:
            return memcmp(text, "true", 4) == 0 ? 1 : -1;
        case 5:
            return memcmp(text, "false", 5) == 0 ? 0 : -1;
        default:
            return -1;
    }
}

template <typename T>
inline void store(typed_value* value, T v) {
    memcpy(value->val, &v, sizeof v);
}

template <typename T>
inline T load(const typed_value* value) {
    T v;
    memcpy(&v, value->val, sizeof v);
    return v;
}

// v below 100 in two digits. Called, not inlined: the date writes seven of
// them once a second. The tens by a multiplication (v * 205 >> 11 is v / 10
// up to 1028): the compiler may take a lone call like this one as rare and
// make a division of it a call of its run-time library on armhf.
[[gnu::noinline]] void put_2digits(char* out, unsigned v) {
    const unsigned tens = (v * 205) >> 11;
    out[0] = static_cast<char>('0' + tens);
    out[1] = static_cast<char>('0' + (v - tens * 10));
}

// The integer types: ui1, ui2, ui4, then i1, i2, i4, each twice as wide as
// the one before it.
constexpr bool is_integer_type(int type) { return type >= type_ui1 && type <= type_i4; }
constexpr bool is_signed_type(int type) { return type >= type_i1; }
constexpr int integer_width(int type) { return 1 << (is_signed_type(type) ? type - type_i1 : type - type_ui1); }
static_assert(integer_width(type_ui4) == 4 && integer_width(type_i2) == 2 && type_i4 + 1 == type_bin_base64);

// Stores the value of text in the type's width; -1 when it is out of range.
int store_integer(typed_value* value, const char* text) {
    const int width = integer_width(value->type);
    const int bits = 8 * width;
    uint32_t v;
    if (is_signed_type(value->type)) {
        const int s = upnp_atoi(text);
        if (bits < 32) {
            const int half = 1 << ((bits - 1) & 31);
            if (s < -half || s >= half) return -1;
        }
        v = static_cast<uint32_t>(s);
    } else {
        v = parse_ul32(text);
        if (bits < 32 && v >> (bits & 31) != 0) return -1;
    }
    switch (width) {
        case 1:
            store<uint8_t>(value, static_cast<uint8_t>(v));
            break;
        case 2:
            store<uint16_t>(value, static_cast<uint16_t>(v));
            break;
        default:
            store<uint32_t>(value, v);
            break;
    }
    value->len = width;
    return 0;
}

// Writes an integer value in decimal over its binary form.
void write_integer(typed_value* value) {
    const int width = integer_width(value->type);
    uint32_t v;
    switch (width) {
        case 1:
            v = load<uint8_t>(value);
            break;
        case 2:
            v = load<uint16_t>(value);
            break;
        default:
            v = load<uint32_t>(value);
            break;
    }
    if (is_signed_type(value->type)) {
        // Sign-extended from the type's width.
        const uint32_t sign = uint32_t{1} << (8 * width - 1);
        put_signed(value->val, static_cast<int32_t>((v ^ sign) - sign));
    } else {
        put_decimal(value->val, v);
    }
}

constexpr char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char weekday_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

[[gnu::cold]] int convert_value(engine_context* ctx, typed_value* value) {
    const int type = value->type;
    if (type < type_string || type > type_bin_base64) return 0;  // unrecognised: left as it is

    // Received text ends within the binary payload's size; anything longer
    // is refused rather than read on.
    char* const text = value->val;
    const size_t n = strnlen(text, UPNP_VALUE_SIZE);
    if (n == static_cast<size_t>(UPNP_VALUE_SIZE)) return -1;
    if (is_integer_type(type)) return store_integer(value, text);

    switch (type) {
        case type_string:
            value->len = static_cast<int>(n) + 1;
            return 0;
        case type_boolean: {
            const int b = parse_boolean(text, n);
            if (b < 0) return -1;
            store<int32_t>(value, b);
            value->len = 1;
            return 0;
        }
        case type_bin_base64: {
            unsigned char* const scratch = reinterpret_cast<unsigned char*>(ctx->outbuf);
            const int count = upnp_base64_decode(text, static_cast<int>(n), scratch);
            if (count <= 0) return -1;
            memcpy(value->val, scratch, static_cast<size_t>(count));
            value->len = count;
            return 0;
        }
        default:
            return 0;
    }
}

[[gnu::cold]] void translate_value(engine_context* ctx, typed_value* value) {
    char* const val = value->val;
    if (is_integer_type(value->type)) {
        write_integer(value);
        return;
    }
    switch (value->type) {
        case type_string:
            // The payload is the text; make sure it ends inside the record.
            val[sizeof value->val - 1] = '\0';
            return;
        case type_boolean:
            val[0] = load<int32_t>(value) != 0 ? '1' : '0';
            val[1] = '\0';
            return;
        case type_bin_base64: {
            // A length outside the payload is a corrupt record: nothing to read.
            const int len = value->len;
            if (len > 0 && len <= UPNP_VALUE_SIZE) {
                const int n = upnp_base64_encode(reinterpret_cast<const unsigned char*>(val), len, ctx->outbuf);
                memcpy(val, ctx->outbuf, static_cast<size_t>(n) + 1);
            } else {
                val[0] = '\0';
            }
            return;
        }
        default:
            val[0] = '\0';
            return;
    }
}

void upnp_base64_encode_block(const unsigned char* in, char* out, int count) {
    switch (count) {
        case 3:
            out[0] = base64_alphabet[in[0] >> 2];
            out[1] = base64_alphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
            out[2] = base64_alphabet[((in[1] & 15) << 2) | (in[2] >> 6)];
            out[3] = base64_alphabet[in[2] & 63];
            return;
        case 2:
            out[0] = base64_alphabet[in[0] >> 2];
            out[1] = base64_alphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
            out[2] = base64_alphabet[(in[1] & 15) << 2];
            out[3] = '=';
            return;
        case 1:
            out[0] = base64_alphabet[in[0] >> 2];
            out[1] = base64_alphabet[(in[0] & 3) << 4];
            out[2] = '=';
            out[3] = '=';
            return;
        default:
            return;
    }
}

[[gnu::cold]] int upnp_base64_encode(const unsigned char* data, int length, char* text) {
    if (data == nullptr || length <= 0) return 0;
    char* out = text;
    int left = length;
    for (; left >= 3; left -= 3, data += 3, out += 4) upnp_base64_encode_block(data, out, 3);
    if (left > 0) {
        upnp_base64_encode_block(data, out, left);
        out += 4;
    }
    *out = '\0';
    return static_cast<int>(out - text);
}

void upnp_decode_block(const unsigned char* in, unsigned char* out) {
    out[0] = static_cast<unsigned char>((in[0] << 2) | (in[1] >> 4));
    out[1] = static_cast<unsigned char>((in[1] << 4) | (in[2] >> 2));
    out[2] = static_cast<unsigned char>(((in[2] << 6) & 0xC0) | in[3]);
}

[[gnu::cold]] int upnp_base64_decode(const char* text, int length, unsigned char* data) {
    if (text == nullptr || length <= 0) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + length;
    unsigned char* out = data;
    while (p < end) {
        unsigned char group[4];
        // Common case first: four alphabet characters in a row.
        if (end - p >= 4) {
            const unsigned a = sextet(p[0]), b = sextet(p[1]), c = sextet(p[2]), d = sextet(p[3]);
            if ((a | b | c | d) < 64) {  // six-bit values, NOT_BASE64 has the high bits
                group[0] = static_cast<unsigned char>(a);
                group[1] = static_cast<unsigned char>(b);
                group[2] = static_cast<unsigned char>(c);
                group[3] = static_cast<unsigned char>(d);
                upnp_decode_block(group, out);
                out += 3;
                p += 4;
                continue;
            }
        }
        // Anything outside the alphabet ("=" included) is skipped; a position
        // left at the end of the input is 0.
        int count = 0;
        for (unsigned char& slot : group) {
            slot = 0;
            while (p < end) {
                const unsigned v = sextet(*p++);
                if (v != NOT_BASE64) {
                    slot = static_cast<unsigned char>(v);
                    ++count;
                    break;
                }
            }
        }
        if (count != 0) {
            upnp_decode_block(group, out);
            out += count - 1;
        }
    }
    *out = '\0';
    return static_cast<int>(out - data);
}

namespace {

// The Gregorian calendar date of a count of days since 1970-01-01, without
// the C library's time-zone machinery (which may read files).
struct civil_date {
    unsigned year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

civil_date civil_from_days(uint32_t days) {
    const uint32_t z = days + 719468;  // days from 0000-03-01 to 1970-01-01
    const uint32_t era = z / 146097;
    const uint32_t doe = z % 146097;
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    civil_date d;
    d.day = doy - (153 * mp + 2) / 5 + 1;
    d.month = mp < 10 ? mp + 3 : mp - 9;
    d.year = yoe + era * 400 + (d.month <= 2 ? 1 : 0);
    return d;
}

// Dates repeat within a second: the last one is kept.
time_t date_second = -1;
char date_text[UPNP_DATE_SIZE];

}  // namespace

// The clock is read as 32 bits unsigned, seconds from 1970 to 2106-02-07:
// a router's clock is in that span, and so the 32-bit targets divide by
// constants in 32 bits (a multiplication) and not through the 64-bit
// division routines. Every year in it has four digits.
int gmt_time(char* buffer) {
    const time_t now = upnp_now();
    if (now != date_second) {
        const auto t = static_cast<uint32_t>(now);
        const uint32_t days = t / 86400;
        const uint32_t secs = t % 86400;
        const civil_date d = civil_from_days(days);
        const uint32_t wday = (days + 4) % 7;  // 1970-01-01 was a Thursday
        // "%.3s, %.2d %.3s %d %.2d:%.2d:%.2d GMT", 29 characters.
        char* p = date_text;
        memcpy(p, weekday_names[wday], 3);
        p[3] = ',';
        p[4] = ' ';
        put_2digits(p + 5, d.day);
        p[7] = ' ';
        memcpy(p + 8, month_names[d.month - 1], 3);
        p[11] = ' ';
        put_2digits(p + 12, d.year / 100);
        put_2digits(p + 14, d.year % 100);
        p[16] = ' ';
        put_2digits(p + 17, secs / 3600);
        p[19] = ':';
        put_2digits(p + 20, secs / 60 % 60);
        p[22] = ':';
        put_2digits(p + 23, secs % 60);
        memcpy(p + 25, " GMT", 5);
        date_second = now;
    }
    memcpy(buffer, date_text, 30);
    return 0;
}

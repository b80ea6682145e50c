// SPDX-License-Identifier: BSD-2-Clause
#include "upnp_util.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// Writes the digits of v, decimal or hexadecimal, backwards ending at end;
// returns the start. Where the processor cannot divide (armhf) a division is
// a routine of the compiler's run-time library: by a variable always, by a
// constant in code compiled for size. So the base is no variable, and this
// is kept out of the callers compiled for size.
[[gnu::noinline]] char* format_unsigned(char* end, unsigned long v, bool hex) {
    static constexpr char digits[] = "0123456789abcdef";
    char* p = end;
    if (hex) {
        // The test comes after the first digit is written, so 0 gives "0" and not an empty run.
        do {
            *--p = digits[v & 15];
            v >>= 4;
        } while (v != 0);
        return p;
    }
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

}  // namespace

// While overflow is clear, len stays below cap, so cap - len cannot wrap. The test refuses n equal
// to the space left because the NUL needs a byte: with cap 8 and len 5, two characters fit and
// three do not. A buffer of size 0 starts with overflow set and returns before data is touched.
bool strbuf::put(const char* s, size_t n) {
    if (overflow) return false;
    if (n >= cap - len) {
        overflow = true;
        return false;
    }
    memcpy(data + len, s, n);
    len += n;
    data[len] = '\0';
    return true;
}

bool strbuf::puts(const char* s) { return put(s, strlen(s)); }

// After a refused piece the remaining puts calls return at once. The pieces that fitted before it
// stay in the buffer, and the result is also false when overflow was set before the call.
bool strbuf::cat(std::initializer_list<const char*> texts) {
    for (const char* t : texts) puts(t);
    return !overflow;
}

// The digits carry no NUL, so put gets their length; a 64-bit value has at most 20.
bool strbuf::put_decimal(unsigned long v) {
    char digits[24];
    char* end = digits + sizeof digits;
    const char* start = format_unsigned(end, v, false);
    return put(start, static_cast<size_t>(end - start));
}

bool strbuf::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool ok = vprintf(fmt, ap);
    va_end(ap);
    return ok;
}

bool strbuf::vprintf(const char* fmt, va_list ap) {
    if (overflow) return false;
    const size_t start = len;
    // Pieces are written into data as the format is read, so a failure midway has to cut the text
    // back to where this call began.
    auto fail = [&]() {
        len = start;
        data[len] = '\0';
        overflow = true;
        return false;
    };
    const char* p = fmt;
    while (*p) {
        const char* lit = p;
        // Without a further '%' this stops at the terminator, so the tail is copied as literal
        // text before the loop ends.
        p = strchrnul(p, '%');
        if (p > lit) {
            size_t n = static_cast<size_t>(p - lit);
            if (n >= cap - len) return fail();
            memcpy(data + len, lit, n);
            len += n;
        }
        if (!*p) break;
        ++p;  // '%'
        bool zero = false;
        if (*p == '0') {
            zero = true;
            ++p;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        // -1 stands for no precision; a bare "." means 0.
        int prec = -1;
        if (*p == '.') {
            ++p;
            prec = 0;
            while (*p >= '0' && *p <= '9') prec = prec * 10 + (*p++ - '0');
        }
        bool is_long = false;
        if (*p == 'l') {
            is_long = true;
            ++p;
        }
        // A format ending inside a conversion gives '\0' here without stepping past the
        // terminator, and the switch then fails the call.
        char conv = *p ? *p++ : '\0';
        char num[24];
        const char* text = nullptr;
        size_t n = 0;
        bool negative = false;
        switch (conv) {
            case '%':
                text = "%";
                n = 1;
                break;
            case 'c':
                num[0] = static_cast<char>(va_arg(ap, int));
                text = num;
                n = 1;
                break;
            case 's': {
                const char* s = va_arg(ap, const char*);
                if (!s) s = "(null)";
                // With a precision at most prec bytes are read, so the text need not be terminated
                // within them.
                n = prec >= 0 ? strnlen(s, static_cast<size_t>(prec)) : strlen(s);
                text = s;
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x': {
                unsigned long v;
                if (conv == 'd' || conv == 'i') {
                    long sv = is_long ? va_arg(ap, long) : va_arg(ap, int);
                    negative = sv < 0;
                    // Negating as unsigned keeps the most negative long defined, where -sv would
                    // overflow.
                    v = negative ? 0UL - static_cast<unsigned long>(sv) : static_cast<unsigned long>(sv);
                } else {
                    v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
                }
                char* end = num + sizeof num;
                char* s = format_unsigned(end, v, conv == 'x');
                // precision: minimum digits
                while (prec > 0 && end - s < prec && s > num + 1) *--s = '0';
                // A precision overrides the 0 flag. One column is held back for the minus: "%05d"
                // with -42 pads to "0042", then gives "-0042". Stopping at num + 1 keeps num[0]
                // free for that sign.
                if (zero && prec < 0)
                    while (end - s < width - (negative ? 1 : 0) && s > num + 1) *--s = '0';
                if (negative) *--s = '-';
                text = s;
                n = static_cast<size_t>(end - s);
                break;
            }
            default:
                return fail();  // a format the daemon does not use
        }
        // Comparing first keeps the subtraction from wrapping when the text is wider than the
        // field. Padding goes on the left: "%5s" with "ab" gets three spaces.
        size_t pad = static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
        if (n + pad >= cap - len) return fail();
        memset(data + len, ' ', pad);
        len += pad;
        memcpy(data + len, text, n);
        len += n;
    }
    data[len] = '\0';
    return true;
}

int upnp_atoi(const char* text) {
    if (!text) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Holding v at 2147483648 after each digit keeps a digit run of any length from
        // overflowing 64 bits. That is one above INT_MAX, so "-2147483648" converts exactly while
        // "2147483648" is cut to INT_MAX below.
        if (v > static_cast<int64_t>(INT_MAX) + 1) v = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int64_t upnp_monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened before multiplying, since the product can exceed a 32-bit time_t.
    // Part milliseconds are dropped.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

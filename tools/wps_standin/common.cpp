// SPDX-License-Identifier: BSD-2-Clause
#include "common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace standin {

// "wps-standin: " and the message, after whatever stdout still holds.
void report(const char* fmt, va_list ap) {
    fflush(stdout);
    fprintf(stderr, "%s: ", kProg);
    vfprintf(stderr, fmt, ap);
}

// Exits with status 2, whereas system_error uses 1, so a caller can tell a bad command line from a
// failed system call.
void usage_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(fmt, ap);
    va_end(ap);
    fprintf(stderr, "\nTry '%s --help'.\n", kProg);
    exit(2);
}

void system_error(const char* fmt, ...) {
    // Saved first because the output calls in report may change errno.
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    report(fmt, ap);
    va_end(ap);
    fprintf(stderr, ": %s\n", strerror(saved));
    exit(1);
}

// Accepts decimal digits only, no sign or blanks, and at most 20 of them, the length of
// UINT64_MAX. On failure out is left untouched.
bool parse_u64(string_view s, uint64_t max, uint64_t& out) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication so that nothing can wrap. With max 255 and v at 25, a
        // digit 5 passes because 25 is not above 250 / 10, while a digit 6 fails against 249 / 10,
        // which is 24.
        if (d > max || v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Converts without floating point: "1.25" gives 1000 + 200 + 50 = 1250 ms. Both sides of a dot
// need digits, so ".5" and "1." are refused.
bool parse_seconds(string_view s, uint64_t& ms) {
    const size_t dot = s.find('.');
    uint64_t whole = 0;
    if (!parse_u64(s.substr(0, dot), kMaxSeconds, whole)) return false;
    uint64_t frac = 0;
    if (dot != string_view::npos) {
        const string_view f = s.substr(dot + 1);
        if (f.empty()) return false;
        uint64_t scale = 100;
        for (char c : f) {
            if (c < '0' || c > '9') return false;
            frac += static_cast<uint64_t>(c - '0') * scale;
            // After the third digit the scale is 0, so further digits are still checked but add
            // nothing.
            scale /= 10;
        }
    }
    ms = whole * 1000 + frac;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Separators may stand between pairs but not inside one: "0a:FF" gives two bytes, "0 a" is bad.
// Bytes stored before a failure stay in out.
Fill append_hex(ByteBuf& out, string_view hex) {
    size_t i = 0;
    while (i < hex.size()) {
        const char c = hex[i];
        if (c == ' ' || c == '\t' || c == ':') {
            ++i;
            continue;
        }
        if (i + 1 >= hex.size()) return Fill::bad;
        const int hi = hex_digit(c);
        const int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return Fill::bad;
        if (!out.put_byte(static_cast<unsigned char>(hi * 16 + lo))) return Fill::full;
        i += 2;
    }
    return Fill::ok;
}

void append_file(ByteBuf& out, const char* path) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) system_error("%s", path);
    for (;;) {
        unsigned char probe = 0;  // a byte past the buffer tells the file is too long
        // A file that exactly fills the buffer passes, because the one-byte probe read then
        // returns 0.
        unsigned char* dst = out.len < out.cap ? out.data + out.len : &probe;
        const size_t room = out.len < out.cap ? out.cap - out.len : 1;
        const ssize_t n = read(fd.get(), dst, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            system_error("%s", path);
        }
        if (n == 0) return;
        if (dst == &probe) usage_error("%s: more than %zu bytes", path, out.cap);
        out.len += static_cast<size_t>(n);
    }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each group of up to three bytes becomes four characters, padded with '='. The single byte 0x4D
// gives indexes 19 and 16, hence "TQ==". False means out had no room for a group.
bool append_base64(ByteBuf& out, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; i += 3) {
        const size_t left = n - i;
        const uint32_t v =
            (uint32_t{p[i]} << 16) | (left > 1 ? uint32_t{p[i + 1]} << 8 : 0u) | (left > 2 ? uint32_t{p[i + 2]} : 0u);
        const char quad[4] = {kBase64[(v >> 18) & 63], kBase64[(v >> 12) & 63], left > 1 ? kBase64[(v >> 6) & 63] : '=',
                              left > 2 ? kBase64[v & 63] : '='};
        if (!out.put(quad, 4)) return false;
    }
    return true;
}

uint64_t now_ms() {
    // The monotonic clock keeps waits unaffected when the system time is set; its values are only
    // good for differences.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// This type lets the handler write the flag while the main loop reads it.
volatile sig_atomic_t g_stop = 0;
sigset_t g_wait_mask;

namespace {
void on_stop_signal(int) { g_stop = 1; }
}  // namespace

// Must run before g_wait_mask is passed to pselect, since it is filled here.
void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &g_wait_mask);
    // Removed explicitly, so pselect lets both signals in even if the process started with them
    // blocked.
    sigdelset(&g_wait_mask, SIGINT);
    sigdelset(&g_wait_mask, SIGTERM);
}

}  // namespace standin

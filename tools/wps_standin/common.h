// SPDX-License-Identifier: BSD-2-Clause
// Small pieces every part of the stand-in uses: error exits, the descriptor
// owner, the fixed append buffer, number and hex parsing, base64, the clock.
#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace standin {

using std::string_view;

inline constexpr const char* kProg = "wps-standin";

inline constexpr uint64_t kMaxSeconds = 365ull * 24 * 3600;
inline constexpr uint32_t kMaxDelayMs = 3600u * 1000u;

void report(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
[[noreturn, gnu::format(printf, 1, 2)]] void usage_error(const char* fmt, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void system_error(const char* fmt, ...);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Appends into a fixed buffer; a put that does not fit changes nothing.
struct ByteBuf {
    unsigned char* data;
    size_t cap;
    size_t len = 0;

    bool put(const void* p, size_t n) {
        if (n > cap - len) return false;
        if (n != 0) memcpy(data + len, p, n);
        len += n;
        return true;
    }
    bool put(string_view s) { return put(s.data(), s.size()); }
    bool put_byte(unsigned char c) { return put(&c, 1); }
};

bool parse_u64(string_view s, uint64_t max, uint64_t& out);
// SECONDS with an optional fraction, to milliseconds; digits past the third
// decimal are ignored.
bool parse_seconds(string_view s, uint64_t& ms);
int hex_digit(char c);

enum class Fill { ok, bad, full };
Fill append_hex(ByteBuf& out, string_view hex);
// Reads the whole file or exits: 1 when the system refuses, 2 when it does not fit.
void append_file(ByteBuf& out, const char* path);
bool append_base64(ByteBuf& out, const unsigned char* p, size_t n);
uint64_t now_ms();

// SIGINT and SIGTERM set g_stop. catch_stop_signals() blocks them and leaves
// in g_wait_mask the mask to wait with, so they arrive only inside pselect
// and none slips in between a check of the flag and the wait.
extern volatile sig_atomic_t g_stop;
extern sigset_t g_wait_mask;
void catch_stop_signals();

}  // namespace standin

// SPDX-License-Identifier: BSD-2-Clause
// Small helpers every layer uses: bounded text assembly, the daemon's atoi,
// and an owning descriptor.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

// Appends formatted text into a fixed buffer. An append either fits whole or
// leaves the buffer as it was and sets `overflow`; later appends then do
// nothing, so a caller checks once at the end. The text is NUL-terminated.
//
// The format language is the subset the daemon uses: %s %.Ns %c %d %i %u %x
// with the l modifier, a 0 flag, a field width and (for numbers) a precision.
struct strbuf {
    char* data;
    size_t cap;  // bytes of data, NUL included
    size_t len;
    bool overflow;

    strbuf(char* buf, size_t size) : data(buf), cap(size), len(0), overflow(size == 0) {
        if (size > 0) buf[0] = '\0';
    }
    template <size_t N>
    explicit strbuf(char (&buf)[N]) : strbuf(buf, N) {}

    bool printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool vprintf(const char* fmt, va_list ap);
    bool puts(const char* s);
    bool put(const char* s, size_t n);
    bool put_decimal(unsigned long v);
    // Each text in turn: one call for a run of fixed and variable pieces.
    bool cat(std::initializer_list<const char*> texts);
    const char* c_str() const { return data; }
};

// atoi's grammar (leading white space, an optional sign, decimal digits up to
// the first other character; no digits gives 0). A value outside 32 bits is
// clamped to INT_MIN or INT_MAX, the same every time.
int upnp_atoi(const char* text);

// Milliseconds on the monotonic clock, which a step of the wall clock does
// not move; 64 bits, since 32 overflow after 24.8 days of uptime. Called,
// not inlined: its 64-bit arithmetic is long on the 32-bit targets.
[[gnu::noinline]] int64_t upnp_monotonic_ms();

// Owns one descriptor; -1 when empty.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Closes a descriptor held in a record field and marks it closed.
inline void upnp_close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

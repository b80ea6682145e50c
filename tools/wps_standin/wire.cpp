// SPDX-License-Identifier: BSD-2-Clause
#include "wire.h"

#include <arpa/inet.h>

#include <cstdio>

namespace standin {

// Provides the loopback address used by the senders and receivers, and the output side of the
// program: a line is collected piece by piece in a fixed buffer and written out whole by
// Line::end. print_datagram and the serve loop share g_line, so a line begun must be ended before
// another one starts.
sockaddr_in loopback(unsigned port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// Text that does not fit is cut without notice. len_ never passes the buffer's size, so the
// subtraction cannot wrap.
void Line::text(string_view s) {
    const size_t n = s.size() < sizeof buf_ - len_ ? s.size() : sizeof buf_ - len_;
    memcpy(buf_ + len_, s.data(), n);
    len_ += n;
}

void Line::number(uint64_t v) {
    char tmp[24];
    const int n = snprintf(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>(v));
    text(string_view(tmp, static_cast<size_t>(n)));
}

void Line::hex(const unsigned char* p, size_t n, bool full) {
    static constexpr char digits[] = "0123456789abcdef";
    const size_t shown = full || n <= kShownBytes ? n : kShownBytes;
    // The bound keeps both digits of a byte together or drops them both.
    for (size_t i = 0; i < shown && len_ + 2 <= sizeof buf_; ++i) {
        buf_[len_++] = digits[p[i] >> 4];
        buf_[len_++] = digits[p[i] & 15];
    }
    if (shown < n) text("...");
}

void Line::address(const unsigned char* field) {
    for (size_t i = 0; i < kAddrSize && field[i] != 0; ++i) {
        const unsigned char c = field[i];
        // Spaces, control characters and bytes above 0x7e are written as \x20 and the like, so a
        // field cannot break the line or its key=value layout. The backslash is escaped too, which
        // keeps the output unambiguous.
        if (c > 0x20 && c < 0x7f && c != '\\') {
            text(string_view(reinterpret_cast<const char*>(&c), 1));
        } else {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            text(esc);
        }
    }
}

void Line::end() {
    text("\n");
    fwrite(buf_, 1, len_, stdout);
    fflush(stdout);
    len_ = 0;
}

Line g_line;

// size counts the whole datagram and must be at least kHeaderSize, or the subtractions below wrap.
// The printed len is what the header claims, while size is the payload really present.
void print_datagram(const char* what, unsigned index, const unsigned char* d, size_t size, bool full) {
    g_line.text(what);
    g_line.text(" index=");
    g_line.number(index);
    g_line.text(" type=");
    g_line.number(read_u32(d + kTypeOffset));
    g_line.text(" addr=");
    g_line.address(d + kAddrOffset);
    g_line.text(" len=");
    g_line.number(read_u32(d + kLengthOffset));
    g_line.text(" size=");
    g_line.number(size - kHeaderSize);
    g_line.text(" payload=");
    g_line.hex(d + kHeaderSize, size - kHeaderSize, full);
    g_line.end();
}

}  // namespace standin

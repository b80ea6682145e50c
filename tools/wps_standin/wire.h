// SPDX-License-Identifier: BSD-2-Clause
// The daemon's loopback wire: ports of the control socket and of the relay,
// the relay datagram's 24-byte header, and the one-line printing of datagrams.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "common.h"

namespace standin {

inline constexpr unsigned kMaxIndex = 254;       // LAN indexes the daemon can serve
inline constexpr unsigned kControlBase = 40100;  // daemon's control socket: + index
inline constexpr unsigned kRelayBase = 40000;    // WPS process receives relay datagrams: + index
inline constexpr unsigned kAnswerBase = 40040;   // daemon receives answers: + index

inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kTypeOffset = 0;
inline constexpr size_t kAddrOffset = 4;
inline constexpr size_t kAddrSize = 16;  // dotted text, at most 15 characters and a NUL
inline constexpr size_t kLengthOffset = 20;

inline constexpr size_t kMaxDatagram = 65507;  // largest UDP payload over IPv4
inline constexpr size_t kMaxPayload = kMaxDatagram - kHeaderSize;
inline constexpr size_t kRecvCapacity = 65536;  // more than any datagram, so none is cut
inline constexpr size_t kShownBytes = 64;       // payload bytes printed per line unless --full

// Relay message types.
inline constexpr uint32_t kRelaySetSelectedRegistrar = 1;
inline constexpr uint32_t kRelayPutMessage = 2;
inline constexpr uint32_t kRelayGetDeviceInfo = 3;
inline constexpr uint32_t kRelayPutWlanResponse = 4;

sockaddr_in loopback(unsigned port);

inline uint32_t read_u32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void write_u32(unsigned char* p, uint32_t v) { memcpy(p, &v, sizeof v); }

// One output line, written with a single flush so that readers of a pipe
// never see half a line.
class Line {
public:
    void text(string_view s);
    void number(uint64_t v);
    void hex(const unsigned char* p, size_t n, bool full);
    // The header's address field up to its NUL (or all 16 bytes without one).
    void address(const unsigned char* field);
    void end();

private:
    char buf_[2 * kRecvCapacity + 256];  // a whole payload in hex and the fields
    size_t len_ = 0;
};

extern Line g_line;

void print_datagram(const char* what, unsigned index, const unsigned char* d, size_t size, bool full);

}  // namespace standin

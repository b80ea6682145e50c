// SPDX-License-Identifier: BSD-2-Clause
// The lab's floor: the least an HTTP server can do per request. One thread,
// blocking sockets: accept, read the request (header block and any body its
// Content-Length announces), send one fixed reply of the given total size,
// close. The daemon serves the same way, so the ratio of the two shows what
// the daemon's own work costs beyond the kernel's.
//
// --relay INDEX: before the reply, one fixed datagram to the WPS process
// (127.0.0.1, 40000 + INDEX) and its answer awaited on 127.0.0.1, 40040 +
// INDEX: the least a relayed action costs. --udp N: a UDP server instead,
// which answers each datagram with N fixed replies of BYTES each (the least
// an M-SEARCH ssdp:all costs).
//
// floor_server --listen IP:PORT --size BYTES [--backlog N] [--count N] [--time-limit S]
//              [--relay INDEX | --udp N]
// Prints "ready" once it listens and "served N" when it ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop_flag;
void on_signal(int) { stop_flag = 1; }

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

[[noreturn]] void usage(const char* why) {
    fprintf(stderr,
            "floor_server: %s\nusage: floor_server --listen IP:PORT --size BYTES [--backlog N] [--count N] "
            "[--time-limit S] [--relay INDEX | --udp N]\n",
            why);
    exit(2);
}

std::string make_reply(long size) {
    // The header's length depends on the digits of the body length.
    for (long body = size; body >= 0; --body) {
        char head[160];
        int n = snprintf(
            head, sizeof head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %ld\r\nConnection: close\r\n\r\n", body);
        if (n + body == size)
            return std::string(head, static_cast<size_t>(n)) + std::string(static_cast<size_t>(body), 'x');
    }
    return "HTTP/1.1 200 OK\r\n\r\n";
}

// The length of the header block in buf[0..have) and, through length, its
// Content-Length; 0 while the block is incomplete. One sweep over the lines,
// in place: the floor looks at each byte once and copies nothing.
size_t header_block(const char* buf, size_t have, long* length) {
    *length = 0;
    const char* end = buf + have;
    for (const char* p = buf; p < end;) {
        const auto* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lf) break;
        const char* line = p;
        p = lf + 1;
        if (lf - line <= 1) return static_cast<size_t>(p - buf);  // the blank line
        if ((*line | 0x20) == 'c' && lf - line > 15 && strncasecmp(line, "Content-Length:", 15) == 0)
            *length = atol(line + 15);
    }
    return 0;
}

// The relay's datagram: type 2, an address text, 8 payload bytes; host order
// on both ends, as the daemon's header is.
struct relay_datagram {
    int32_t type = 2;
    char ip[16] = "192.168.10.2";
    int32_t length = 8;
    char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

int relay_send = -1;
int relay_recv = -1;
sockaddr_in relay_to{};

bool open_relay(int index) {
    relay_send = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    relay_recv = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    me.sin_port = htons(static_cast<uint16_t>(40040 + index));
    relay_to = me;
    relay_to.sin_port = htons(static_cast<uint16_t>(40000 + index));
    timeval tv{5, 0};
    setsockopt(relay_recv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return relay_send >= 0 && relay_recv >= 0 && bind(relay_recv, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0;
}

void relay() {
    static const relay_datagram out;
    char answer[2048];
    sendto(relay_send, &out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&relay_to), sizeof relay_to);
    (void)recv(relay_recv, answer, sizeof answer, 0);
}

void serve(int c, const std::string& reply) {
    char buf[8192];
    size_t have = 0;
    long need = -1;
    for (;;) {
        if (have >= sizeof buf) break;
        ssize_t n = recv(c, buf + have, sizeof buf - have, 0);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
        if (need < 0) {
            long length = 0;
            const size_t head = header_block(buf, have, &length);
            if (head == 0) continue;
            need = static_cast<long>(head) + length;
        }
        if (static_cast<long>(have) >= need) break;
    }
    if (relay_send >= 0) relay();
    const char* p = reply.data();
    size_t left = reply.size();
    while (left > 0) {
        ssize_t n = send(c, p, left, MSG_NOSIGNAL);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int serve_udp(const sockaddr_in& addr, long size, int replies, long count, double time_limit) {
    std::string reply = "HTTP/1.1 200 OK\r\n";
    reply.resize(static_cast<size_t>(std::max(size, static_cast<long>(reply.size()))), 'x');
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "floor_server: %s\n", strerror(errno));
        return 1;
    }
    timeval tv{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    printf("ready\n");
    fflush(stdout);
    const double deadline = now_s() + time_limit;
    long served = 0;
    char buf[8192];
    while (!stop_flag && served < count && now_s() < deadline) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        if (recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen) <= 0) continue;
        for (int i = 0; i < replies; ++i)
            sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), flen);
        ++served;
    }
    close(s);
    printf("served %ld\n", served);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in addr{};
    bool have_addr = false;
    long size = -1;
    int backlog = 10;
    long count = 10000000;
    double time_limit = 600;
    int relay_index = -1;
    int udp_replies = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage(("missing value of " + a).c_str());
        const char* v = argv[++i];
        if (a == "--listen") {
            std::string s(v);
            size_t colon = s.rfind(':');
            if (colon == std::string::npos) usage("bad --listen");
            addr.sin_family = AF_INET;
            if (inet_aton(s.substr(0, colon).c_str(), &addr.sin_addr) == 0) usage("bad --listen");
            addr.sin_port = htons(static_cast<uint16_t>(atoi(s.c_str() + colon + 1)));
            have_addr = true;
        } else if (a == "--size") {
            size = atol(v);
        } else if (a == "--backlog") {
            backlog = atoi(v);
        } else if (a == "--count") {
            count = atol(v);
        } else if (a == "--time-limit") {
            time_limit = atof(v);
        } else if (a == "--relay") {
            relay_index = atoi(v);
        } else if (a == "--udp") {
            udp_replies = atoi(v);
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    if (!have_addr || size < 0) usage("--listen and --size are needed");
    // No SA_RESTART: a signal ends the blocking accept at once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (relay_index >= 0 && !open_relay(relay_index)) {
        fprintf(stderr, "floor_server: relay: %s\n", strerror(errno));
        return 1;
    }
    if (udp_replies > 0) return serve_udp(addr, size, udp_replies, count, time_limit);
    const std::string reply = make_reply(size);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, backlog) != 0) {
        fprintf(stderr, "floor_server: %s\n", strerror(errno));
        return 1;
    }
    // accept and recv give up after a second, so the time limit and the
    // signals are seen even when no client comes.
    timeval tv{1, 0};
    setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    printf("ready\n");
    fflush(stdout);

    const double deadline = now_s() + time_limit;
    long served = 0;
    while (!stop_flag && served < count && now_s() < deadline) {
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval io{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io);
        serve(c, reply);
        close(c);
        ++served;
    }
    close(ls);
    printf("served %ld\n", served);
    return 0;
}

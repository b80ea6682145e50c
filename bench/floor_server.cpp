// The lab's floor: the least an HTTP server can do per request. One thread,
// blocking sockets: accept, read the request (header block and any body its
// Content-Length announces), send one fixed reply of the given total size,
// close. The daemon serves the same way, so the ratio of the two shows what
// the daemon's own work costs beyond the kernel's.
//
// floor_server --listen IP:PORT --size BYTES [--backlog N] [--count N] [--time-limit S]
// Prints "ready" once it listens and "served N" when it ends.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_flag;
void on_signal(int) { stop_flag = 1; }

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void usage(const char* why) {
    fprintf(stderr,
            "floor_server: %s\nusage: floor_server --listen IP:PORT --size BYTES [--backlog N] [--count N] "
            "[--time-limit S]\n",
            why);
    exit(2);
}

std::string make_reply(long size) {
    // The header's length depends on the digits of the body length.
    for (long body = size; body >= 0; --body) {
        char head[160];
        int n = snprintf(head, sizeof head,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %ld\r\nConnection: close\r\n\r\n",
                         body);
        if (n + body == size) return std::string(head, static_cast<size_t>(n)) + std::string(static_cast<size_t>(body), 'x');
    }
    return "HTTP/1.1 200 OK\r\n\r\n";
}

long content_length(const char* head, size_t len) {
    std::string h(head, len);
    size_t pos = 0;
    while ((pos = h.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(h.c_str() + pos, "Content-Length:", 15) == 0) return atol(h.c_str() + pos + 15);
    }
    return 0;
}

void serve(int c, const std::string& reply) {
    char buf[8192 + 1];
    size_t have = 0;
    long need = -1;
    for (;;) {
        if (have >= sizeof buf - 1) break;
        ssize_t n = recv(c, buf + have, sizeof buf - 1 - have, 0);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
        buf[have] = '\0';
        if (need < 0) {
            const char* end = strstr(buf, "\r\n\r\n");
            if (!end) continue;
            const size_t head = static_cast<size_t>(end - buf) + 4;
            need = static_cast<long>(head) + content_length(buf, head);
        }
        if (static_cast<long>(have) >= need) break;
    }
    const char* p = reply.data();
    size_t left = reply.size();
    while (left > 0) {
        ssize_t n = send(c, p, left, MSG_NOSIGNAL);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in addr{};
    bool have_addr = false;
    long size = -1;
    int backlog = 10;
    long count = 10000000;
    double time_limit = 600;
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

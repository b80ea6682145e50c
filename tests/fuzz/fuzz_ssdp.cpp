// SSDP datagrams as any LAN host can send them: each input is one datagram,
// sent over loopback to the daemon-side socket and handled by the real SSDP
// path (receive, subnet and arrival checks, reader steps, M-SEARCH
// validation, answers). The fake interface is 127.0.0.1/8 on lo, so the
// sender passes both checks;
// WFADevice and a second device with a kind-2 row are attached there, so
// matching searches are answered. Every answer must be one whole response.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "WFADevice.h"
#include "fuzz_support.h"
#include "upnp.h"

namespace {

using fuzz::check;

engine_context fuzz_ctx;

advert_entry extra_adverts[] = {
    {"urn:test:device:Extra", "11111111-2222-3333-4444-555555555555", 2},
    {"urn:test:device:Extra", "00010203-0405-0607-0809-0a0b0c0d0ebb", ADVERT_DEVICE},
    {nullptr, "", 0},
};
device_record extra_device = {.name = "Extra.xml", .adverts = extra_adverts, .attach_mode = 1};

struct lab {
    int daemon_fd = -1;
    int client_fd = -1;
    sockaddr_in daemon_addr{};
    lan_interface ifp{};
    device_attachment wfa{};
    device_attachment extra{};
};

int loopback_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    check(fd >= 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
    int big = 1 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}

lab* setup() {
    static lab l;
    l.daemon_fd = loopback_socket();
    l.client_fd = loopback_socket();
    // As the daemon's SSDP socket: each datagram names its arrival interface.
    const int on = 1;
    check(setsockopt(l.daemon_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0);
    // A lost datagram must not hang the run: the receive then fails.
    check(fcntl(l.daemon_fd, F_SETFL, O_NONBLOCK) == 0);
    socklen_t len = sizeof l.daemon_addr;
    check(getsockname(l.daemon_fd, reinterpret_cast<sockaddr*>(&l.daemon_addr), &len) == 0);

    // The device table as built: no common initialiser and no renewal, so
    // the seeds can search for the UUIDs the tables name.
    engine_context* ctx = &fuzz_ctx;
    test_support::reset_context(*ctx);
    ctx->ssdp_sock = l.daemon_fd;
    l.ifp = test_support::fake_interface(0, "127.0.0.1", "255.0.0.0", "lo");
    test_support::serve_on(*ctx, l.ifp);
    // Attached by hand: the answers need only the records, not the relay.
    test_support::attach_by_hand(l.ifp, l.wfa, &WFADevice);
    test_support::attach_by_hand(l.ifp, l.extra, &extra_device);  // first in the list
    return &l;
}

void drain_answers(lab* l) {
    static char buf[UPNP_OUT_SIZE + 1];
    for (;;) {
        ssize_t n = recv(l->client_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        const size_t len = static_cast<size_t>(n);
        check(len < UPNP_OUT_SIZE);
        check(len > 21 && memcmp(buf, "HTTP/1.1 200 OK\r\n", 17) == 0);
        check(memcmp(buf + len - 4, "\r\n\r\n", 4) == 0);
        check(memchr(buf, '\0', len) == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lab* l = setup();
    if (size > UPNP_MSG_SIZE + 256) return 0;  // the receive cuts a longer datagram at the buffer
    fuzz::trace_by_size(size);

    const ssize_t sent =
        sendto(l->client_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&l->daemon_addr), sizeof l->daemon_addr);
    if (sent != static_cast<ssize_t>(size)) return 0;
    pollfd p{l->daemon_fd, POLLIN, 0};
    check(poll(&p, 1, 2000) == 1);

    engine_context* ctx = &fuzz_ctx;
    (void)ssdp_process(ctx, l->daemon_fd);
    check(ctx->reply_peer == nullptr || ctx->reply_peer == &ctx->peer_addr);
    check(ctx->focus_ifp == &l->ifp);
    check(ctx->line_count >= 0 && ctx->line_count <= UPNP_MAX_LINES);
    drain_answers(l);

    // Leave nothing behind for the next input.
    char scrap[16];
    while (recv(l->daemon_fd, scrap, sizeof scrap, MSG_DONTWAIT) >= 0) {
    }
    return 0;
}

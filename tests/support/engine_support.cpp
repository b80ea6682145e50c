/*
 * Builds engine state by hand and pushes HTTP requests through the engine over a local socket
 * pair. A test resets a context, makes an interface, links the two with serve_on, and then calls
 * serve_http to get the reply. The links are plain pointers to the caller's objects, so those must
 * outlive their use by the context.
 */
#include "engine_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace test_support {

namespace {

[[noreturn]] void broken(const char* what, const char* detail) {
    fprintf(stderr, "%s: test fixture: %s %s\n", program_invocation_short_name, what, detail ? detail : "");
    abort();
}

in_addr dotted(const char* text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) broken("not a dotted address:", text);
    return a;
}

}  // namespace

void reset_context(engine_context& ctx) {
    memset(&ctx, 0, sizeof ctx);
    ctx.http_port = UPNP_DEFAULT_PORT;
    ctx.adv_time = UPNP_DEFAULT_AD_TIME;
    ctx.sub_timeout = UPNP_DEFAULT_SUB_TIMEOUT;
    snprintf(ctx.server_name, sizeof ctx.server_name, "%s", UPNP_DEFAULT_OS_NAME);
    snprintf(ctx.server_version, sizeof ctx.server_version, "%s", UPNP_DEFAULT_OS_VERSION);
    // Zero is a valid descriptor, so the memset alone would leave these sockets looking open.
    ctx.ssdp_sock = -1;
    ctx.reply_socket = -1;
    ctx.ifwatch_sock = -1;
}

lan_interface fake_interface(int index, const char* addr, const char* netmask, const char* name) {
    lan_interface ifp{};
    snprintf(ifp.name, sizeof ifp.name, "%s", name);
    ifp.index = index;
    // if_nametoindex gives 0 when the host has no interface of that name.
    ifp.ifindex = static_cast<int>(if_nametoindex(name));
    ifp.http_sock = -1;
    ifp.control_sock = -1;
    if (addr) ifp.addr = dotted(addr);
    if (netmask) ifp.netmask = dotted(netmask);
    return ifp;
}

void serve_on(engine_context& ctx, lan_interface& ifp) {
    ctx.iflist = &ifp;
    ctx.focus_ifp = &ifp;
}

void attach_by_hand(lan_interface& ifp, device_attachment& att, device_record* device) {
    // Reads the old list head before the next line replaces it, so the newest attachment comes
    // first.
    att = device_attachment{ifp.attachments, &ifp, device, nullptr};
    ifp.attachments = &att;
    ifp.focus = &att;
}

sockaddr_in peer_at(const char* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = dotted(addr);
    return sa;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    // End of file and a read error both stop the loop; bytes gathered so far are returned.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

http_exchange serve_http(engine_context& ctx, const void* request, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) broken("socketpair:", strerror(errno));
    (void)fcntl(sv[1], F_SETFL, O_NONBLOCK);
    http_exchange r{0, {}};
    // Nothing drains sv[0] yet, so a blocking send of an oversized request would hang.
    // Non-blocking, it fails once the buffer is full, and r.sent records how much was queued.
    while (r.sent < size) {
        const ssize_t n = send(sv[1], static_cast<const char*>(request) + r.sent, size - r.sent, 0);
        if (n <= 0) break;
        r.sent += static_cast<size_t>(n);
    }
    // Gives the engine end of file after the queued bytes, while sv[1] can still receive the
    // reply.
    shutdown(sv[1], SHUT_WR);

    ctx.reply_peer = &ctx.peer_addr;
    upnp_http_process(&ctx, sv[0]);  // closes sv[0]

    // The reply is complete in the socket: the engine's end is closed.
    (void)fcntl(sv[1], F_SETFL, 0);
    r.reply = read_to_end(sv[1]);
    close(sv[1]);
    return r;
}

std::string serve_http(engine_context& ctx, const std::string& request) {
    http_exchange r = serve_http(ctx, request.data(), request.size());
    // A partly queued request aborts the test here; the other overload reports it through sent.
    if (r.sent != request.size()) broken("request not queued whole", nullptr);
    return std::move(r.reply);
}

}  // namespace test_support

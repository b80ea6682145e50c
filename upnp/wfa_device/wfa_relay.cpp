// SPDX-License-Identifier: BSD-2-Clause
// WPS relay: datagrams to the WPS process on 127.0.0.1:40000+index, answers
// on 127.0.0.1:40040+index.
#include "wfa_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "upnp_osl.h"
#include "upnp_util.h"

namespace {

wfa_channel* current_channel(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    if (!ifp || !ifp->focus) return nullptr;
    return static_cast<wfa_channel*>(ifp->focus->devdata);
}

in_addr_t loopback() { return htonl(INADDR_LOOPBACK); }

// Whatever waits on the receive socket before a request was sent is meant
// for an earlier one (a late answer, a reply to type 1 or 4): taken, it would
// hand one registrar another's message. The socket is read until it is
// empty, for this much of the daemon's own time at most, so that a process
// flooding the port cannot hold the loop here; a full queue of a few hundred
// datagrams empties in a fraction of it. Its own CPU time, not the wall
// clock: a drain that the scheduler interrupts still gets to the end of the
// queue.
constexpr int64_t WFA_DRAIN_NS = 2000000;
constexpr int WFA_DRAIN_CLOCK_EVERY = 16;  // datagrams between looks at the clock

// One wait of the answer; the deadline is checked between them.
constexpr int WFA_WAIT_SLICE_MS = 1000;

// Every datagram the relay throws away passes here, for the trace.
void relay_drop(engine_context* ctx, upnp_trace_drop why, int type, ssize_t len) {
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_relay_drop(ctx, why, type, static_cast<long>(len));
}

int64_t cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void drain_stale(engine_context* ctx, const wfa_channel* ch) {
    if (ch->recv_sock < 0) return;
    int64_t end = 0;  // the clock is read only once something was there
    for (int n = 0;; ++n) {
        wps_relay_header head;
        memset(&head, 0, sizeof head);
        // MSG_TRUNC: the datagram's real size, although only the header is read.
        const ssize_t got = recv(ch->recv_sock, &head, sizeof head, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) return;  // EAGAIN: nothing left
        relay_drop(ctx, TRACE_DROP_STALE, got >= static_cast<ssize_t>(sizeof head) ? head.type : -1, got);
        if (n % WFA_DRAIN_CLOCK_EVERY != 0) continue;
        if (end == 0)
            end = cpu_ns() + WFA_DRAIN_NS;
        else if (cpu_ns() >= end)
            return;
    }
}

// The socket toward the WPS process: bound to loopback, so that nothing
// from the LAN can reach it, on a port the kernel picks, but never on a
// loopback port of a LAN: a LAN attached later could not bind its relay
// port then, nor a WPS process its own. A port drawn from the daemon's
// ports is kept open while the next is drawn, so that it is not drawn
// again.
int open_send_socket() {
    unique_fd drawn[WFA_SEND_PORT_DRAWS];
    for (unique_fd& s : drawn) {
        s.reset(upnp_open_udp_socket(loopback(), 0));
        if (!s.valid()) return -1;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
        if (!upnp_is_loopback_port(ntohs(sa.sin_port))) return s.release();
    }
    errno = EADDRINUSE;
    return -1;
}

}  // namespace

int wfa_init(engine_context* ctx) {
    device_attachment* att = ctx->focus_ifp->focus;
    auto* ch = static_cast<wfa_channel*>(calloc(1, sizeof(wfa_channel)));
    if (!ch) {
        (void)wfa_free(ctx);
        return -1;
    }
    ch->send_sock = -1;
    ch->recv_sock = -1;
    att->devdata = ch;

    ch->recv_sock = upnp_open_udp_socket(loopback(), upnp_loopback_ports(ctx->focus_ifp->index).relay);
    if (ch->recv_sock < 0) {
        (void)wfa_free(ctx);
        return -1;
    }
    ch->send_sock = open_send_socket();
    if (ch->send_sock < 0) {
        (void)wfa_free(ctx);
        return -1;
    }
    return 0;
}

int wfa_free(engine_context* ctx) {
    device_attachment* att = ctx->focus_ifp->focus;
    if (auto* ch = att ? static_cast<wfa_channel*>(att->devdata) : nullptr) {
        upnp_close_fd(ch->recv_sock);
        upnp_close_fd(ch->send_sock);
        free(ch);
        att->devdata = nullptr;
    }
    upnp_osl_update_wfa_subc_num(ctx->focus_ifp->index, 0);
    return 0;
}

int wfa_WriteToWPS(engine_context* ctx, const void* data, int length, int type) {
    wfa_channel* ch = current_channel(ctx);
    if (!ch || ch->send_sock < 0 || length < 0) return 0;
    drain_stale(ctx, ch);

    wps_relay_header header;
    memset(&header, 0, sizeof header);
    header.type = type;
    header.length = length;
    // The dotted address alone: with port 80 no port is written, and the
    // longest address and its NUL fill the 16 bytes exactly.
    static_assert(sizeof header.ip == sizeof "255.255.255.255");
    if (ctx->reply_peer) upnp_host_addr(header.ip, ctx->reply_peer->sin_addr, 80);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback();
    to.sin_port = htons(upnp_loopback_ports(ctx->focus_ifp->index).wps);

    iovec iov[2];
    iov[0].iov_base = &header;
    iov[0].iov_len = sizeof header;
    iov[1].iov_base = const_cast<void*>(data);
    iov[1].iov_len = data ? static_cast<size_t>(length) : 0;
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = iov;
    msg.msg_iovlen = iov[1].iov_len > 0 ? 2 : 1;
    (void)sendmsg(ch->send_sock, &msg, 0);
    return 0;
}

int wfa_ReadFromWPS(engine_context* ctx, void* buffer, int* length, int type) {
    wfa_channel* ch = current_channel(ctx);
    const int capacity = *length;
    if (!ch || ch->recv_sock < 0 || capacity < 0) {
        *length = 0;
        return 0;
    }
    // One deadline for the whole wait, from the request just sent: datagrams
    // of another type are dropped within it and do not lengthen it.
    const int64_t deadline = upnp_wait_clock() + WFA_RELAY_WAIT_SEC * 1000;
    for (;;) {
        const int64_t left = deadline - upnp_wait_clock();
        if (left <= 0) break;
        // In int: a 64-bit division is a run-time library routine on 32-bit targets.
        const int slice = left < WFA_WAIT_SLICE_MS ? static_cast<int>(left) : WFA_WAIT_SLICE_MS;
        pollfd fds[2] = {{}, {ch->recv_sock, POLLIN, 0}};
        const int ready = upnp_wait(fds, 2, slice);
        if (ready < 0) break;  // a stop: the action answers empty at once
        if (ready == 0) continue;

        wps_relay_header header;
        memset(&header, 0, sizeof header);
        sockaddr_in from{};
        iovec iov[2];
        iov[0].iov_base = &header;
        iov[0].iov_len = sizeof header;
        iov[1].iov_base = buffer;
        iov[1].iov_len = static_cast<size_t>(capacity);  // a longer datagram is cut
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        const ssize_t result = recvmsg(ch->recv_sock, &msg, 0);
        if (result < 0) continue;
        if (result < static_cast<ssize_t>(sizeof header) + 1) {
            relay_drop(ctx, TRACE_DROP_SHORT, header.type, result);
            if (result == 0) continue;  // an empty datagram is no answer at all
            break;                      // header only, or less: the wait ends empty
        }
        if (header.type != type) {
            relay_drop(ctx, TRACE_DROP_OTHER_TYPE, header.type, result);
            continue;
        }
        *length = static_cast<int>(result - static_cast<ssize_t>(sizeof header));
        return *length;
    }
    *length = 0;
    return 0;
}

namespace {

// A message that awaits no answer.
void post(engine_context* ctx, const typed_value* value, int type) {
    (void)wfa_WriteToWPS(ctx, value->val, value->len, type);
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_relay(ctx, type, value->len, -1, 0);
}

void send_and_wait(engine_context* ctx, const void* data, int length, int type, typed_value* out_value) {
    (void)wfa_WriteToWPS(ctx, data, length, type);
    out_value->len = UPNP_VALUE_SIZE;
    if (wfa_ReadFromWPS(ctx, out_value->val, &out_value->len, type) <= 0) out_value->len = 0;
}

int exchange(engine_context* ctx, const void* data, int length, int type, typed_value* out_value) {
    if (!upnp_trace_enabled) [[likely]] {
        send_and_wait(ctx, data, length, type, out_value);
        return 0;
    }
    const int64_t start = upnp_monotonic_ms();
    send_and_wait(ctx, data, length, type, out_value);
    upnp_trace_relay(ctx, type, length, out_value->len, upnp_monotonic_ms() - start);
    return 0;
}

}  // namespace

int wfa_SetSelectedRegistrar(engine_context* ctx, typed_value* value) {
    post(ctx, value, WFA_SET_SELECTED_REGISTRAR);
    return 0;
}

int wfa_PutMessage(engine_context* ctx, typed_value* in_value, typed_value* out_value) {
    return exchange(ctx, in_value->val, in_value->len, WFA_PUT_MESSAGE, out_value);
}

int wfa_GetDeviceInfo(engine_context* ctx, typed_value* out_value) {
    return exchange(ctx, nullptr, 0, WFA_GET_DEVICE_INFO, out_value);
}

int wfa_PutWLANResponse(engine_context* ctx, typed_value* value) {
    post(ctx, value, WFA_PUT_WLAN_RESPONSE);
    return 0;
}

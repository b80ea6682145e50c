// SPDX-License-Identifier: BSD-2-Clause
// Platform layer: the interface watch. The kernel's routing socket
// (rtnetlink) tells of every link and IPv4 address that appears, changes or
// goes away; the notices are read here and handed to the engine as "this
// interface changed", by name, for it to follow its LAN interfaces.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "upnp_osl.h"
#include "upnp_util.h"

namespace {

// Datagrams read in one turn: a burst longer than this is read on the next
// pass, so the loop never stays here for long.
constexpr int IFWATCH_READS = 64;
// One datagram: the kernel sends each notice in one of at most this size
// (its NLMSG_GOODSIZE). A longer one is cut, which counts as lost notices.
constexpr size_t IFWATCH_DATAGRAM = 8192;

// Copies a name attribute (NUL-terminated within its payload, 15 characters
// at most) into name; false when it is none.
bool copy_name(char (&name)[IF_NAMESIZE], const unsigned char* payload, size_t len) {
    const void* nul = memchr(payload, '\0', len);
    const size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - payload) : len;
    if (n == 0 || n >= sizeof name) return false;
    memcpy(name, payload, n);
    name[n] = '\0';
    return true;
}

// Walks the attributes after a message's fixed part; calls take(type,
// payload, length) for each whole one.
template <typename Take>
void each_attribute(const unsigned char* p, size_t len, Take take) {
    while (len >= sizeof(rtattr)) {
        rtattr a;
        memcpy(&a, p, sizeof a);
        if (a.rta_len < sizeof a || a.rta_len > len) return;
        take(a.rta_type, p + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
        const size_t step = RTA_ALIGN(a.rta_len);
        if (step >= len) return;
        p += step;
        len -= step;
    }
}

void decode_link(const nlmsghdr& h, const unsigned char* body, size_t len, upnp_if_notice_fn fn, void* arg) {
    if (len < NLMSG_ALIGN(sizeof(ifinfomsg))) return;
    char name[IF_NAMESIZE] = "";
    each_attribute(body + NLMSG_ALIGN(sizeof(ifinfomsg)), len - NLMSG_ALIGN(sizeof(ifinfomsg)),
                   [&](unsigned type, const unsigned char* payload, size_t n) {
                       if (type == IFLA_IFNAME) (void)copy_name(name, payload, n);
                   });
    if (!name[0]) return;
    upnp_if_notice notice{name, h.nlmsg_type == RTM_DELLINK ? IFWATCH_LINK_GONE : IFWATCH_LINK, {}};
    fn(arg, notice);
}

void decode_addr(const nlmsghdr& h, const unsigned char* body, size_t len, upnp_if_notice_fn fn, void* arg) {
    if (len < NLMSG_ALIGN(sizeof(ifaddrmsg))) return;
    ifaddrmsg ifa;
    memcpy(&ifa, body, sizeof ifa);
    if (ifa.ifa_family != AF_INET) return;
    char name[IF_NAMESIZE] = "";
    in_addr local{};
    in_addr address{};
    each_attribute(body + NLMSG_ALIGN(sizeof(ifaddrmsg)), len - NLMSG_ALIGN(sizeof(ifaddrmsg)),
                   [&](unsigned type, const unsigned char* payload, size_t n) {
                       if (type == IFA_LABEL) {
                           (void)copy_name(name, payload, n);
                       } else if ((type == IFA_LOCAL || type == IFA_ADDRESS) && n == sizeof(in_addr)) {
                           memcpy(type == IFA_LOCAL ? &local : &address, payload, sizeof(in_addr));
                       }
                   });
    // The label is the interface's name, or an alias of it ("br0:1").
    if (char* colon = strchr(name, ':')) *colon = '\0';
    if (!name[0] && !if_indextoname(ifa.ifa_index, name)) return;
    // IFA_ADDRESS is the peer's on a point-to-point link; IFA_LOCAL is ours.
    upnp_if_notice notice{name, h.nlmsg_type == RTM_DELADDR ? IFWATCH_ADDR_GONE : IFWATCH_ADDR,
                          local.s_addr ? local : address};
    fn(arg, notice);
}

}  // namespace

int upnp_osl_ifwatch_open() {
    unique_fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!s.valid()) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        const int err = errno;  // the caller reports it; close must not change it
        s.reset();
        errno = err;
        return -1;
    }
    return s.release();
}

int upnp_osl_ifwatch_decode(const unsigned char* data, size_t len, upnp_if_notice_fn fn, void* arg) {
    while (len > 0) {
        if (len < sizeof(nlmsghdr)) return -1;  // ends inside a header
        nlmsghdr h;
        memcpy(&h, data, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len) return -1;
        const unsigned char* body = data + NLMSG_HDRLEN;
        const size_t body_len = h.nlmsg_len - NLMSG_HDRLEN;
        switch (h.nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                decode_link(h, body, body_len, fn, arg);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                decode_addr(h, body, body_len, fn, arg);
                break;
            default:
                break;  // nothing else was asked for
        }
        // The last message of a datagram may end without its padding.
        const size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= len) return 0;
        data += step;
        len -= step;
    }
    return 0;
}

int upnp_osl_ifwatch_read(int sock, upnp_if_notice_fn fn, void* arg) {
    alignas(nlmsghdr) unsigned char buf[IFWATCH_DATAGRAM];
    int result = 0;
    for (int n = 0; n < IFWATCH_READS; ++n) {
        sockaddr_nl from{};
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t got = recvmsg(sock, &msg, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {  // the kernel's queue ran over: notices were dropped
                result = -1;
                continue;
            }
            break;  // EAGAIN: all read
        }
        if (got == 0) break;
        if (from.nl_pid != 0) continue;  // only the kernel's own notices count
        if ((msg.msg_flags & MSG_TRUNC) || upnp_osl_ifwatch_decode(buf, static_cast<size_t>(got), fn, arg) != 0)
            result = -1;
    }
    return result;
}

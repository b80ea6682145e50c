// SSDP: the one UDP socket on port 1900 and its multicast memberships.
// Advertisements and search answers are not sent yet; a datagram is drained.
#include <arpa/inet.h>
#include <sys/socket.h>

#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

int ssdp_init(engine_context* ctx) {
    ctx->ssdp_sock = upnp_open_udp_socket(INADDR_ANY, SSDP_PORT);
    return ctx->ssdp_sock < 0 ? -1 : 0;
}

void ssdp_shutdown(engine_context* ctx) { upnp_close_fd(ctx->ssdp_sock); }

int ssdp_add_multi(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr(SSDP_ADDR);
    mreq.imr_interface = ifp->addr;
    if (setsockopt(ctx->ssdp_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) return -1;
    ifp->flags |= IFF_SSDP_MEMBER;
    return 0;
}

void ssdp_del_multi(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    if (!(ifp->flags & IFF_SSDP_MEMBER)) return;
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr(SSDP_ADDR);
    mreq.imr_interface = ifp->addr;
    (void)setsockopt(ctx->ssdp_sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
    ifp->flags &= ~IFF_SSDP_MEMBER;
}

int ssdp_process(engine_context* ctx, int sock) {
    ssize_t n = recv(sock, ctx->msg, UPNP_MSG_SIZE, 0);
    return n > 0 ? 0 : -1;
}

void ssdp_alive(engine_context*) {}
void ssdp_byebye(engine_context*) {}
void ssdp_timeout(engine_context*) {}

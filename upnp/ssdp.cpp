// SPDX-License-Identifier: BSD-2-Clause
// SSDP: the one UDP socket on port 1900 and its multicast memberships, the
// alive and byebye NOTIFY messages of attached devices, and the answers to
// M-SEARCH requests from the LAN.
//
// Advertisement kind 2 is used by no table. It is kept only as the records
// allow it: the advertisement pass sends it like a root device (type, uuid,
// root), and a search answers it only when the search names it exactly (a
// UUID search with its UUID, a type search with its type). It never answers
// "ssdp:all" or "upnp:rootdevice", and it never classifies a type search by
// itself. Every other unknown kind is handled the same way.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

const method_entry ssdp_methods[] = {
    {"M-SEARCH ", 9, METHOD_MSEARCH, check_msearch},
    {nullptr, 0, 0, nullptr},
};

const fsm_step ssdp_steps[] = {
    {upnp_http_fsm_init, 0},
    {read_ssdp_datagram, 0},
    {parse_method, reinterpret_cast<uintptr_t>(ssdp_methods)},
    {parse_uri, 0},
    {parse_msghdr, 0},
    {upnp_http_fsm_dispatch, reinterpret_cast<uintptr_t>(ssdp_methods)},
    {nullptr, 0},
};

namespace {

constexpr int SSDP_TTL = 4;                  // hops a multicast message may take
constexpr uint32_t SSDP_GROUP = 0xEFFFFFFA;  // SSDP_ADDR in host byte order, parsed once
// Datagrams that can be passed over in one turn: a whole advertisement pass
// of 255 interfaces, 4 messages each, read back at once.
constexpr int SSDP_SKIP_MAX = 1024;
constexpr int SSDP_TARGET_SIZE = 128;  // search target with its NUL; longer matches nothing

constexpr char SSDP_HOST[] = "239.255.255.250:1900";
constexpr char SSDP_MAN[] = "\"ssdp:discover\"";
constexpr char ST_ALL_TEXT[] = "ssdp:all";
constexpr char ST_ROOT_TEXT[] = "upnp:rootdevice";
constexpr char ST_UUID_PREFIX[] = "uuid:";
constexpr char VERSION_SUFFIX[] = ":1";

// What an NT or ST line names, and its USN line with it.
enum class target_form { type, uuid, root };

// Appends the NT or ST line (header "NT" or "ST") and the USN line of a form.
void append_target(strbuf& out, const char* header, const advert_entry* entry, target_form form) {
    switch (form) {
        case target_form::type:
            out.printf("%s: %s:1\r\nUSN: uuid:%s::%s:1\r\n\r\n", header, entry->type, entry->uuid, entry->type);
            break;
        case target_form::uuid:
            out.printf("%s: uuid:%s\r\nUSN: uuid:%s\r\n\r\n", header, entry->uuid, entry->uuid);
            break;
        case target_form::root:
            out.printf("%s: upnp:rootdevice\r\nUSN: uuid:%s::upnp:rootdevice\r\n\r\n", header, entry->uuid);
            break;
    }
}

// Appends the NT and USN lines of a notification form; an unknown form adds nothing.
void append_nt(strbuf& out, const advert_entry* entry, int form) {
    switch (form) {
        case NT_DEVICE_TYPE:
        case NT_SERVICE_TYPE:
            append_target(out, "NT", entry, target_form::type);
            break;
        case NT_UUID:
            append_target(out, "NT", entry, target_form::uuid);
            break;
        case NT_ROOT_DEVICE:
            append_target(out, "NT", entry, target_form::root);
            break;
        default:
            break;
    }
}

// Appends the ST and USN lines of a response form.
void append_st(strbuf& out, const advert_entry* entry, int form) {
    switch (form) {
        case ST_ROOT_DEVICE:
            append_target(out, "ST", entry, target_form::root);
            break;
        case ST_UUID:
            append_target(out, "ST", entry, target_form::uuid);
            break;
        case ST_SERVICE_TYPE:
        case ST_DEVICE_TYPE:
            append_target(out, "ST", entry, target_form::type);
            break;
        default:
            break;
    }
}

// The Location host of the current interface: its address and the HTTP port.
void location_host(engine_context* ctx, char (&host)[UPNP_HOST_ADDR_SIZE]) {
    upnp_host_addr(host, ctx->focus_ifp->addr, static_cast<uint16_t>(ctx->http_port));
}

// strtol's grammar, the whole text: white space, a sign, digits, nothing after.
bool mx_valid(const char* text) {
    if (!text || !*text) return false;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0') return false;
    return value > 0;
}

bool searchable_kind(int kind) { return kind == ADVERT_DEVICE || kind == ADVERT_SERVICE || kind == ADVERT_ROOT_DEVICE; }

// A type search: the first advertised device, service or root device row
// whose type followed by ":1" is the whole search target.
const advert_entry* find_type_row(engine_context* ctx, const char* st) {
    for (device_attachment* att = ctx->focus_ifp->attachments; att; att = att->next) {
        for (const advert_entry* e = att->device->adverts; e && e->type; ++e) {
            if (!searchable_kind(e->kind)) continue;
            const size_t n = strlen(e->type);
            if (strncmp(st, e->type, n) == 0 && strcmp(st + n, VERSION_SUFFIX) == 0) return e;
        }
    }
    return nullptr;
}

// Where the lines of a response form sit in search_lines.
int form_slot(int form) { return form == ST_ROOT_DEVICE ? 0 : form == ST_UUID ? 1 : 2; }
constexpr int SLOT_FORM[UPNP_ST_FORMS] = {ST_ROOT_DEVICE, ST_UUID, ST_DEVICE_TYPE};

// The header lines of a search response for the current interface and
// attachment, less the Date value, which goes at *date_at.
bool write_search_head(engine_context* ctx, strbuf& out, int* date_at) {
    char host[UPNP_HOST_ADDR_SIZE];
    location_host(ctx, host);
    out.printf("HTTP/1.1 200 OK\r\nCache-Control: max-age=%d\r\nDate: ", ctx->adv_time);
    *date_at = static_cast<int>(out.len);
    out.printf("\r\nExt: \r\nLocation: http://%s/%s\r\nServer: POSIX UPnP/1.0 %s/%s\r\n", host,
               ctx->focus_ifp->focus->device->name, ctx->server_name, ctx->server_version);
    return !out.overflow;
}

// A search answer's head: made ahead, or written for this search when it
// did not fit the store.
struct head_view {
    const char* text;
    int date_at;
    int len;
};

// One response to the reply peer, with one call from its pieces: the head
// up to the date, the date, the rest of the head, and the lines of the form
// (made ahead for the first rows, else written here, in the output buffer,
// which a search does not use otherwise). Nothing is copied.
int send_response(engine_context* ctx, const head_view& head, const char* date, const advert_entry* entry, int row,
                  int form) {
    const search_lines& made = ctx->focus_ifp->focus->texts.lines;
    const int slot = form_slot(form);
    const char* lines = ctx->outbuf;
    size_t lines_len;
    if (row < UPNP_MAX_ADVERTS && made.len[row][slot] != 0) {
        lines = made.text + made.at[row][slot];
        lines_len = made.len[row][slot];
    } else {
        strbuf out(ctx->outbuf);
        append_st(out, entry, form);
        if (out.overflow) return -1;
        lines_len = out.len;
    }
    const size_t date_len = strlen(date);
    const auto head_len = static_cast<size_t>(head.len);
    // No answer longer than the output buffer holds, as when it was built there.
    if (head_len + date_len + lines_len >= sizeof ctx->outbuf) return -1;
    iovec iov[4] = {{const_cast<char*>(head.text), static_cast<size_t>(head.date_at)},
                    {const_cast<char*>(date), date_len},
                    {const_cast<char*>(head.text + head.date_at), head_len - static_cast<size_t>(head.date_at)},
                    {const_cast<char*>(lines), lines_len}};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = ctx->reply_peer->sin_port;
    to.sin_addr = ctx->reply_peer->sin_addr;
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = iov;
    msg.msg_iovlen = 4;
    return static_cast<int>(sendmsg(ctx->ssdp_sock, &msg, 0));
}

}  // namespace

int ssdp_init(engine_context* ctx) {
    ctx->ssdp_sock = upnp_open_udp_socket(INADDR_ANY, SSDP_PORT);
    if (ctx->ssdp_sock < 0) return -1;
    // Each datagram then names the interface it arrived on: a source
    // address alone can be forged from beyond the router.
    const int on = 1;
    if (setsockopt(ctx->ssdp_sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        const int err = errno;  // the caller reports it
        upnp_close_fd(ctx->ssdp_sock);
        errno = err;
        return -1;
    }
    return 0;
}

void ssdp_shutdown(engine_context* ctx) { upnp_close_fd(ctx->ssdp_sock); }

// The kernel keeps a membership by interface index, which it resolves from
// the address at the join. The index is taken and kept with the membership,
// so that it can be left also after the address moved, or after the
// interface was deleted and made again with the same address under a new
// index: left by the address, a stale membership would stay and take one of
// the socket's few joins for good.
int ssdp_add_multi(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    ip_mreqn mreq{};
    mreq.imr_multiaddr.s_addr = htonl(SSDP_GROUP);
    mreq.imr_address = ifp->addr;
    mreq.imr_ifindex = ifp->ifindex;  // 0: the kernel goes by the address
    if (setsockopt(ctx->ssdp_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) return -1;
    ifp->member_ifindex = mreq.imr_ifindex;
    ifp->flags |= IFF_SSDP_MEMBER;
    return 0;
}

void ssdp_del_multi(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    if (!(ifp->flags & IFF_SSDP_MEMBER)) return;
    ip_mreqn mreq{};
    mreq.imr_multiaddr.s_addr = htonl(SSDP_GROUP);
    mreq.imr_address = ifp->addr;
    mreq.imr_ifindex = ifp->member_ifindex;
    (void)setsockopt(ctx->ssdp_sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
    ifp->flags &= ~IFF_SSDP_MEMBER;
}

// ----- advertisements ---------------------------------------------------------

int ssdp_send(engine_context* ctx) {
    const size_t len = strnlen(ctx->outbuf, sizeof ctx->outbuf);
    sockaddr_in to{};
    if (!ctx->reply_peer) {
        // One socket serves every interface, so both options are set before
        // each multicast send. Without them the message would leave through
        // another interface, naming the wrong address: then it is not sent.
        const in_addr ifaddr = ctx->focus_ifp->addr;
        const unsigned char ttl = SSDP_TTL;
        if (setsockopt(ctx->ssdp_sock, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) < 0) return -1;
        if (setsockopt(ctx->ssdp_sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) return -1;
        to.sin_family = AF_INET;
        to.sin_port = htons(SSDP_PORT);
        to.sin_addr.s_addr = htonl(SSDP_GROUP);
    } else {
        to.sin_family = AF_INET;
        to.sin_port = ctx->reply_peer->sin_port;
        to.sin_addr = ctx->reply_peer->sin_addr;
    }
    return static_cast<int>(
        sendto(ctx->ssdp_sock, ctx->outbuf, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

int ssdp_notify(engine_context* ctx, const advert_entry* entry, int form, int alive) {
    ctx->reply_peer = nullptr;
    strbuf out(ctx->outbuf);
    if (alive == 1) {
        char host[UPNP_HOST_ADDR_SIZE];
        location_host(ctx, host);
        out.printf(
            "NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nCache-Control: max-age=%d\r\n"
            "Location: http://%s/%s\r\nNTS: ssdp:alive\r\nServer: POSIX, UPnP/1.0 %s/%s\r\n",
            ctx->adv_time, host, ctx->focus_ifp->focus->device->name, ctx->server_name, ctx->server_version);
    } else {
        out.puts("NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\n");
    }
    append_nt(out, entry, form);
    if (out.overflow) return -1;  // never a cut message
    return ssdp_send(ctx);
}

void ssdp_adv_process(engine_context* ctx, int alive) {
    const device_record* device = ctx->focus_ifp->focus->device;
    // Counted for the trace only: a failed send is not retried.
    int total = 0;
    int sent = 0;
    int error = 0;
    auto notify = [&](const advert_entry* e, int form) {
        ++total;
        if (ssdp_notify(ctx, e, form, alive) >= 0)
            ++sent;
        else
            error = errno;
    };
    for (const advert_entry* e = device->adverts; e && e->type; ++e) {
        switch (e->kind) {
            case ADVERT_DEVICE:
                notify(e, NT_DEVICE_TYPE);
                notify(e, NT_UUID);
                break;
            case ADVERT_SERVICE:
                notify(e, NT_SERVICE_TYPE);
                break;
            default:  // the root device, and kind 2
                notify(e, NT_DEVICE_TYPE);
                notify(e, NT_UUID);
                notify(e, NT_ROOT_DEVICE);
                break;
        }
    }
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_advert(ctx, alive, sent, total, error);
}

void ssdp_alive(engine_context* ctx) { ssdp_adv_process(ctx, 1); }

void ssdp_byebye(engine_context* ctx) { ssdp_adv_process(ctx, 0); }

void ssdp_timeout(engine_context* ctx) { ssdp_alive(ctx); }

// ----- M-SEARCH ---------------------------------------------------------------

int ssdp_process(engine_context* ctx, int sock) {
    ctx->reply_socket = sock;
    return upnp_http_fsm_engine(ctx, ssdp_steps);
}

namespace {

bool is_notify(const char* msg, ssize_t n) {
    constexpr std::string_view notify = "NOTIFY ";
    return static_cast<size_t>(n) >= notify.size() && std::string_view(msg, notify.size()) == notify;
}

// The kernel index of the interface a datagram arrived on, 0 when the
// receive did not say.
int arrival_interface(msghdr* mh) {
    for (cmsghdr* c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof info);
        return info.ipi_ifindex;
    }
    return 0;
}

}  // namespace

int read_ssdp_datagram(engine_context* ctx, uintptr_t) {
    // Multicast loopback stays on, for the other processes on the router, so
    // every message the daemon multicasts comes back to this socket: 4 per
    // interface and advertisement pass. Were each its own dispatch pass, over
    // every interface's sockets, a pass would cost the square of the
    // interfaces. A NOTIFY, the daemon's own or a LAN device's, is never
    // answered: it is passed over on its first bytes and the next datagram
    // read in the same turn, until one that may be a search or none is left.
    ssize_t n = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr mh{};
    for (int skipped = 0;; ++skipped) {
        memset(&ctx->peer_addr, 0, sizeof ctx->peer_addr);
        iovec iov{ctx->msg, UPNP_MSG_SIZE};
        mh = msghdr{};
        mh.msg_name = &ctx->peer_addr;
        mh.msg_namelen = sizeof ctx->peer_addr;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        n = recvmsg(ctx->reply_socket, &mh, skipped > 0 ? MSG_DONTWAIT : 0);
        if (n <= 0) return -1;
        if (skipped == SSDP_SKIP_MAX || !is_notify(ctx->msg, n)) break;
    }

    // Only hosts on a LAN subnet are answered, on the interface of that
    // subnet, and only when the datagram came in through that interface: a
    // LAN source on a datagram from the WAN side is forged, and its answers
    // would go into the LAN. A LAN away has no subnet now.
    const in_addr sender = ctx->peer_addr.sin_addr;
    const int arrived = arrival_interface(&mh);
    lan_interface* sender_lan = nullptr;
    lan_interface* ifp = ctx->iflist;
    for (; ifp; ifp = ifp->next) {
        if ((ifp->flags & IFF_LAN_AWAY) || !peer_on_lan(ifp, sender)) continue;
        if (!sender_lan) sender_lan = ifp;
        if (ifp->ifindex != 0 && ifp->ifindex == arrived) break;
    }
    if (!ifp) {
        if (upnp_trace_enabled) [[unlikely]]
            upnp_trace_msearch_outside(ctx, static_cast<int>(n), sender_lan, arrived);
        return -1;
    }
    ctx->focus_ifp = ifp;

    ctx->msg[n] = '\0';  // the spare byte after the buffer
    ctx->msg_len = static_cast<int>(n);
    ctx->reply_peer = &ctx->peer_addr;

    // A datagram is complete as it is: lines cut off by its end are not recorded.
    (void)get_msghdr(ctx);
    return ctx->status != 0 ? -1 : 0;
}

namespace {

// Validates a search and classifies its ST; null when it is to be answered,
// else why not (for the trace).
const char* classify_msearch(engine_context* ctx, char (&target)[SSDP_TARGET_SIZE], int* kind) {
    if (!ctx->host || strcmp(ctx->host, SSDP_HOST) != 0) return "HOST is not 239.255.255.250:1900";
    if (!ctx->man || strcmp(ctx->man, SSDP_MAN) != 0) return "MAN is not \"ssdp:discover\"";
    if (!mx_valid(ctx->mx)) return "MX is not a positive number";  // checked only: answers go out at once
    const char* st = ctx->st;
    if (!st) return "no ST";

    strbuf t(target);
    if (strcmp(st, ST_ALL_TEXT) == 0) {
        *kind = ST_ALL;
    } else if (strcmp(st, ST_ROOT_TEXT) == 0) {
        *kind = ST_ROOT_DEVICE;
    } else if (strncmp(st, ST_UUID_PREFIX, sizeof ST_UUID_PREFIX - 1) == 0) {
        *kind = ST_UUID;
        t.puts(st + sizeof ST_UUID_PREFIX - 1);
    } else {
        const advert_entry* row = find_type_row(ctx, st);
        if (!row) return "ST names no type advertised here";
        *kind = row->kind == ADVERT_SERVICE ? ST_SERVICE_TYPE : ST_DEVICE_TYPE;
        t.puts(row->type);
    }
    if (t.overflow) return "ST target too long";  // a target that long names nothing advertised
    return nullptr;
}

}  // namespace

int check_msearch(engine_context* ctx) {
    char target[SSDP_TARGET_SIZE];
    int kind = 0;
    const char* refused = classify_msearch(ctx, target, &kind);
    const int responses = refused ? 0 : ssdp_msearch_response(ctx, target, kind);
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_msearch(ctx, responses, refused);
    return refused ? -1 : 0;
}

void ssdp_make_texts(engine_context* ctx, attachment_texts* texts) {
    search_head& head = texts->head;
    strbuf h(head.text);
    head.len = write_search_head(ctx, h, &head.date_at) ? static_cast<int>(h.len) : 0;

    search_lines& lines = texts->lines;
    memset(lines.len, 0, sizeof lines.len);
    size_t used = 0;
    const advert_entry* e = ctx->focus_ifp->focus->device->adverts;
    for (int row = 0; e && e->type && row < UPNP_MAX_ADVERTS; ++row, ++e) {
        for (int slot = 0; slot < UPNP_ST_FORMS; ++slot) {
            // Only the forms the row's kind is ever answered with.
            const int form = SLOT_FORM[slot];
            if ((form == ST_ROOT_DEVICE && e->kind != ADVERT_ROOT_DEVICE) ||
                (form == ST_UUID && e->kind == ADVERT_SERVICE))
                continue;
            strbuf out(lines.text + used, sizeof lines.text - used);
            append_st(out, e, form);
            if (out.overflow) continue;  // written per search
            lines.at[row][slot] = static_cast<uint16_t>(used);
            lines.len[row][slot] = static_cast<uint16_t>(out.len);
            used += out.len;
        }
    }
}

namespace {

// The response forms a row gets for a search, in the order sent: their count.
int row_forms(const advert_entry* e, const char* target, int kind, int (&forms)[3]) {
    switch (kind) {
        case ST_ALL:
            if (e->kind == ADVERT_SERVICE) {
                forms[0] = ST_SERVICE_TYPE;
                return 1;
            }
            if (e->kind != ADVERT_DEVICE && e->kind != ADVERT_ROOT_DEVICE) return 0;
            forms[0] = ST_DEVICE_TYPE;
            forms[1] = ST_UUID;
            forms[2] = ST_ROOT_DEVICE;
            return e->kind == ADVERT_ROOT_DEVICE ? 3 : 2;
        case ST_ROOT_DEVICE:
            forms[0] = ST_ROOT_DEVICE;
            return e->kind == ADVERT_ROOT_DEVICE ? 1 : 0;
        case ST_UUID:
            forms[0] = ST_UUID;
            return e->kind != ADVERT_SERVICE && strcmp(e->uuid, target) == 0 ? 1 : 0;
        default:  // the two type searches
            forms[0] = kind;
            return strcmp(e->type, target) == 0 ? 1 : 0;
    }
}

}  // namespace

int ssdp_msearch_response(engine_context* ctx, const char* target, int kind) {
    if (kind < ST_ALL || kind > ST_DEVICE_TYPE) return 0;
    lan_interface* ifp = ctx->focus_ifp;
    int sent = 0;
    char date[UPNP_DATE_SIZE] = "";
    for (device_attachment* att = ifp->attachments; att; att = att->next) {
        ifp->focus = att;
        head_view head{nullptr, 0, 0};
        for (const advert_entry* e = att->device->adverts; e && e->type; ++e) {
            int forms[3];
            const int count = row_forms(e, target, kind, forms);
            for (int i = 0; i < count; ++i) {
                if (!head.text) {
                    const search_head& made = upnp_current_texts(ctx).head;
                    if (made.len != 0) {
                        head = {made.text, made.date_at, made.len};
                    } else {
                        // Too long for the store: written in the body buffer,
                        // which no search uses otherwise, as large as ever.
                        strbuf w(ctx->bodybuf);
                        int at = 0;
                        if (!write_search_head(ctx, w, &at)) continue;
                        head = {ctx->bodybuf, at, static_cast<int>(w.len)};
                    }
                    if (!date[0]) (void)gmt_time(date);
                }
                if (send_response(ctx, head, date, e, static_cast<int>(e - att->device->adverts), forms[i]) >= 0)
                    ++sent;
            }
            if (kind == ST_UUID && count > 0) return sent;  // one device answers a UUID search
        }
    }
    return sent;
}

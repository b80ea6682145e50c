// SPDX-License-Identifier: BSD-2-Clause
// The engine: start from a configuration snapshot, the single-threaded
// dispatch loop over select, the timer pass, and shutdown.
#include "upnp.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "upnp_osl.h"
#include "upnp_util.h"

// Page-aligned, so that its large buffers lie on pages of their own (see
// clear_context).
alignas(4096) engine_context upnp_context;
volatile sig_atomic_t upnp_flag;
int upnp_config_count;
char** upnp_config_entries;

namespace {

time_t system_clock() { return time(nullptr); }

// Set when accept ran out of descriptors: the next pass leaves the HTTP
// sockets out of its wait, so a backlog that cannot be accepted is retried
// once a second instead of spinning the loop.
bool accept_starved;

// The context is zero at every engine start. Most of it is buffers that a
// request touches only in part: the pages wholly inside the record are given
// back to the kernel, which maps fresh zero pages on their next use, so a
// restart does not keep the whole record resident. The edges are cleared by
// hand; where the kernel refuses, everything is.
[[gnu::cold]] void clear_context(engine_context* ctx) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* base = reinterpret_cast<unsigned char*>(ctx);
    const size_t size = sizeof *ctx;
    if (page > 0) {
        // A page size is a power of two: masks, not divisions.
        const size_t mask = static_cast<size_t>(page) - 1;
        const auto addr = reinterpret_cast<uintptr_t>(base);
        // Offsets of the first and past-the-last whole page inside the record.
        const size_t head = (0 - addr) & mask;
        const size_t tail = (addr + size) & mask;
        if (head + tail < size) {
            const size_t last = size - tail;
            if (madvise(base + head, last - head, MADV_DONTNEED) == 0) {
                memset(base, 0, head);
                memset(base + last, 0, tail);
                return;
            }
        }
    }
    memset(ctx, 0, size);
}

[[gnu::cold]] void copy_setting(char* field, const char* value, const char* fallback) {
    const char* text = value ? value : fallback;
    // Fields hold 31 characters and the NUL; longer values are cut.
    size_t n = strnlen(text, UPNP_SERVER_FIELD - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

[[gnu::cold]] int number_setting(const char* name, int fallback) {
    const char* value = upnp_get_config(name);
    return value ? upnp_atoi(value) : fallback;
}

}  // namespace

bool peer_on_lan(const lan_interface* ifp, in_addr addr) {
    const in_addr_t mask = ifp->netmask.s_addr;
    return (addr.s_addr & mask) == (ifp->addr.s_addr & mask);
}

void upnp_load_settings(engine_context* ctx) {
    ctx->http_port = 0;
    ctx->adv_time = 0;
    ctx->sub_timeout = 0;
    copy_setting(ctx->server_name, upnp_get_config("os_name"), UPNP_DEFAULT_OS_NAME);
    copy_setting(ctx->server_version, upnp_get_config("os_version"), UPNP_DEFAULT_OS_VERSION);
    ctx->http_port = number_setting("upnp_port", UPNP_DEFAULT_PORT);
    ctx->adv_time = number_setting("upnp_ad_time", UPNP_DEFAULT_AD_TIME);
    ctx->sub_timeout = number_setting("upnp_sub_timeout", UPNP_DEFAULT_SUB_TIMEOUT);
}

namespace {

// What the queries of an interface found.
struct lan_probe {
    in_addr addr;
    in_addr netmask;
    int ifindex;  // changes when the interface is made anew
    bool up;      // up and with its carrier: multicast leaves it
};

// The start's queries of an interface: its address, netmask, hardware
// address and link state. Null when it can be served, else why not (and
// *err the system's reason, 0 when there is none).
[[gnu::cold]] const char* probe_lan(const char* name, lan_probe* found, int* err) {
    upnp_if_info info{};
    if (upnp_osl_ifinfo(name, &info) != 0) {
        *err = errno;
        return "interface probe failed";
    }
    found->addr = info.addr;
    found->netmask = info.netmask;
    found->ifindex = info.ifindex;
    found->up = (info.flags & IFF_UP) && (info.flags & IFF_RUNNING);
    static constexpr unsigned char zero[6] = {};
    *err = 0;
    return memcmp(info.hwaddr, zero, sizeof info.hwaddr) == 0 ? "its MAC address is all zero" : nullptr;
}

// Says why an interface is left out: once per engine start, as each index
// is tried once.
[[gnu::cold]] int upnp_probe_interface(lan_interface* ifp) {
    int err = 0;
    lan_probe found{};
    if (const char* why = probe_lan(ifp->name, &found, &err)) {
        upnp_osl_report_skip(ifp->name, ifp->index, why, err);
        return -1;
    }
    ifp->addr = found.addr;
    ifp->netmask = found.netmask;
    ifp->ifindex = found.ifindex;
    if (!found.up) ifp->flags |= IFF_LAN_DOWN;
    return 0;
}

// The record of LAN index when its interface can be served; not yet linked.
// named: set when the snapshot names an interface for the index.
[[gnu::cold]] lan_interface* upnp_add_interface(int index, bool* named) {
    char key[24];
    strbuf k(key);
    k.printf("lan%d_ifname", index);
    const char* name = upnp_get_config(key);
    if (!name) return nullptr;
    *named = true;
    // A name of 16 characters or more cannot name a Linux interface.
    size_t len = strnlen(name, UPNP_IFNAME_SIZE);
    if (len >= static_cast<size_t>(UPNP_IFNAME_SIZE)) {
        upnp_osl_report_skip(name, index, "interface probe failed", ENAMETOOLONG);
        return nullptr;
    }

    auto* ifp = static_cast<lan_interface*>(calloc(1, sizeof(lan_interface)));
    if (!ifp) {
        upnp_osl_report_skip(name, index, "interface probe failed", ENOMEM);
        return nullptr;
    }
    memcpy(ifp->name, name, len);
    ifp->name[len] = '\0';
    ifp->index = index;
    ifp->http_sock = -1;
    ifp->control_sock = -1;
    if (upnp_probe_interface(ifp) != 0) {
        free(ifp);
        return nullptr;
    }
    return ifp;
}

bool ports_meet(int a, int b) {
    const upnp_lan_ports pa = upnp_loopback_ports(a);
    const upnp_lan_ports pb = upnp_loopback_ports(b);
    const uint16_t ours[] = {pa.control, pa.wps, pa.relay};
    const uint16_t theirs[] = {pb.control, pb.wps, pb.relay};
    for (uint16_t p : ours)
        for (uint16_t q : theirs)
            if (p == q) return true;
    return false;
}

// An interface already up whose loopback ports meet those of index, or null.
// Both would bind (SO_REUSEADDR, kept for restarts) and take each other's
// datagrams, so the later one is not served.
[[gnu::cold]] const lan_interface* port_clash(const engine_context* ctx, int index) {
    for (const lan_interface* up = ctx->iflist; up; up = up->next)
        if (ports_meet(index, up->index)) return up;
    return nullptr;
}

// The sockets of the current interface that its address carries: the step
// that failed (errno tells why), or -1.
[[gnu::cold]] int open_lan_sockets(engine_context* ctx) {
    if (upnp_http_init(ctx) != 0) return STEP_HTTP_SOCKET;
    if (ssdp_add_multi(ctx) == -1) return STEP_MULTICAST_JOIN;
    return -1;
}

void close_held_of(engine_context* ctx, const lan_interface* ifp);

// Connections accepted at the old address go with its socket.
[[gnu::cold]] void close_lan_sockets(engine_context* ctx) {
    close_held_of(ctx, ctx->focus_ifp);
    upnp_http_shutdown(ctx);
    ssdp_del_multi(ctx);
}

// All sockets of the current interface, in the order of bring-up.
[[gnu::cold]] int open_interface_sockets(engine_context* ctx) {
    if (const int step = open_lan_sockets(ctx); step >= 0) return step;
    if (upnp_request_init(ctx) != 0) return STEP_CONTROL_SOCKET;
    return -1;
}

// Takes entry k out of the held table, which keeps the order of accept.
held_connection take_held(engine_context* ctx, int k) {
    const held_connection h = ctx->held[k];
    --ctx->held_count;
    for (int i = k; i < ctx->held_count; ++i) ctx->held[i] = ctx->held[i + 1];
    return h;
}

// Closes a held connection without a reply, for the reason given.
void release_held(engine_context* ctx, int k, upnp_trace_held why) {
    const held_connection h = take_held(ctx, k);
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_http_held(h.ifp, h.peer, why);
    ::close(h.fd);
}

// Where every connection enters once accepted: it waits in the table, at no
// cost to anyone, until it has something to say.
void upnp_http_admit(engine_context* ctx, lan_interface* ifp, int fd, const sockaddr_in& peer) {
    if (ctx->held_count == UPNP_MAX_HELD) release_held(ctx, 0, TRACE_HELD_GAVE_WAY);
    ctx->held[ctx->held_count++] = {fd, ifp, peer, upnp_monotonic_ms(), false, true};
}

// Takes every connection waiting on the current interface's listening socket
// (non-blocking), so that their clocks start now and the listen queue never
// fills behind a slow client.
void upnp_http_accept(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    for (int i = 0; i < UPNP_MAX_HELD; ++i) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int s = accept(ifp->http_sock, reinterpret_cast<sockaddr*>(&sa), &len);
        if (s < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) accept_starved = true;
            return;
        }
        // A host beyond the router (its WAN side) that routes the LAN address
        // through it reaches this socket too: it gets nothing, not even an error.
        if (!peer_on_lan(ifp, sa.sin_addr)) {
            ::close(s);
            if (upnp_trace_enabled) [[unlikely]]
                upnp_trace_http_peer_refused(ctx, sa);
            continue;
        }
        upnp_http_admit(ctx, ifp, s, sa);
    }
}

// Whether a connection accepted in this pass has data (or its end, or an
// error) to read now.
bool has_data(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Serves the held connections of the current interface that have something
// to read, longest-held first, each to its end.
void serve_held(engine_context* ctx) {
    const lan_interface* ifp = ctx->focus_ifp;
    for (int k = 0; k < ctx->held_count && upnp_flag != UPNP_FLAG_STOP;) {
        const held_connection& held = ctx->held[k];
        if (held.ifp != ifp || !(held.fresh ? has_data(held.fd) : held.ready)) {
            ++k;
            continue;
        }
        const held_connection h = take_held(ctx, k);
        ctx->peer_addr = h.peer;
        ctx->reply_peer = &ctx->peer_addr;
        ctx->request_accept_ms = h.accepted_ms;
        upnp_http_process(ctx, h.fd);
    }
}

// Closes the held connections that sent nothing within their time. Returns
// the milliseconds until the next deadline, at most `wait`.
int expire_held(engine_context* ctx, int wait) {
    if (ctx->held_count == 0) return wait;
    const int64_t now = upnp_monotonic_ms();
    constexpr int64_t limit = static_cast<int64_t>(UPNP_RECV_WAIT_SEC) * 1000;
    while (ctx->held_count > 0 && now - ctx->held[0].accepted_ms >= limit) release_held(ctx, 0, TRACE_HELD_SILENT);
    if (ctx->held_count > 0) {
        const int64_t left = ctx->held[0].accepted_ms + limit - now;
        if (left < wait) wait = static_cast<int>(left);
    }
    return wait;
}

[[gnu::cold]] void close_all_held(engine_context* ctx) {
    while (ctx->held_count > 0) ::close(ctx->held[--ctx->held_count].fd);
}

[[gnu::cold]] void close_held_of(engine_context* ctx, const lan_interface* ifp) {
    for (int k = 0; k < ctx->held_count;) {
        if (ctx->held[k].ifp == ifp)
            ::close(take_held(ctx, k).fd);
        else
            ++k;
    }
}

// When the LANs that kernel notices named are to be re-probed.
int64_t reprobe_due(const engine_context* ctx) {
    const int64_t settled = ctx->reprobe_last_ms + UPNP_IFWATCH_SETTLE_MS;
    const int64_t latest = ctx->reprobe_first_ms + UPNP_IFWATCH_SETTLE_MAX_MS;
    return settled < latest ? settled : latest;
}

// The dispatch wait in milliseconds: `wait`, or less when a re-probe is due sooner.
int reprobe_wait(const engine_context* ctx, int wait) {
    if (ctx->reprobe_first_ms == 0) return wait;
    int64_t left = reprobe_due(ctx) - upnp_monotonic_ms();
    if (left < 0) left = 0;
    return left < wait ? static_cast<int>(left) : wait;
}

void mark_for_reprobe(engine_context* ctx, lan_interface* ifp, bool relink) {
    ifp->flags |= IFF_LAN_REPROBE | (relink ? IFF_LAN_RELINK : 0u);
    ++ifp->notices;
    const int64_t now = upnp_monotonic_ms();
    if (ctx->reprobe_first_ms == 0) ctx->reprobe_first_ms = now;
    ctx->reprobe_last_ms = now;
}

// A notice about an interface that no LAN names costs its name compared.
[[gnu::cold]] void note_interface(void* arg, const upnp_if_notice& notice) {
    auto* ctx = static_cast<engine_context*>(arg);
    for (lan_interface* ifp = ctx->iflist; ifp; ifp = ifp->next) {
        if (strcmp(ifp->name, notice.ifname) != 0) continue;
        // Gone and back within one settling: the kernel dropped the group
        // membership with the link, so the LAN is brought up anew even if
        // its address reads the same.
        const bool relink = notice.event == IFWATCH_LINK_GONE ||
                            (notice.event == IFWATCH_ADDR_GONE && notice.addr.s_addr == ifp->addr.s_addr);
        mark_for_reprobe(ctx, ifp, relink);
    }
}

void trace_follow(engine_context* ctx, int notices, upnp_trace_follow outcome, const char* why, int err) {
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_lan_follow(ctx, notices, outcome, why, err);
}

// The alive messages of every device attached on the current interface.
[[gnu::cold]] void advertise(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    for (device_attachment* att = ifp->attachments; att; att = att->next) {
        ifp->focus = att;
        ssdp_alive(ctx);
    }
    ifp->focus = ifp->attachments;
}

}  // namespace

int upnp_ifwatch_init(engine_context* ctx) {
    ctx->ifwatch_sock = upnp_osl_ifwatch_open();
    return ctx->ifwatch_sock < 0 ? -1 : 0;
}

void upnp_ifwatch_shutdown(engine_context* ctx) { upnp_close_fd(ctx->ifwatch_sock); }

void upnp_ifwatch_process(engine_context* ctx) {
    if (upnp_osl_ifwatch_read(ctx->ifwatch_sock, note_interface, ctx) == 0) return;
    // Notices were lost: any LAN may have changed, or gone and come back.
    for (lan_interface* ifp = ctx->iflist; ifp; ifp = ifp->next) mark_for_reprobe(ctx, ifp, true);
}

void upnp_ifwatch_timeout(engine_context* ctx) {
    if (ctx->reprobe_first_ms == 0 || upnp_monotonic_ms() < reprobe_due(ctx)) return;
    ctx->reprobe_first_ms = 0;
    ctx->reprobe_last_ms = 0;
    for (lan_interface* ifp = ctx->iflist; ifp; ifp = ifp->next) {
        if (!(ifp->flags & IFF_LAN_REPROBE)) continue;
        ctx->focus_ifp = ifp;
        upnp_lan_follow(ctx);
    }
}

void upnp_lan_follow(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    const bool away = (ifp->flags & IFF_LAN_AWAY) != 0;
    const bool relink = (ifp->flags & IFF_LAN_RELINK) != 0;
    const bool was_down = (ifp->flags & IFF_LAN_DOWN) != 0;
    const int notices = ifp->notices;
    ifp->flags &= ~(IFF_LAN_REPROBE | IFF_LAN_RELINK);
    ifp->notices = 0;

    lan_probe found{};
    int err = 0;
    if (const char* why = probe_lan(ifp->name, &found, &err)) {
        if (away) {
            trace_follow(ctx, notices, TRACE_FOLLOW_STILL_GONE, why, err);
            return;
        }
        // Its attachments, relay channels and subscriptions stay for its return.
        close_lan_sockets(ctx);
        ifp->flags |= IFF_LAN_AWAY;
        upnp_osl_report_lan_gone(ifp->name, ifp->index, why, err);
        trace_follow(ctx, notices, TRACE_FOLLOW_GONE, why, err);
        return;
    }
    if (found.up)
        ifp->flags &= ~IFF_LAN_DOWN;
    else
        ifp->flags |= IFF_LAN_DOWN;
    if (!away && !relink && found.addr.s_addr == ifp->addr.s_addr && found.netmask.s_addr == ifp->netmask.s_addr &&
        found.ifindex == ifp->ifindex) {
        // Alive messages sent while the link was down did not leave: they
        // go again when it is up.
        const bool back_up = was_down && found.up;
        trace_follow(ctx, notices, TRACE_FOLLOW_UNCHANGED, back_up ? "link up" : (found.up ? nullptr : "link down"), 0);
        if (back_up) advertise(ctx);
        return;
    }

    // Whatever the old address held goes before the new one is taken.
    close_lan_sockets(ctx);
    ifp->addr = found.addr;
    ifp->netmask = found.netmask;
    ifp->ifindex = found.ifindex;
    if (const int step = open_lan_sockets(ctx); step >= 0) {
        err = errno;
        close_lan_sockets(ctx);
        ifp->flags |= IFF_LAN_AWAY;
        upnp_osl_report_failure(static_cast<upnp_start_step>(step), ifp->name, ifp->index, err);
        trace_follow(ctx, notices, away ? TRACE_FOLLOW_STILL_GONE : TRACE_FOLLOW_GONE, "its sockets failed", err);
        return;
    }
    ifp->flags &= ~IFF_LAN_AWAY;
    upnp_osl_report_lan_served(ifp->name, ifp->index, ifp->addr);
    trace_follow(ctx, notices, TRACE_FOLLOW_SERVED, found.up ? nullptr : "link down", 0);
    // The registrars learn the new Location from the alive messages (once
    // the link is up); the device stays attached, so the WPS process need
    // not attach it again.
    if (found.up) advertise(ctx);
}

time_t (*upnp_clock)() = system_clock;
int64_t (*upnp_wait_clock)() = upnp_monotonic_ms;

namespace {

// A stop request is never undone: neither a restart asked for after it nor
// the reset at the start of the next run may overwrite it, or the daemon
// would go on running after SIGTERM. Compare-and-swap, since a handler can
// interrupt anything but a single instruction.
void replace_flag(int expected, int desired) {
    (void)__atomic_compare_exchange_n(&upnp_flag, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Readable from the stop on, and for good: every wait watches it, so a stop
// that comes between a look at the flag and the wait still ends the wait.
// Opened once per process, before the first run; -1 until then.
volatile sig_atomic_t stop_event = -1;

void open_stop_event() {
    if (stop_event < 0) stop_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

}  // namespace

void upnp_stop_handler(int) {
    upnp_flag = UPNP_FLAG_STOP;
    const int saved = errno;
    if (stop_event >= 0) {
        const uint64_t one = 1;
        const ssize_t ignored = write(stop_event, &one, sizeof one);
        (void)ignored;
    }
    errno = saved;
}

void upnp_restart_handler(int) { replace_flag(UPNP_FLAG_RUN, UPNP_FLAG_RESTART); }

int upnp_wait(pollfd* fds, int count, int ms) {
    fds[0] = {stop_event, POLLIN, 0};
    for (;;) {
        if (upnp_flag == UPNP_FLAG_STOP) return -1;
        const int n = poll(fds, static_cast<nfds_t>(count), ms < 0 ? 0 : ms);
        if (n < 0) {
            if (errno == EINTR) return upnp_flag == UPNP_FLAG_STOP ? -1 : 0;
            // Say, more descriptors than the process may hold: rather than
            // spin, let the time pass.
            (void)poll(nullptr, 0, ms < 0 ? 0 : ms);
            return 0;
        }
        if (n == 0 || !fds[0].revents) return n;
        if (upnp_flag == UPNP_FLAG_STOP) return -1;
        // Set by a stop that was taken back (a test resetting the flag): no
        // stop now.
        uint64_t count_read;
        const ssize_t ignored = read(stop_event, &count_read, sizeof count_read);
        (void)ignored;
        fds[0].revents = 0;
        if (n > 1) return n - 1;
    }
}

int upnp_mainloop(int count, char** entries) {
    open_stop_event();
    replace_flag(UPNP_FLAG_RESTART, UPNP_FLAG_RUN);
    upnp_config_count = count;
    upnp_config_entries = entries;
    engine_context* ctx = &upnp_context;
    const bool failed = upnp_init(ctx) != 0;  // then the flag is a stop
    for (;;) {
        int flag = upnp_flag;
        if (flag == UPNP_FLAG_STOP || flag == UPNP_FLAG_RESTART) {
            upnp_shutdown(ctx);
            return failed ? flag | UPNP_RESULT_FAILED : flag;
        }
        upnp_dispatch(ctx);
    }
}

void upnp_init_devices(engine_context* ctx) {
    for (device_record** d = upnp_device_table; *d; ++d) {
        if ((*d)->common_init) (void)(*d)->common_init(ctx);
        (void)upnp_device_renew_uuid(ctx, *d);
    }
}

int upnp_init(engine_context* ctx) {
    bool named = false;  // whether the snapshot names any interface
    clear_context(ctx);
    upnp_load_settings(ctx);
    const time_t now = upnp_now();
    ctx->adv_stamp = now;
    ctx->expiry_stamp = now;
    ctx->pass_stamp = now;
    ctx->ssdp_sock = -1;
    ctx->reply_socket = -1;
    ctx->ifwatch_sock = -1;
    accept_starved = false;

    // Every router with this fault serves one and the same UUID; said once per start.
    if (const char* why = upnp_hwaddr_fault())
        upnp_osl_report_setting("lan_hwaddr", why, "the device UUID comes from six zero bytes");
    upnp_init_devices(ctx);

    if (ssdp_init(ctx) != 0) {
        upnp_osl_report_failure(STEP_SSDP_SOCKET, nullptr, 0, errno);
        goto failed;
    }
    for (int index = 0; index < UPNP_MAX_LAN; ++index) {
        lan_interface* ifp = upnp_add_interface(index, &named);
        if (!ifp) continue;
        if (const lan_interface* up = port_clash(ctx, index)) {
            char why[64];
            strbuf w(why);
            w.printf("its loopback ports meet those of LAN %d", up->index);
            upnp_osl_report_skip(ifp->name, index, why, 0);
            free(ifp);
            continue;
        }
        ifp->next = ctx->iflist;
        ctx->iflist = ifp;
        ctx->focus_ifp = ifp;
        if (const int step = open_interface_sockets(ctx); step >= 0) {
            upnp_osl_report_failure(static_cast<upnp_start_step>(step), ifp->name, ifp->index, errno);
            goto failed;
        }
        for (device_record** d = upnp_device_table; *d; ++d)
            if ((*d)->attach_mode == 0) (void)upnp_device_attach(ctx, *d);
    }
    if (!ctx->iflist) {
        if (named)
            upnp_osl_report_failure_text(STEP_INTERFACE_PROBE, nullptr, 0, "no LAN interface came up");
        else
            upnp_osl_report_failure_text(STEP_SETTINGS_SNAPSHOT, nullptr, 0,
                                         "it names no LAN interface (lan_ifname, lan<N>_ifname)");
        goto failed;
    }
    // Not fatal: the LANs are served as they are now, and not followed.
    if (upnp_ifwatch_init(ctx) != 0) {
        char reason[128];
        strbuf r(reason);
        r.printf("%s; address changes of the LANs are not followed", strerror(errno));
        upnp_osl_report_failure_text(STEP_INTERFACE_WATCH, nullptr, 0, reason);
    }

    upnp_osl_say(STDOUT_FILENO, "UPnP daemon is ready to run\n");
    return 0;

failed:
    upnp_osl_say(STDOUT_FILENO, "UPnP init failed\n");
    upnp_flag = UPNP_FLAG_STOP;
    return -1;
}

namespace {

// The dispatch wait's descriptors. Slot 0 is the stop; then the SSDP socket,
// the interface watch, each interface's HTTP and control socket in list
// order, and the held connections. Static, so that the stack below it stays
// small.
pollfd dispatch_fds[3 + 2 * UPNP_MAX_LAN + UPNP_MAX_HELD];

}  // namespace

int upnp_dispatch(engine_context* ctx) {
    pollfd* const fds = dispatch_fds;
    constexpr int ssdp_slot = 1;
    constexpr int watch_slot = 2;
    constexpr int first_lan = 3;
    const bool skip_http = accept_starved;
    accept_starved = false;
    const int wait = reprobe_wait(ctx, expire_held(ctx, UPNP_DISPATCH_WAIT_SEC * 1000));
    fds[ssdp_slot] = {ctx->ssdp_sock, POLLIN, 0};
    fds[watch_slot] = {ctx->ifwatch_sock, POLLIN, 0};
    int n = first_lan;
    for (const lan_interface* ifp = ctx->iflist; ifp; ifp = ifp->next) {
        fds[n++] = {skip_http ? -1 : ifp->http_sock, POLLIN, 0};
        fds[n++] = {ifp->control_sock, POLLIN, 0};
    }
    const int first_held = n;
    for (int k = 0; k < ctx->held_count; ++k) fds[n++] = {ctx->held[k].fd, POLLIN, 0};

    if (upnp_wait(fds, n, wait) > 0) {
        for (int k = 0; k < ctx->held_count; ++k) {
            ctx->held[k].ready = fds[first_held + k].revents != 0;
            ctx->held[k].fresh = false;
        }
        if (fds[ssdp_slot].revents) (void)ssdp_process(ctx, ctx->ssdp_sock);
        int slot = first_lan;
        for (lan_interface* ifp = ctx->iflist; ifp && upnp_flag != UPNP_FLAG_STOP; ifp = ifp->next, slot += 2) {
            ctx->focus_ifp = ifp;
            if (fds[slot].revents) upnp_http_accept(ctx);
            serve_held(ctx);
            if (fds[slot + 1].revents && upnp_flag != UPNP_FLAG_STOP) upnp_request_handler(ctx);
        }
        if (fds[watch_slot].revents && upnp_flag != UPNP_FLAG_STOP) upnp_ifwatch_process(ctx);
    }
    // After every socket of the read set was looked at: a re-probe closes and
    // opens sockets, whose numbers the set must not be asked about again.
    upnp_ifwatch_timeout(ctx);
    upnp_timeout(ctx);
    return 0;
}

void upnp_timeout(engine_context* ctx) {
    const time_t now = upnp_now();
    // Unsigned differences: a clock set backwards makes both due at once. The
    // period minus one is taken in unsigned arithmetic too: 0 gives the
    // largest limit (no periodic alive messages), and INT_MIN does not overflow.
    const uint32_t adv_limit = static_cast<uint32_t>(ctx->adv_time) - 1u;
    const bool adv_due = static_cast<uint32_t>(now - ctx->adv_stamp) >= adv_limit;
    const bool expiry_due =
        static_cast<uint32_t>(now - ctx->expiry_stamp) >= static_cast<uint32_t>(UPNP_EXPIRY_INTERVAL);

    for (lan_interface* ifp = ctx->iflist; ifp; ifp = ifp->next) {
        ctx->focus_ifp = ifp;
        for (device_attachment* att = ifp->attachments; att;) {
            device_attachment* next = att->next;
            ifp->focus = att;
            // A LAN away has no address to advertise from; it does when it is back.
            if (adv_due && !(ifp->flags & IFF_LAN_AWAY)) ssdp_timeout(ctx);
            if (expiry_due) gena_timeout(ctx);
            if (att->device->timeout) (void)att->device->timeout(ctx, now);
            att = next;
        }
    }
    if (adv_due) ctx->adv_stamp = now;
    if (expiry_due) ctx->expiry_stamp = now;
    ctx->pass_stamp = now;
}

void upnp_shutdown(engine_context* ctx) {
    close_all_held(ctx);
    while (lan_interface* ifp = ctx->iflist) {
        ctx->focus_ifp = ifp;
        while (device_attachment* att = ifp->attachments) {
            ifp->focus = att;
            upnp_device_detach(ctx, att->device);
        }
        upnp_http_shutdown(ctx);
        ssdp_del_multi(ctx);
        upnp_request_shutdown(ctx);
        ctx->iflist = ifp->next;
        free(ifp);
    }
    ctx->focus_ifp = nullptr;
    upnp_ifwatch_shutdown(ctx);
    ssdp_shutdown(ctx);
}

// The engine: start from a configuration snapshot, the single-threaded
// dispatch loop over select, the timer pass, and shutdown.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "upnp.h"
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
void clear_context(engine_context* ctx) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* base = reinterpret_cast<unsigned char*>(ctx);
    const size_t size = sizeof *ctx;
    if (page > 0) {
        const auto psize = static_cast<size_t>(page);
        const auto addr = reinterpret_cast<uintptr_t>(base);
        // Offsets of the first and past-the-last whole page inside the record.
        const size_t head = (psize - addr % psize) % psize;
        const size_t tail = (addr + size) % psize;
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

void copy_setting(char* field, const char* value, const char* fallback) {
    const char* text = value ? value : fallback;
    // Fields hold 31 characters and the NUL; longer values are cut.
    size_t n = strnlen(text, UPNP_SERVER_FIELD - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

int number_setting(const char* name, int fallback) {
    const char* value = upnp_get_config(name);
    return value ? upnp_atoi(value) : fallback;
}

}  // namespace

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

// Says why an interface is left out: once per engine start, as each index
// is tried once.
int upnp_probe_interface(lan_interface* ifp) {
    unsigned char hw[6];
    if (upnp_osl_ifaddr(ifp->name, &ifp->addr) != 0 || upnp_osl_netmask(ifp->name, &ifp->netmask) != 0 ||
        upnp_osl_hwaddr(ifp->name, hw) != 0) {
        upnp_osl_report_skip(ifp->name, ifp->index, "interface probe failed", errno);
        return -1;
    }
    static constexpr unsigned char zero[6] = {};
    if (memcmp(hw, zero, sizeof hw) == 0) {
        upnp_osl_report_skip(ifp->name, ifp->index, "its MAC address is all zero", 0);
        return -1;
    }
    return 0;
}

// The record of LAN index when its interface can be served; not yet linked.
// named: set when the snapshot names an interface for the index.
lan_interface* upnp_add_interface(int index, bool* named) {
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
const lan_interface* port_clash(const engine_context* ctx, int index) {
    for (const lan_interface* up = ctx->iflist; up; up = up->next)
        if (ports_meet(index, up->index)) return up;
    return nullptr;
}

// The sockets of the current interface, in the order of bring-up: the step
// that failed (errno tells why), or -1.
int open_interface_sockets(engine_context* ctx) {
    if (upnp_http_init(ctx) != 0) return STEP_HTTP_SOCKET;
    if (ssdp_add_multi(ctx) == -1) return STEP_MULTICAST_JOIN;
    if (upnp_request_init(ctx) != 0) return STEP_CONTROL_SOCKET;
    return -1;
}

void upnp_http_accept(engine_context* ctx) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int s = accept(ctx->focus_ifp->http_sock, reinterpret_cast<sockaddr*>(&sa), &len);
    if (s < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) accept_starved = true;
        return;
    }
    ctx->peer_addr = sa;
    ctx->reply_peer = &ctx->peer_addr;
    upnp_http_process(ctx, s);
}

// The bit of fd in a set, whose bound the callers check: FD_SET and
// FD_ISSET check it again under _FORTIFY_SOURCE, with a call per socket and
// pass of the loop.
constexpr size_t FD_WORD_BITS = 8 * sizeof(fd_set{}.fds_bits[0]);
auto& fd_word(fd_set* set, int fd) { return set->fds_bits[static_cast<size_t>(fd) / FD_WORD_BITS]; }
auto fd_bit(int fd) { return static_cast<decltype(fd_set{}.fds_bits[0])>(1UL << (static_cast<size_t>(fd) % FD_WORD_BITS)); }

void add_fd(int fd, fd_set* set, int* maxfd) {
    if (fd < 0 || fd >= FD_SETSIZE) return;
    fd_word(set, fd) |= fd_bit(fd);
    if (fd > *maxfd) *maxfd = fd;
}

bool ready(int fd, fd_set* set) { return fd >= 0 && fd < FD_SETSIZE && (fd_word(set, fd) & fd_bit(fd)) != 0; }

}  // namespace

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

}  // namespace

void upnp_stop_handler(int) { upnp_flag = UPNP_FLAG_STOP; }
void upnp_restart_handler(int) { replace_flag(UPNP_FLAG_RUN, UPNP_FLAG_RESTART); }

int upnp_mainloop(int count, char** entries) {
    replace_flag(UPNP_FLAG_RESTART, UPNP_FLAG_RUN);
    upnp_config_count = count;
    upnp_config_entries = entries;
    engine_context* ctx = &upnp_context;
    (void)upnp_init(ctx);
    for (;;) {
        int flag = upnp_flag;
        if (flag == UPNP_FLAG_STOP || flag == UPNP_FLAG_RESTART) {
            upnp_shutdown(ctx);
            return flag;
        }
        upnp_dispatch(ctx);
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
    accept_starved = false;

    for (device_record** d = upnp_device_table; *d; ++d) {
        if ((*d)->common_init) (void)(*d)->common_init(ctx);
        (void)upnp_device_renew_uuid(ctx, *d);
    }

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

    puts("UPnP daemon is ready to run");
    return 0;

failed:
    puts("UPnP init failed");
    upnp_flag = UPNP_FLAG_STOP;
    return -1;
}

int upnp_dispatch(engine_context* ctx) {
    fd_set fds;
    FD_ZERO(&fds);
    int maxfd = -1;
    const bool skip_http = accept_starved;
    accept_starved = false;
    add_fd(ctx->ssdp_sock, &fds, &maxfd);
    for (lan_interface* ifp = ctx->iflist; ifp; ifp = ifp->next) {
        if (!skip_http) add_fd(ifp->http_sock, &fds, &maxfd);
        add_fd(ifp->control_sock, &fds, &maxfd);
    }

    timeval tv{UPNP_DISPATCH_WAIT_SEC, 0};
    int n = select(maxfd + 1, &fds, nullptr, nullptr, &tv);
    if (n > 0) {
        if (ready(ctx->ssdp_sock, &fds)) (void)ssdp_process(ctx, ctx->ssdp_sock);
        for (lan_interface* ifp = ctx->iflist; ifp; ifp = ifp->next) {
            ctx->focus_ifp = ifp;
            if (!skip_http && ready(ifp->http_sock, &fds)) upnp_http_accept(ctx);
            if (ready(ifp->control_sock, &fds)) upnp_request_handler(ctx);
        }
    }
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
    const bool expiry_due = static_cast<uint32_t>(now - ctx->expiry_stamp) >= static_cast<uint32_t>(UPNP_EXPIRY_INTERVAL);

    for (lan_interface* ifp = ctx->iflist; ifp; ifp = ifp->next) {
        ctx->focus_ifp = ifp;
        for (device_attachment* att = ifp->attachments; att;) {
            device_attachment* next = att->next;
            ifp->focus = att;
            if (adv_due) ssdp_timeout(ctx);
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
    ssdp_shutdown(ctx);
}

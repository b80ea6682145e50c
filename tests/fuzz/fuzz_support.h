// Set-up shared by the fuzz targets: a process of its own (private network,
// private NVRAM store), an engine clock that never stalls, the engine context
// as engine start leaves it, a fake LAN interface, and one HTTP connection
// over a socketpair. Each target takes the pieces it needs before its first
// input; a failed set-up step ends the process like a finding does.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upnp.h"

namespace fuzz {

// A broken invariant: named on stderr with the target, then the abort that
// libFuzzer reports with the input that caused it.
[[noreturn]] inline void fail(const char* what) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    abort();
}

inline void check(bool ok, const char* what = "check failed") {
    if (!ok) fail(what);
}

// A network namespace of the process's own, loopback up: nothing an input
// makes the engine send (callbacks, relay datagrams, advertisements) leaves
// it, and the fixed control and relay ports are the target's alone. Without
// the privilege the target stops, unless ZAVUPNP_FUZZ_HOST_NET is set.
inline void private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        if (getenv("ZAVUPNP_FUZZ_HOST_NET")) return;
        fprintf(stderr, "%s: unshare(CLONE_NEWNET): %s (needs root; ZAVUPNP_FUZZ_HOST_NET=1 to run anyway)\n",
                program_invocation_short_name, strerror(errno));
        exit(1);
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    memcpy(ifr.ifr_name, "lo", 3);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("loopback flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("loopback up");
    close(s);
}

// Inputs of odd size run with the trace on, written to /dev/null, the others
// with it off: both paths see the inputs, and an input reproduces alone.
inline void trace_by_size(size_t size) {
    static const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    check(null_fd >= 0, "/dev/null");
    if (size % 2)
        upnp_trace_to_fd(null_fd);
    else
        upnp_trace_init(nullptr);
}

inline char nvram_dir[64];

// The store and what it keeps beside it (lock, temporary file).
inline void remove_nvram() {
    if (DIR* d = opendir(nvram_dir)) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            char path[sizeof nvram_dir + 256];
            snprintf(path, sizeof path, "%s/%s", nvram_dir, e->d_name);
            unlink(path);
        }
        closedir(d);
    }
    rmdir(nvram_dir);
}

// A private NVRAM store, /dev/shm/zavupnp-fuzz-<target>.XXXXXX/nvram, gone at
// exit. Subscriptions and attachments write the subscriber count: on tmpfs
// its fsync costs nothing, so a busy disk cannot stall the fuzzer.
inline void private_nvram() {
    const char* name = program_invocation_short_name;
    if (strncmp(name, "fuzz_", 5) == 0) name += 5;
    snprintf(nvram_dir, sizeof nvram_dir, "/dev/shm/zavupnp-fuzz-%.24s.XXXXXX", name);
    if (!mkdtemp(nvram_dir)) fail("mkdtemp");
    char file[sizeof nvram_dir + 8];
    snprintf(file, sizeof file, "%s/nvram", nvram_dir);
    setenv("NVRAM_FILE", file, 1);
    atexit(remove_nvram);
}

// What every target that runs the engine's network paths starts with. The
// daemon ignores SIGPIPE too: a peer that went away must not end it.
inline void private_process() {
    signal(SIGPIPE, SIG_IGN);
    private_network();
    private_nvram();
}

// Every reading is ten seconds later: waits on the engine clock end at once
// instead of stalling the fuzzer.
inline time_t fast_clock() {
    static time_t now = 1700000000;
    return now += 10;
}

// The same for the monotonic clock of the relay's deadline.
inline int64_t fast_wait_clock() {
    static int64_t now = 1000000;
    return now += 10000;
}

inline void use_fast_clock() {
    upnp_clock = fast_clock;
    upnp_wait_clock = fast_wait_clock;
}

// The context as engine start leaves it before it opens anything: zeroed,
// the settings of the empty configuration (the defaults), no socket.
inline void reset_context(engine_context& ctx) {
    memset(&ctx, 0, sizeof ctx);
    upnp_load_settings(&ctx);
    ctx.ssdp_sock = -1;
    ctx.reply_socket = -1;
    ctx.ifwatch_sock = -1;
}

// What engine start does for the device table: the common initialisers,
// then the UUIDs renewed (this changes the UUIDs the tables were built with).
inline void init_devices(engine_context& ctx) {
    for (device_record** d = upnp_device_table; *d; ++d) {
        if ((*d)->common_init) (void)(*d)->common_init(&ctx);
        (void)upnp_device_renew_uuid(&ctx, *d);
    }
}

// A LAN interface record of the target's own, the context's only and
// current one; nothing of it reaches the kernel. A null netmask stays 0.
inline void fake_lan(engine_context& ctx, lan_interface& lan, const char* name, int index, const char* addr,
                     const char* netmask) {
    memset(&lan, 0, sizeof lan);
    snprintf(lan.name, sizeof lan.name, "%s", name);
    lan.index = index;
    lan.ifindex = static_cast<int>(if_nametoindex(name));  // 0 for a name the kernel does not know
    lan.http_sock = -1;
    lan.control_sock = -1;
    if (inet_pton(AF_INET, addr, &lan.addr) != 1) fail("interface address");
    if (netmask && inet_pton(AF_INET, netmask, &lan.netmask) != 1) fail("interface netmask");
    ctx.iflist = &lan;
    ctx.focus_ifp = &lan;
}

// A device attached without its open callback (no relay channel, no
// advertisement), first in the list and current, as attachment leaves it.
inline void attach_by_hand(lan_interface& lan, device_attachment& att, device_record* device) {
    att = device_attachment{lan.attachments, &lan, device, nullptr};
    lan.attachments = &att;
    lan.focus = &att;
}

inline sockaddr_in peer_at(const char* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) fail("peer address");
    return sa;
}

struct served {
    size_t sent;       // request bytes queued: less than asked only past what the socket holds
    size_t reply_len;  // the whole reply, also the part that did not fit
};

// One HTTP connection from `peer` on `lan`: the request is queued before the
// engine reads and the sending side shut, so every receive returns at once
// (data, then end of stream). upnp_http_process serves it and closes its
// end; the reply is read to the end, its first `room` bytes into `reply`.
inline served serve_http(engine_context& ctx, lan_interface& lan, const sockaddr_in& peer, const void* request,
                         size_t size, char* reply = nullptr, size_t room = 0) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    served r{0, 0};
    while (r.sent < size) {
        ssize_t n = send(sv[1], static_cast<const char*>(request) + r.sent, size - r.sent, 0);
        if (n <= 0) break;
        r.sent += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);

    ctx.focus_ifp = &lan;
    ctx.peer_addr = peer;
    ctx.reply_peer = &ctx.peer_addr;
    upnp_http_process(&ctx, sv[0]);  // closes sv[0]

    // The reply is complete in the socket: the engine's end is closed.
    fcntl(sv[1], F_SETFL, 0);
    char buf[4096];
    for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, 0)) > 0;) {
        const size_t got = static_cast<size_t>(n);
        if (r.reply_len < room) memcpy(reply + r.reply_len, buf, got < room - r.reply_len ? got : room - r.reply_len);
        r.reply_len += got;
    }
    close(sv[1]);
    return r;
}

}  // namespace fuzz

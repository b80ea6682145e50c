// One HTTP connection from untrusted bytes: the input is what a LAN host
// writes into its connection before it shuts its sending side; the real step
// engine (upnp_http_process) reads it from a socketpair, dispatches it and
// answers, with WFADevice attached to a fake interface.
//
// The process moves into a network namespace of its own first, so nothing a
// request makes the engine do (connect to a callback address, relay to the
// WPS process, advertise) can reach any network but a private loopback.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "WFADevice.h"
#include "upnp.h"

namespace {

engine_context& ctx = upnp_context;
lan_interface lan;
// Subscriptions write the NVRAM count: keep the store on tmpfs so an fsync
// never stalls the fuzzer.
char nvram_dir[] = "/dev/shm/zavupnp-fuzz-http.XXXXXX";
char nvram_file[sizeof nvram_dir + 8];

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_http: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

void private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        if (getenv("ZAVUPNP_FUZZ_HOST_NET")) return;
        fprintf(stderr, "fuzz_http: unshare(CLONE_NEWNET): %s (needs root; ZAVUPNP_FUZZ_HOST_NET=1 to run anyway)\n",
                strerror(errno));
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

// The store and whatever the store keeps beside it (its lock).
void remove_nvram() {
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

// Every call is ten seconds later: waits on the engine clock (the relay's
// wait for the WPS process) end at once instead of stalling the fuzzer.
time_t fast_clock() {
    static time_t now = 1700000000;
    return now += 10;
}

void setup() {
    signal(SIGPIPE, SIG_IGN);
    private_network();
    if (!mkdtemp(nvram_dir)) fail("mkdtemp");
    snprintf(nvram_file, sizeof nvram_file, "%s/nvram", nvram_dir);
    setenv("NVRAM_FILE", nvram_file, 1);
    atexit(remove_nvram);
    upnp_clock = fast_clock;

    memset(&ctx, 0, sizeof ctx);
    ctx.http_port = UPNP_DEFAULT_PORT;
    ctx.adv_time = UPNP_DEFAULT_AD_TIME;
    ctx.sub_timeout = UPNP_DEFAULT_SUB_TIMEOUT;
    snprintf(ctx.server_name, sizeof ctx.server_name, "%s", UPNP_DEFAULT_OS_NAME);
    snprintf(ctx.server_version, sizeof ctx.server_version, "%s", UPNP_DEFAULT_OS_VERSION);
    ctx.ssdp_sock = -1;
    ctx.reply_socket = -1;
    for (device_record** d = upnp_device_table; *d; ++d) {
        if ((*d)->common_init) (void)(*d)->common_init(&ctx);
        (void)upnp_device_renew_uuid(&ctx, *d);
    }

    memcpy(lan.name, "lan0", 5);
    lan.index = 0;
    lan.http_sock = -1;
    lan.control_sock = -1;
    inet_pton(AF_INET, "192.168.1.1", &lan.addr);
    inet_pton(AF_INET, "255.255.255.0", &lan.netmask);
    ctx.iflist = &lan;
    ctx.focus_ifp = &lan;
    if (upnp_device_attach(&ctx, &WFADevice) != 0) fail("attach WFADevice");
}

bool inside_msg(const char* p) { return p >= ctx.msg && p <= ctx.msg + UPNP_MSG_SIZE; }

// What the reader promises about request_state whatever it was sent. The
// fields lie inside one record, so an overrun of msg would not be seen by
// the address sanitizer; these checks see its effects.
void check_request_state() {
    check(ctx.msg_len >= 0 && ctx.msg_len <= UPNP_MSG_SIZE, "msg_len");
    check(ctx.line_count >= 0 && ctx.line_count <= UPNP_MAX_LINES, "line_count");
    check(ctx.scan_pos >= 0 && ctx.scan_pos <= ctx.msg_len, "scan_pos");
    for (int i = 0; i < ctx.line_count; ++i) check(inside_msg(ctx.lines[i]), "line pointer");
    for (const char* f : {ctx.content_length, ctx.soapaction, ctx.sid, ctx.callback, ctx.timeout, ctx.nt,
                          ctx.host, ctx.man, ctx.st, ctx.mx, ctx.uri})
        check(!f || inside_msg(f), "field pointer");
    if (ctx.body) {
        check(inside_msg(ctx.body), "body");
        check(ctx.body_len >= 0 && ctx.body + ctx.body_len <= ctx.msg + UPNP_MSG_SIZE, "body_len");
    }
    check(ctx.focus_ifp == &lan && lan.attachments && lan.attachments->device == &WFADevice &&
              !lan.attachments->next,
          "attachment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
    // The whole input is queued before the engine reads and the writing side
    // is shut, so every receive returns at once: data, then end of stream.
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, 0);
        if (n <= 0) break;  // more than the socket holds: the rest is never sent
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);

    ctx.focus_ifp = &lan;
    ctx.peer_addr = sockaddr_in{};
    ctx.peer_addr.sin_family = AF_INET;
    ctx.peer_addr.sin_port = htons(49152);
    inet_pton(AF_INET, "127.0.0.1", &ctx.peer_addr.sin_addr);
    ctx.reply_peer = &ctx.peer_addr;
    upnp_http_process(&ctx, sv[0]);  // closes sv[0]
    check_request_state();

    // The reply is complete in the socket: the engine's end is closed.
    fcntl(sv[1], F_SETFL, 0);
    char buf[4096];
    while (recv(sv[1], buf, sizeof buf, 0) > 0) {
    }
    close(sv[1]);
    return 0;
}

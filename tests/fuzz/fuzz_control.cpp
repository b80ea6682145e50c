// One local control datagram from untrusted bytes: the input is sent over
// loopback UDP to the control socket of a fake interface and read and carried
// out by the real handler (upnp_request_handler), so attach, detach and
// notify run against the engine's real attachment list from input to input.
//
// The process moves into a network namespace of its own first: the control
// and relay ports it binds are its own, and nothing it sends leaves.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <net/if.h>
#include <poll.h>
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
int sender = -1;
sockaddr_in control_addr;
// Each attach and detach writes the NVRAM count: keep the store on tmpfs so
// an fsync never stalls the fuzzer.
char nvram_dir[] = "/dev/shm/zavupnp-fuzz-control.XXXXXX";
char nvram_file[sizeof nvram_dir + 8];

constexpr size_t MAX_DATAGRAM = 65507;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_control: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

void private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        if (getenv("ZAVUPNP_FUZZ_HOST_NET")) return;
        fprintf(stderr,
                "fuzz_control: unshare(CLONE_NEWNET): %s (needs root; ZAVUPNP_FUZZ_HOST_NET=1 to run anyway)\n",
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

// Every call is ten seconds later, so no wait on the engine clock stalls.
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
    if (upnp_request_init(&ctx) != 0) fail("control socket");

    sender = socket(AF_INET, SOCK_DGRAM, 0);
    if (sender < 0) fail("sender socket");
    control_addr.sin_family = AF_INET;
    control_addr.sin_port = htons(UPNP_CONTROL_PORT_BASE);
    control_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1 && (p.revents & POLLIN);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;

    if (size > MAX_DATAGRAM) size = MAX_DATAGRAM;
    if (sendto(sender, data, size, 0, reinterpret_cast<const sockaddr*>(&control_addr), sizeof control_addr) !=
        static_cast<ssize_t>(size))
        return 0;
    // Only a datagram that has arrived is read: the receive blocks.
    if (!readable(lan.control_sock)) return 0;
    ctx.focus_ifp = &lan;
    upnp_request_handler(&ctx);

    check(ctx.msg_len >= 0 && ctx.msg_len <= UPNP_MSG_SIZE, "msg_len");
    check(ctx.focus_ifp == &lan, "focus");
    int attached = 0;
    for (device_attachment* a = lan.attachments; a; a = a->next) {
        check(a->device == &WFADevice && a->ifp == &lan && a->devdata, "attachment");
        ++attached;
    }
    check(attached <= 1, "attached twice");
    return 0;
}

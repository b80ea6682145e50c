// The subscription path from untrusted bytes: SUBSCRIBE and UNSUBSCRIBE
// requests (headers, CALLBACK, TIMEOUT, SID) through the real connection
// handling on a socketpair, with WFADevice attached to a fake interface, and
// the local notify command that posts values to the subscribers made so far.
//
// An input is up to MAX_PIECES pieces separated by SEPARATOR. A piece that
// starts with "notify " is carried out as a command from the control socket;
// any other piece is one HTTP connection. "$SID$" inside a piece stands for
// the SID of the newest subscriber, so renewals and UNSUBSCRIBE can name a
// live subscription. Every input starts from an empty chain.
//
// Event delivery must never stall the fuzzer. The process moves into a
// network namespace of its own, where loopback is the only interface and
// nothing listens but the target's own event sink on 127.0.0.1:8080, which
// answers every NOTIFY at once. The fake interface is 127.0.0.1/8, so a
// callback passes the subnet test only on loopback: at the sink, it is
// answered; on any other port or address, the connection is refused at once.
#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "WFADevice.h"
#include "upnp.h"

namespace {

constexpr char SEPARATOR[] = "\n--next--\n";
constexpr char SID_TOKEN[] = "$SID$";
constexpr int MAX_PIECES = 8;
constexpr uint16_t SINK_PORT = 8080;

engine_context& ctx = upnp_context;
lan_interface lan;
device_attachment attachment;
service_record* const service = &WFADevice_service[0];
// Every subscription writes the NVRAM count: the store lives on tmpfs, where
// its fsync costs nothing, so a busy disk cannot stall the fuzzer.
char nvram_dir[] = "/dev/shm/zavupnp-fuzz-gena.XXXXXX";
char nvram_file[sizeof nvram_dir + 8];

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_gena: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

void private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        if (getenv("ZAVUPNP_FUZZ_HOST_NET")) return;
        fprintf(stderr, "fuzz_gena: unshare(CLONE_NEWNET): %s (needs root; ZAVUPNP_FUZZ_HOST_NET=1 to run anyway)\n",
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

// Answers every connection on the sink port after its first bytes.
void event_sink() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(SINK_PORT);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 64) != 0) fail("event sink");
    std::thread([l] {
        static constexpr char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        char buf[4096];
        for (;;) {
            int c = accept(l, nullptr, nullptr);
            if (c < 0) continue;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) (void)recv(c, buf, sizeof buf, 0);
            (void)send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
            close(c);
        }
    }).detach();
}

void setup() {
    signal(SIGPIPE, SIG_IGN);
    private_network();
    if (!mkdtemp(nvram_dir)) fail("mkdtemp");
    snprintf(nvram_file, sizeof nvram_file, "%s/nvram", nvram_dir);
    setenv("NVRAM_FILE", nvram_file, 1);
    atexit(remove_nvram);
    event_sink();

    memset(&ctx, 0, sizeof ctx);
    ctx.sub_timeout = UPNP_DEFAULT_SUB_TIMEOUT;
    snprintf(ctx.server_name, sizeof ctx.server_name, "%s", UPNP_DEFAULT_OS_NAME);
    snprintf(ctx.server_version, sizeof ctx.server_version, "%s", UPNP_DEFAULT_OS_VERSION);
    ctx.ssdp_sock = -1;
    ctx.reply_socket = -1;
    (void)WFADevice_common_init(&ctx);

    memcpy(lan.name, "lan0", 5);
    lan.http_sock = -1;
    lan.control_sock = -1;
    inet_pton(AF_INET, "127.0.0.1", &lan.addr);
    inet_pton(AF_INET, "255.0.0.0", &lan.netmask);
    // Attached by hand: the relay channel and the advertisements play no
    // part here.
    attachment.ifp = &lan;
    attachment.device = &WFADevice;
    lan.attachments = &attachment;
    lan.focus = &attachment;
    ctx.iflist = &lan;
    ctx.focus_ifp = &lan;
    (void)gena_init(&ctx);
}

// What must hold after every piece, whatever it was.
void check_state() {
    check(ctx.focus_ifp == &lan && lan.focus == &attachment, "focus");
    subscriber_chain* chain = get_subscriber_chain(&ctx, service);
    check(chain != nullptr, "chain");
    int n = 0;
    const subscriber* prev = nullptr;
    for (const subscriber* s = chain->subscribers; s; s = s->next) {
        check(s->prev == prev, "links");
        check(memchr(s->sid, '\0', sizeof s->sid) != nullptr && strncmp(s->sid, "uuid:", 5) == 0, "SID");
        check(s->path == reinterpret_cast<const char*>(s + 1) && s->path[0] == '/', "path");
        check((s->addr.s_addr & lan.netmask.s_addr) == (lan.addr.s_addr & lan.netmask.s_addr), "callback subnet");
        check(s->port != 0, "port");
        check(s->seq >= 1, "initial event counted");
        prev = s;
        ++n;
    }
    check(n <= UPNP_MAX_SUBSCRIBERS, "subscriber limit");
    for (state_var_record* v = service->event_vars; v; v = v->event_next) {
        event_value* ev = get_evalue(&ctx, v);
        check(ev != nullptr && ev->changed == 0, "event value");
        check(ev->value.len >= 0 && ev->value.len <= UPNP_VALUE_SIZE, "event value length");
    }
    check(service->changed == 0, "changed flag");
}

std::string with_sid(std::string piece) {
    subscriber_chain* chain = get_subscriber_chain(&ctx, service);
    const char* sid = chain && chain->subscribers ? chain->subscribers->sid : "uuid:none";
    for (size_t at; (at = piece.find(SID_TOKEN)) != std::string::npos;) piece.replace(at, sizeof SID_TOKEN - 1, sid);
    return piece;
}

void run_command(const std::string& piece) {
    const size_t n = piece.size() < static_cast<size_t>(UPNP_MSG_SIZE) ? piece.size() : UPNP_MSG_SIZE;
    memcpy(ctx.msg, piece.data(), n);
    ctx.msg[n] = '\0';
    ctx.msg_len = static_cast<int>(n);
    do_notify(&ctx);
}

void run_connection(const std::string& piece) {
    int sv[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair");
    check(write(sv[1], piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()), "request write");
    shutdown(sv[1], SHUT_WR);

    ctx.peer_addr = sockaddr_in{};
    ctx.peer_addr.sin_family = AF_INET;
    ctx.peer_addr.sin_port = htons(49152);
    ctx.peer_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ctx.reply_peer = &ctx.peer_addr;
    ctx.focus_ifp = &lan;
    upnp_http_process(&ctx, sv[0]);  // closes its end

    char reply[UPNP_OUT_SIZE + 1];
    size_t total = 0;
    for (ssize_t r; (r = read(sv[1], reply, sizeof reply)) > 0;) total += static_cast<size_t>(r);
    close(sv[1]);
    // One reply of at most the output buffer's text.
    if (piece.rfind("SUBSCRIBE ", 0) == 0 || piece.rfind("UNSUBSCRIBE ", 0) == 0)
        check(total < static_cast<size_t>(UPNP_OUT_SIZE), "reply size");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lan.focus = &attachment;
    (void)gena_shutdown(&ctx);
    (void)gena_init(&ctx);

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int i = 0; i < MAX_PIECES && start <= input.size(); ++i) {
        size_t end = input.find(SEPARATOR, start);
        if (end == std::string::npos) end = input.size();
        const std::string piece = with_sid(input.substr(start, end - start));
        if (piece.rfind("notify ", 0) == 0)
            run_command(piece);
        else
            run_connection(piece);
        check_state();
        start = end + sizeof SEPARATOR - 1;
    }
    // An expiry pass: subscriptions with a timeout in the past go.
    ctx.pass_stamp = upnp_now();
    gena_timeout(&ctx);
    check_state();
    return 0;
}

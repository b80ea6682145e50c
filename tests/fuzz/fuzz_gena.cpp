// The subscription path from untrusted bytes: SUBSCRIBE and UNSUBSCRIBE
// requests (headers, CALLBACK, TIMEOUT, SID) through the real connection
// handling on a socketpair, with WFADevice attached to a fake interface, and
// the local notify command that posts values to the subscribers made so far.
//
// An input is up to MAX_PIECES pieces separated by SEPARATOR. A piece that
// starts with "notify " is carried out as a command from the control socket;
// any other piece is one HTTP connection, from 127.0.0.1 unless the piece
// starts with "from N\n" (then from 127.0.0.N, N of 1 to 254; the line is
// not sent), so that several requesters share the chain. "$SID$" inside a
// piece stands for the SID of the newest subscriber, so renewals and
// UNSUBSCRIBE can name a live subscription. Every input starts from an
// empty chain.
//
// Event delivery must never stall the fuzzer. The process moves into a
// network namespace of its own, where loopback is the only interface and
// nothing listens but the target's own event sink on port 8080 of every
// loopback address, which answers every NOTIFY at once. The fake interface
// is 127.0.0.1/8 and a callback must name the requester: at the sink it is
// answered; on any other port the connection is refused at once, and two
// refusals in a row drop the subscription.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "WFADevice.h"
#include "fuzz_support.h"
#include "upnp.h"

namespace {

using fuzz::check;
using fuzz::fail;

constexpr char SEPARATOR[] = "\n--next--\n";
constexpr char SID_TOKEN[] = "$SID$";
constexpr char FROM_PREFIX[] = "from ";
constexpr int MAX_PIECES = 24;  // room to fill the chain's 16 from several requesters and pass it
constexpr uint16_t SINK_PORT = 8080;

engine_context& ctx = upnp_context;
lan_interface lan;
device_attachment attachment;
service_record* const service = &WFADevice_service[0];
const sockaddr_in default_peer = test_support::peer_at("127.0.0.1", 49152);

// Answers every connection on the sink port after its first bytes.
void event_sink() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(SINK_PORT);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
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

// The engine keeps its real clock here: expiry reads it, and a clock that
// ran on at every reading would age the subscriptions by the call.
void setup() {
    fuzz::private_process();  // every subscription writes the NVRAM count
    event_sink();
    test_support::reset_context(ctx);
    upnp_init_devices(&ctx);
    lan = test_support::fake_interface(0, "127.0.0.1", "255.0.0.0", "lan0");
    test_support::serve_on(ctx, lan);
    // Attached by hand: the relay channel and the advertisements play no
    // part here.
    test_support::attach_by_hand(lan, attachment, &WFADevice);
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
        check(s->unreached >= 0 && s->unreached < UPNP_MAX_UNREACHED, "unreachable subscriber kept");
        // The path goes into every NOTIFY request line.
        for (const char* c = s->path; *c; ++c)
            check(static_cast<unsigned char>(*c) > 0x20 && *c != 0x7f, "blank or control byte in the path");
        int same_host = 0;
        for (const subscriber* o = chain->subscribers; o; o = o->next) same_host += o->addr.s_addr == s->addr.s_addr;
        check(same_host <= UPNP_MAX_SUBSCRIBERS_PER_HOST, "subscriptions of one host");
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

// The requester of a piece, and the piece without its "from" line.
sockaddr_in requester(std::string& piece) {
    sockaddr_in peer = default_peer;
    if (piece.rfind(FROM_PREFIX, 0) != 0) return peer;
    const size_t lf = piece.find('\n');
    const int n = atoi(piece.c_str() + sizeof FROM_PREFIX - 1);
    if (lf == std::string::npos || n < 1 || n > 254) return peer;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(n));
    piece.erase(0, lf + 1);
    return peer;
}

void run_connection(std::string piece) {
    const sockaddr_in peer = requester(piece);
    std::set<std::string> before;
    for (const subscriber* s = get_subscriber_chain(&ctx, service)->subscribers; s; s = s->next) before.insert(s->sid);
    ctx.focus_ifp = &lan;
    ctx.peer_addr = peer;
    const test_support::http_exchange r = test_support::serve_http(ctx, piece.data(), piece.size());
    check(r.sent == piece.size(), "request write");
    // One reply of at most the output buffer's text.
    if (piece.rfind("SUBSCRIBE ", 0) == 0 || piece.rfind("UNSUBSCRIBE ", 0) == 0)
        check(r.reply.size() < static_cast<size_t>(UPNP_OUT_SIZE), "reply size");
    // A subscription made now names its requester as its callback host.
    for (const subscriber* s = get_subscriber_chain(&ctx, service)->subscribers; s; s = s->next)
        if (!before.count(s->sid)) check(s->addr.s_addr == peer.sin_addr.s_addr, "callback of another host");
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

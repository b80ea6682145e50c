// SPDX-License-Identifier: BSD-2-Clause
// Load client of the soak run. Several registrars per LAN of a namespace lab
// run a weighted mix of every request the daemon serves (both documents, all
// fourteen actions by POST and M-POST, state-variable queries, SUBSCRIBE /
// renewal / UNSUBSCRIBE, M-SEARCH, the error replies of each), while an
// event receiver per LAN answers every NOTIFY, and the local control socket
// in the router namespace gets notify posts and detach/attach cycles.
//
// Every answer is checked against the wire format, byte for byte where the
// text is fixed. Events are checked per subscription: the first carries SEQ 0
// and the full property set, the rest follow without a gap, and none comes
// after the UNSUBSCRIBE. Written from the wire formats; nothing here is taken
// from the daemon.
//
// The run is cut into segments. After each one the workers have closed their
// subscriptions and stopped, the daemon has been given two requests per LAN
// (so everything queued before them is done) and the posted WLANEvent values
// are read back; the client then prints a "checkpoint" line and waits for a
// line on standard input, so the caller can sample the idle daemon.
//
//   soak_client --router-ns PATH --client-ns PATH --lan INDEX,ROUTER_IP,CLIENT_IP...
//               --uuid UUID --device-info-hex HEX [--count N] [--workers N]
//               [--segments N] [--timeout SEC] [--max-seconds SEC] [--max-errors N] [--seed N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Runs a timed mix of checked HTTP, SOAP, eventing and search traffic against the daemon and exits
// non-zero if an answer differed from the expected text. main() opens one control socket and one
// event receiver per LAN, then for each segment sets a shared request budget and starts worker
// threads that draw operations until it is used up. A request goes through http() into a Reply,
// which the caller compares with text built here, and mismatches go to error() without stopping
// the thread. Workers and receivers meet in Receiver::subs: subscribe() adds a record, event()
// updates it, finish() checks and removes it. The LAN lock keeps ordinary operations apart from
// cycle(), and epoch tells a worker that its subscription was lost.
constexpr int HTTP_PORT = 1780;
constexpr int CONTROL_PORT_BASE = 40100;
constexpr char SERVICE[] = "urn:schemas-wifialliance-org:service:WFAWLANConfig";
constexpr char DEVICE_TYPE[] = "urn:schemas-wifialliance-org:device:WFADevice";
constexpr char CONTROL_URL[] = "/control?WFAWLANConfig";
constexpr char EVENT_URL[] = "/event?WFAWLANConfig";
constexpr char SERVER[] = "POSIX, UPnP/1.0 UPnP Stack/estimation 1.00";
// This differs from SERVER in the missing comma after POSIX. Replies are compared byte for byte,
// so the two texts must stay separate: this one is for M-SEARCH answers, the other for SOAP and
// SUBSCRIBE replies.
constexpr char SEARCH_SERVER[] = "POSIX UPnP/1.0 UPnP Stack/estimation 1.00";
constexpr char SAMPLE_B64[] = "U2FtcGxlIEJpbmFyeQ==";  // "Sample Binary"
constexpr char ENVELOPE_START[] =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
constexpr char PROPSET_START[] = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\r\n";
constexpr char PROPSET_END[] = "</e:propertyset>\r\n\r\n";
constexpr size_t SERVICE_DOC_LENGTH = 6078;
const std::string SERVICE_V1 = std::string(SERVICE) + ":1";
// Binary WLANEvent and PutMessage payloads: their base64 text stays within
// the 1023 characters a received or posted text may have.
constexpr size_t MAX_PAYLOAD = 760;

// --------------------------------------------------------------------------
// Options

struct Options {
    std::string router_ns, client_ns, uuid, device_info;  // device_info: raw bytes
    struct LanSpec {
        int index;
        std::string router_ip, client_ip;
    };
    std::vector<LanSpec> lans;
    // The total for the whole run, shared by all LANs and workers, and it includes the requests
    // made at the checkpoints.
    long long count = 1000000;
    int workers = 4;  // per LAN
    int segments = 10;
    double timeout = 20.0;  // per request, and per awaited event
    double max_seconds = 3600.0;
    long long max_errors = 50;  // the run fails on the first; past these it stops
    unsigned seed = 1;
};
Options opt;

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "soak_client: %s\n", what.c_str());
    exit(2);
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Options come strictly in pairs of name and value, so a last argument without a value ends the
// program. --lan may be repeated and appends one LAN each time; --device-info-hex appends bytes,
// two hex digits to a byte.
void parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) die("missing value after " + std::string(argv[i]));
        std::string v = argv[++i];
        if (a == "--router-ns")
            opt.router_ns = v;
        else if (a == "--client-ns")
            opt.client_ns = v;
        else if (a == "--uuid")
            opt.uuid = v;
        else if (a == "--device-info-hex") {
            if (v.size() % 2) die("odd hex text " + v);
            for (size_t k = 0; k < v.size(); k += 2) {
                int hi = hexval(v[k]), lo = hexval(v[k + 1]);
                if (hi < 0 || lo < 0) die("bad hex text " + v);
                opt.device_info.push_back(static_cast<char>(hi * 16 + lo));
            }
        } else if (a == "--lan") {
            Options::LanSpec l;
            // The value has the form INDEX,ROUTER,CLIENT. With no comma at all, c1 + 1 wraps to 0
            // and the second search also finds nothing, so the check below covers both a missing
            // first and a missing second comma.
            size_t c1 = v.find(','), c2 = v.find(',', c1 + 1);
            if (c1 == std::string::npos || c2 == std::string::npos) die("bad --lan " + v);
            l.index = atoi(v.substr(0, c1).c_str());
            l.router_ip = v.substr(c1 + 1, c2 - c1 - 1);
            l.client_ip = v.substr(c2 + 1);
            opt.lans.push_back(l);
        } else if (a == "--count")
            opt.count = atoll(v.c_str());
        else if (a == "--workers")
            opt.workers = atoi(v.c_str());
        else if (a == "--segments")
            opt.segments = atoi(v.c_str());
        else if (a == "--timeout")
            opt.timeout = atof(v.c_str());
        else if (a == "--max-seconds")
            opt.max_seconds = atof(v.c_str());
        else if (a == "--max-errors")
            opt.max_errors = atoll(v.c_str());
        else if (a == "--seed")
            opt.seed = static_cast<unsigned>(atoi(v.c_str()));
        else
            die("unknown option " + a);
    }
    if (opt.router_ns.empty() || opt.client_ns.empty() || opt.lans.empty() || opt.uuid.empty() ||
        opt.device_info.empty())
        die("--router-ns, --client-ns, --lan, --uuid and --device-info-hex are required");
    // atoi, atoll and atof give 0 for text that is no number, so this check also catches
    // unreadable values of these four options. segments must not be 0, because main() divides by
    // it.
    if (opt.count < 1 || opt.workers < 1 || opt.segments < 1 || opt.timeout <= 0) die("bad numbers");
}

// --------------------------------------------------------------------------
// Statistics and errors

enum Kind {
    K_GET_DEVICE,
    K_GET_SERVICE,
    K_GET_MISSING,
    K_ACTION,
    K_ACTION_MPOST,
    K_ACTION_UNKNOWN,
    K_QUERY,
    K_QUERY_UNKNOWN,
    K_SUBSCRIBE,
    K_RENEW,
    K_RENEW_STALE,
    K_UNSUBSCRIBE,
    K_SUBSCRIBE_BAD,
    K_MSEARCH,
    K_NOTIFY,
    K_DETACH,
    K_ATTACH,
    K_EVENT,
    K_COUNT
};
const char* const kind_names[K_COUNT] = {"get_device",     "get_service", "get_missing",   "action",    "action_mpost",
                                         "action_unknown", "query",       "query_unknown", "subscribe", "renew",
                                         "renew_stale",    "unsubscribe", "subscribe_bad", "msearch",   "notify",
                                         "detach",         "attach",      "event_received"};

std::atomic<long long> kind_count[K_COUNT];
std::atomic<long long> requests_done{0};
// Requests left in the current segment. Workers look at it between operations, and one operation
// can make several requests, so it may fall below zero; main() works out the next budget from
// requests_done, which absorbs the excess.
std::atomic<long long> budget{0};
std::atomic<long long> error_count{0};
std::mutex error_mu;
std::vector<std::string> error_samples;
std::atomic<bool> out_of_time{false};
std::chrono::steady_clock::time_point started;

// Called before a request is sent, so failed attempts count too. Relaxed order is enough because
// these are plain counters, and main() reads the totals that matter after joining the workers.
// Events are counted by kind but use no budget, since the daemon sends them.
void count_request(Kind k) {
    kind_count[k].fetch_add(1, std::memory_order_relaxed);
    if (k != K_EVENT) {
        requests_done.fetch_add(1, std::memory_order_relaxed);
        budget.fetch_sub(1, std::memory_order_relaxed);
    }
}

// The limit counts output characters and an escape is added whole, so the text can run up to three
// characters over: at 299 characters a byte such as 0x01 still adds its four. Line ends become
// visible escapes, which keeps an error sample on one line.
std::string printable(std::string_view s, size_t max = 300) {
    std::string out;
    for (size_t i = 0; i < s.size() && out.size() < max; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 32 || c > 126) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else
            out += static_cast<char>(c);
    }
    if (s.size() > max) out += "...";
    return out;
}

// Notes the failure and lets the caller go on; workers stop later, when they see error_count reach
// max_errors. Only the first 40 texts are kept while the count keeps rising, so memory stays
// bounded in a run with many errors. It returns void so that callers can write "return
// error(...)".
void error(const std::string& what, std::string_view got = {}) {
    error_count.fetch_add(1);
    std::lock_guard<std::mutex> g(error_mu);
    if (error_samples.size() < 40) error_samples.push_back(what + (got.empty() ? "" : ": " + printable(got)));
}

double elapsed() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }

// --------------------------------------------------------------------------
// Small helpers

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x1234567) {}
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Gives 0 to n - 1. n must not be 0, as the remainder would then divide by zero.
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    std::string bytes(size_t n) {
        std::string b(n, '\0');
        for (auto& c : b) c = static_cast<char>(next() & 0xff);
        return b;
    }
};

// Turns three bytes into four characters and pads the rest. The single byte 0x41 becomes v =
// 0x410000, whose top two groups of six bits are 16 and 16, giving "QQ==". Testing i + 2 < size
// instead of subtracting from the size keeps empty input from wrapping; it yields empty text.
std::string b64(std::string_view in) {
    static constexpr char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += tab[v >> 18];
        out += tab[(v >> 12) & 63];
        out += tab[(v >> 6) & 63];
        out += tab[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += tab[v >> 18];
        out += tab[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += tab[v >> 18];
        out += tab[(v >> 12) & 63];
        out += tab[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Looks at the character set and the length only. Empty text passes, which query() needs, because
// WLANEvent is empty after an attach.
bool is_b64_text(std::string_view s) {
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
    return s.size() % 4 == 0;
}

// setns moves only the calling thread, and threads created later start in the namespace of their
// creator. A socket keeps the namespace it was created in, which lets main() open the control
// sockets in one namespace and then move on to the other.
void enter_ns(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) die("setns " + path + " failed");
    close(fd);
}

sockaddr_in addr_of(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) die("bad address " + ip);
    return a;
}

// Splits the seconds for timeval, so 2.5 becomes 2 s and 500000 us. The limit applies to each
// single socket call, not to a whole request, so a reply that keeps trickling in may take longer.
// On Linux the send timeout also bounds connect.
void set_timeouts(int fd, double seconds) {
    timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - static_cast<time_t>(seconds)) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// send may take only part of the data, so the loop continues with the rest. MSG_NOSIGNAL turns a
// connection closed by the peer into an error return; otherwise SIGPIPE would end the whole
// client.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// An HTTP reply split into its lines and body.
struct Reply {
    std::string raw;
    // These views, like body, point into raw. raw must not change after parse(), and a parsed
    // Reply must not be copied or moved, or the views could point into the wrong string.
    std::vector<std::string_view> lines;  // status line first
    std::string_view body;
    bool parsed = false;

    // Call this once, when raw is complete, because lines are appended. Without a blank line
    // nothing is split and parsed stays false. That is expected for the short error replies, such
    // as a 404 of one line, which callers compare through raw instead.
    void parse() {
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return;
        std::string_view head(raw.data(), end);
        body = std::string_view(raw).substr(end + 4);
        for (size_t pos = 0;;) {
            size_t nl = head.find("\r\n", pos);
            lines.push_back(head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
            if (nl == std::string_view::npos) break;
            pos = nl + 2;
        }
        parsed = true;
    }
    // Value of the first header line that starts with name (as sent, with ": ").
    std::string_view header(std::string_view name) const {
        for (size_t i = 1; i < lines.size(); ++i)
            if (lines[i].substr(0, name.size()) == name) return lines[i].substr(name.size());
        // A missing header and one with an empty value both give an empty view. subscribe() relies
        // on this: an empty SID fails subscription_id().
        return {};
    }
};

// Checks the layout, not the digits or names. The size test comes first so that the fixed
// positions can be read; in the example below the colons are at 19 and 22, and " GMT" starts at
// 25.
bool http_date(std::string_view d) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    return d.size() == 29 && d[3] == ',' && d.substr(25) == " GMT" && d[19] == ':' && d[22] == ':';
}

// "uuid:" and a random (version 4) UUID, lower case 8-4-4-4-12.
bool subscription_id(std::string_view sid) {
    if (sid.size() != 41 || sid.substr(0, 5) != "uuid:") return false;
    const std::string_view u = sid.substr(5);
    for (size_t i = 0; i < u.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = u[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // In this layout index 14 starts the third group and holds the version digit, 4 for a random
    // UUID. Index 19 starts the fourth group and holds the variant, whose top two bits are 10,
    // which leaves 8, 9, a or b.
    return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

// --------------------------------------------------------------------------
// LANs, their lock and the event receiver

// Readers are requests; the writer is a detach/attach cycle, which must see
// the LAN idle. Writers go first, so a cycle is never starved.
struct RwLock {
    pthread_rwlock_t l;
    RwLock() {
        pthread_rwlockattr_t a;
        pthread_rwlockattr_init(&a);
        // glibc gives waiting writers priority only with the NONRECURSIVE kind. The price is that
        // a thread holding the read lock must not take it again: with a writer waiting in between,
        // both would block for good. Functions called under a ReadGuard therefore leave this lock
        // alone.
        pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&l, &a);
        pthread_rwlockattr_destroy(&a);
    }
};
// Holds the read lock for its scope. worker() takes a new one for each operation, so a waiting
// cycle gets its turn as soon as the running operations end. A copy of a guard would unlock twice,
// so pass guards on by neither value nor return.
struct ReadGuard {
    RwLock& r;
    explicit ReadGuard(RwLock& x) : r(x) { pthread_rwlock_rdlock(&r.l); }
    ~ReadGuard() { pthread_rwlock_unlock(&r.l); }
};
struct WriteGuard {
    RwLock& r;
    explicit WriteGuard(RwLock& x) : r(x) { pthread_rwlock_wrlock(&r.l); }
    ~WriteGuard() { pthread_rwlock_unlock(&r.l); }
};

// What the receiver has seen of one subscription. sid stays empty until the first event fills it
// in, because that event can arrive before the worker has read the SID from the SUBSCRIBE reply;
// finish() compares the two later.
struct SubRecord {
    std::string sid;
    int next_seq = 0;
    long events = 0;
};

struct Lan;

// Plays the callback of every subscription of one LAN: reads each NOTIFY,
// checks it, records it and answers 200 OK at once.
struct Receiver {
    Lan* lan = nullptr;
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    // Guards subs and the records in it, which the receiver thread and all workers of the LAN use.
    // cv goes with it and signals that a record has gained an event.
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<std::string, SubRecord> subs;  // by callback path

    void start(Lan* l);
    void serve();
    void handle(int fd);
    void event(std::string_view raw);
};

struct Lan {
    Options::LanSpec spec;
    sockaddr_in http_addr{};
    sockaddr_in control_addr{};
    int control_fd = -1;  // a UDP socket of the router namespace
    std::string host;     // HOST header text
    RwLock lock;
    std::atomic<int> epoch{0};  // raised by every detach: subscriptions of older epochs are gone
    std::mutex notify_mu;       // orders posts with the value they leave behind
    std::string last_event;     // base64 text of the last WLANEvent posted (empty after attach)
    Receiver rx;
    // Numbers the callback paths. A path is not used twice within a LAN, so a late event of a
    // closed subscription cannot be taken for one of a newer subscription.
    std::atomic<int> path_seq{0};
};
// Held by pointer because a Lan contains mutexes and atomics and cannot be moved, and because
// receivers and workers keep its address while the vector may grow.
std::vector<std::unique_ptr<Lan>> lans;

// Port 0 lets the kernel choose a free port, which getsockname then reads back for use in the
// CALLBACK header. Must run in the client namespace. All fields are set before the thread starts,
// since serve() uses them at once.
void Receiver::start(Lan* l) {
    lan = l;
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = addr_of(l->spec.client_ip, 0);
    socklen_t len = sizeof a;
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd, 128) != 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("event receiver on " + l->spec.client_ip);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { serve(); });
}

// The poll of 100 ms bounds how long main() waits for the thread after setting stop. Connections
// are handled one at a time, so events of a LAN are checked in the order they are accepted, and a
// sender that stalls holds up the others for up to the socket timeout per read.
void Receiver::serve() {
    while (!stop.load()) {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        close(fd);
    }
}

void Receiver::handle(int fd) {
    set_timeouts(fd, opt.timeout);
    std::string data;
    char buf[8192];
    // The full size of the message, unknown until the header has arrived. If the blank line is
    // found at 200 and Content-Length is 50, want becomes 200 + 4 + 50 = 254. A timeout or an
    // early close leaves the loop with partial data, which event() then reports.
    size_t want = std::string::npos;
    for (;;) {
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
            // 18 is the length of the searched text, line break included. The match must lie
            // before the blank line, so the same words inside a body are not taken for the header;
            // without the header the body counts as empty.
            size_t cl = data.find("\r\nContent-Length: ");
            want =
                end + 4 + (cl != std::string::npos && cl < end ? static_cast<size_t>(atoi(data.c_str() + cl + 18)) : 0);
        }
        if (want != std::string::npos && data.size() >= want) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    // Recorded before the answer: the daemon waits for the answer, so once a
    // later request of ours is answered, this event has been seen.
    event(data);
    static constexpr char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)send_all(fd, ok);
}

// Checks the form of one NOTIFY first and takes the lock only for the subscription record. A
// message that fails a check is reported and leaves the record as it was, so finish() may later
// miss that event too.
void Receiver::event(std::string_view raw) {
    count_request(K_EVENT);
    Reply r;
    r.raw = std::string(raw);
    r.parse();
    if (!r.parsed || r.lines.size() != 9) return error("event: not a whole NOTIFY", raw);
    std::string_view rl = r.lines[0];
    // "NOTIFY " has 7 characters and " HTTP/1.1" has 9, so a line shorter than 16 cannot hold
    // both. Testing this first keeps the subtraction in the last substr, and the one that cuts out
    // the path, from wrapping.
    if (rl.substr(0, 7) != "NOTIFY " || rl.size() < 16 || rl.substr(rl.size() - 9) != " HTTP/1.1")
        return error("event: request line", raw);
    std::string path(rl.substr(7, rl.size() - 16));
    const std::string host = "Host: " + lan->spec.client_ip + ":" + std::to_string(port);
    // The exact header lines by position. The nullptr entries are the request line,
    // Content-Length, SID and SEQ, whose text depends on the event and which have checks of their
    // own.
    const char* fixed[] = {nullptr, host.c_str(),     "Content-Type: text/xml",
                           nullptr, "NT: upnp:event", "NTS: upnp:propchange",
                           nullptr, nullptr,          "Connection: close"};
    for (int i = 1; i < 9; ++i)
        if (fixed[i] && r.lines[i] != fixed[i]) return error("event: header line " + std::to_string(i), raw);
    if (r.lines[3] != "Content-Length: " + std::to_string(r.body.size())) return error("event: Content-Length", raw);
    if (r.lines[6].substr(0, 5) != "SID: " || r.lines[7].substr(0, 5) != "SEQ: ") return error("event: SID/SEQ", raw);
    std::string sid(r.lines[6].substr(5));
    int seq = atoi(std::string(r.lines[7].substr(5)).c_str());
    std::string_view body = r.body;
    // The size test requires room for start and end together, so a body in which the two texts
    // would overlap is refused.
    if (body.substr(0, sizeof PROPSET_START - 1) != PROPSET_START ||
        body.size() < sizeof PROPSET_START - 1 + sizeof PROPSET_END - 1 ||
        body.substr(body.size() - (sizeof PROPSET_END - 1)) != PROPSET_END)
        return error("event: property set", raw);
    // The first event must list the variables in this order. The expected text stops inside
    // WLANEvent because its value is whatever was posted last.
    if (seq == 0) {
        static constexpr char initial[] =
            "<e:property><e:STAStatus>1</e:STAStatus></e:property>\r\n"
            "<e:property><e:APStatus>1</e:APStatus></e:property>\r\n"
            "<e:property><e:WLANEvent>";
        std::string_view props = body.substr(sizeof PROPSET_START - 1);
        if (props.substr(0, sizeof initial - 1) != initial) return error("event: initial property set", raw);
    }
    std::lock_guard<std::mutex> g(mu);
    // finish() removes the record once the UNSUBSCRIBE has been answered, so an event that comes
    // afterwards finds no path here and counts as an error.
    auto it = subs.find(path);
    if (it == subs.end()) return error("event for no live subscription of ours", raw);
    SubRecord& s = it->second;
    if (s.events == 0) s.sid = sid;
    if (sid != s.sid) return error("event: SID changed", raw);
    // The expected number does not move on a mismatch. If 3 is due and 4 arrives, the following 5
    // is reported as well, so one lost event can give several errors.
    if (seq != s.next_seq)
        return error("event: SEQ " + std::to_string(seq) + ", expected " + std::to_string(s.next_seq));
    ++s.next_seq;
    ++s.events;
    // Several workers of the LAN can wait on this one condition for different subscriptions, so
    // all are woken and each looks at its own record.
    cv.notify_all();
}

// --------------------------------------------------------------------------
// Requests

bool http(Lan& lan, Kind kind, const std::string& request, Reply& reply) {
    // Opens a new connection for each request. A true result means that the daemon sent something
    // or nothing and then closed the connection; whether the reply is right is for the caller to
    // check. On false the error is already reported.
    count_request(kind);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error(std::string(kind_names[kind]) + ": socket: " + strerror(errno));
        return false;
    }
    set_timeouts(fd, opt.timeout);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&lan.http_addr), sizeof lan.http_addr) == 0 &&
              send_all(fd, request);
    if (!ok) {
        error(std::string(kind_names[kind]) + ": connect/send: " + strerror(errno));
        close(fd);
        return false;
    }
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The end of the reply is taken from the connection being closed, not from Content-Length.
        // A daemon that kept the connection open would run into the receive timeout and be
        // reported below.
        if (n == 0) break;
        if (n < 0) {
            error(std::string(kind_names[kind]) + ": no whole reply: " + strerror(errno), reply.raw);
            close(fd);
            return false;
        }
        reply.raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    reply.parse();
    return true;
}

std::string get_request(Lan& lan, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHOST: " + lan.host + "\r\n\r\n";
}

std::string description_head(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\nPragma: no-cache\r\n\r\n";
}

// 200 with the device description, or 404 when the device is not attached.
int get_device(Lan& lan, Kind kind = K_GET_DEVICE) {
    Reply r;
    if (!http(lan, kind, get_request(lan, "/WFADevice.xml"), r)) return -1;
    // The 404 reply has no blank line, so it is compared as a whole. It is not an error here
    // because cycle() waits for it; callers that expect the device report it themselves. -1 means
    // that an error has been reported already.
    if (r.raw == "HTTP/1.1 404 Not Found\r\n") return 404;
    const std::string udn = "<UDN>uuid:" + opt.uuid + "</UDN>";
    // Taking the body size from the total leaves the header with its blank line, which is compared
    // with a header built for the body length actually received.
    if (!r.parsed || r.raw.substr(0, r.raw.size() - r.body.size()) != description_head(r.body.size()) ||
        r.body.find(udn) == std::string_view::npos || r.body.size() < 11 ||
        r.body.substr(r.body.size() - 11) != "</root>\r\n\r\n") {
        error("GET device description", r.raw);
        return -1;
    }
    return 200;
}

void get_service(Lan& lan) {
    Reply r;
    if (!http(lan, K_GET_SERVICE, get_request(lan, "/x_wfawlanconfig.xml"), r)) return;
    if (!r.parsed || r.body.size() != SERVICE_DOC_LENGTH ||
        r.raw.substr(0, r.raw.size() - r.body.size()) != description_head(SERVICE_DOC_LENGTH) ||
        r.body.substr(0, 22) != "<?xml version=\"1.0\"?>\r")
        error("GET service description", r.raw);
}

void get_missing(Lan& lan, Rng& rng) {
    static const char* const paths[] = {"/nothing.xml", "/", "/WFADevice.xml/x", "/control?WFAWLANConfig"};
    Reply r;
    if (!http(lan, K_GET_MISSING, get_request(lan, paths[rng.below(4)]), r)) return;
    if (r.raw != "HTTP/1.1 404 Not Found\r\n") error("GET of a missing document", r.raw);
}

std::string soap_request(Lan& lan, const std::string& body, const std::string& soapaction, bool mpost) {
    std::string head = (mpost ? "M-POST " : "POST ") + std::string(CONTROL_URL) + " HTTP/1.1\r\nHOST: " + lan.host +
                       "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n";
    if (mpost) head += "MAN: \"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01\r\n";
    head += "SOAPACTION: " + soapaction + "\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n";
    return head + body;
}

// args is inserted as it stands, so values must not need XML escaping. The base64 texts, digits
// and hardware address used here contain no markup characters.
std::string call_body(const std::string& action, const std::string& args, const char* ns) {
    return std::string("<?xml version=\"1.0\"?>\r\n") + ENVELOPE_START + "\r\n<s:Body>\r\n<u:" + action +
           " xmlns:u=\"" + ns + "\">" + args + "</u:" + action + ">\r\n</s:Body>\r\n</s:Envelope>\r\n";
}

std::string arg(const char* name, const std::string& text) {
    return std::string("<") + name + ">" + text + "</" + name + ">";
}

// The exact SOAP reply: seven header lines (Date in HTTP form) and the body.
void check_soap(const Reply& r, const char* status, const std::string& body, const char* what) {
    if (!r.parsed || r.lines.size() != 7 || r.lines[0] != std::string("HTTP/1.1 ") + status ||
        r.lines[1] != "Content-Length: " + std::to_string(body.size()) ||
        r.lines[2] != "Content-Type: text/xml; charset=\"utf-8\"" || r.lines[3].substr(0, 6) != "Date: " ||
        !http_date(r.lines[3].substr(6)) || r.lines[4] != "EXT: " || r.lines[5] != std::string("Server: ") + SERVER ||
        r.lines[6] != "Connection: close" || r.body != body)
        error(what, r.raw);
}

std::string response_body(const std::string& action, const std::vector<std::pair<const char*, std::string>>& outs) {
    std::string b =
        std::string(ENVELOPE_START) + "\r\n<s:Body>\r\n<u:" + action + "Response xmlns:u=\"" + SERVICE + ":1\">\r\n";
    for (auto& [name, text] : outs) b += std::string("<") + name + ">" + text + "</" + name + ">\r\n";
    return b + "</u:" + action + "Response>\r\n</s:Body>\r\n</s:Envelope>\r\n";
}

// Unlike response_body(), this text has no line breaks between the elements. The difference is
// part of what is checked, so the two builders cannot share their envelope code.
std::string fault_body(int code, const char* description) {
    return std::string(ENVELOPE_START) +
           "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + description +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

constexpr int ACTIONS = 14;
const char* const action_names[ACTIONS] = {
    "DelAPSettings", "DelSTASettings",  "GetAPSettings",  "GetDeviceInfo",       "GetSTASettings",
    "PutMessage",    "PutWLANResponse", "RebootAP",       "RebootSTA",           "ResetAP",
    "ResetSTA",      "SetAPSettings",   "SetSTASettings", "SetSelectedRegistrar"};

// Builds the arguments and the expected output of one action, sends it and compares the reply. The
// outputs must be listed in the order in which the daemon writes them.
void action(Lan& lan, Rng& rng, int which) {
    const std::string name = action_names[which];
    const std::string m = b64(rng.bytes(1 + rng.below(200)));
    std::string args;
    std::vector<std::pair<const char*, std::string>> outs;
    // The cases are indexes into action_names, so reordering that table means renumbering them.
    // Case 3, GetDeviceInfo, sends no argument and expects the bytes from the command line; case
    // 12, SetSTASettings, also sends none but expects an output.
    switch (which) {
        case 0:
        case 7:
        case 11:
            args = arg("NewAPSettings", m);
            break;
        case 1:
        case 8:
            args = arg("NewSTASettings", m);
            break;
        case 2:
            args = arg("NewMessage", m);
            outs = {{"NewAPSettings", SAMPLE_B64}};
            break;
        case 3:
            outs = {{"NewDeviceInfo", b64(opt.device_info)}};
            break;
        case 4:
            args = arg("NewMessage", m);
            outs = {{"NewSTASettings", SAMPLE_B64}};
            break;
        case 5: {
            // The stand-in echoes the message: the answer is the request.
            const std::string in = b64(rng.bytes(1 + rng.below(MAX_PAYLOAD)));
            args = arg("NewInMessage", in);
            outs = {{"NewOutMessage", in}};
            break;
        }
        case 6:
            args = arg("NewMessage", m) + arg("NewWLANEventType", std::to_string(rng.below(3))) +
                   arg("NewWLANEventMAC", "02:00:00:00:00:02");
            break;
        case 9:
        case 10:
        case 13:
            args = arg("NewMessage", m);
            break;
        case 12:
            outs = {{"NewSTASettings", SAMPLE_B64}};
            break;
    }
    // About one call in ten uses M-POST. The action name is sent with and without quotes equally
    // often, and both forms must get the same answer.
    const bool mpost = rng.below(10) == 0;
    const std::string sa =
        rng.below(2) ? "\"" + std::string(SERVICE) + ":1#" + name + "\"" : std::string(SERVICE) + ":1#" + name;
    Reply r;
    if (!http(lan, mpost ? K_ACTION_MPOST : K_ACTION,
              soap_request(lan, call_body(name, args, SERVICE_V1.c_str()), sa, mpost), r))
        return;
    check_soap(r, "200 OK", response_body(name, outs), ("action " + name).c_str());
}

void action_unknown(Lan& lan) {
    const std::string sa = "\"" + std::string(SERVICE) + ":1#NoSuchAction\"";
    Reply r;
    if (!http(lan, K_ACTION_UNKNOWN, soap_request(lan, call_body("NoSuchAction", "", SERVICE_V1.c_str()), sa, false),
              r))
        return;
    check_soap(r, "500 Internal Server Error", fault_body(401, "Invalid Action"), "unknown action");
}

constexpr int VARIABLES = 12;
const char* const var_names[VARIABLES] = {"WLANResponse", "WLANEventType", "InMessage", "OutMessage",
                                          "APSettings",   "Message",       "STAStatus", "WLANEventMAC",
                                          "DeviceInfo",   "STASettings",   "APStatus",  "WLANEvent"};
// Runs parallel to var_names. nullptr marks the one variable whose value changes during the run,
// WLANEvent at index 11; settle_and_check() uses that index directly.
const char* const var_texts[VARIABLES] = {"", "0", "", "", SAMPLE_B64, "", "1", "", "", SAMPLE_B64, "1", nullptr};

std::string query_request(Lan& lan, const std::string& var) {
    const std::string body = std::string("<?xml version=\"1.0\"?>\r\n") + ENVELOPE_START +
                             "\r\n<s:Body>\r\n<u:QueryStateVariable xmlns:u=\"urn:schemas-upnp-org:control-1-0\">"
                             "<varName>" +
                             var + "</varName></u:QueryStateVariable>\r\n</s:Body>\r\n</s:Envelope>\r\n";
    return soap_request(lan, body, "\"urn:schemas-upnp-org:control-1-0#QueryStateVariable\"", false);
}

std::string query_body(std::string_view text) {
    return std::string(ENVELOPE_START) +
           "\r\n<s:Body>\r\n<u:QueryStateVariableResponse xmlns:u=\"urn:schemas-upnp-org:control-1-0\">\r\n"
           "<return>" +
           std::string(text) + "</return>\r\n</u:QueryStateVariableResponse>\r\n</s:Body>\r\n</s:Envelope>\r\n";
}

// The text a query returns, or nullopt-like false on a bad reply.
bool query(Lan& lan, int which, std::string* text = nullptr) {
    Reply r;
    if (!http(lan, K_QUERY, query_request(lan, var_names[which]), r)) return false;
    if (var_texts[which]) {
        check_soap(r, "200 OK", query_body(var_texts[which]), "query");
        return true;
    }
    // WLANEvent: whatever was posted last; its form is checked here, its
    // value at the checkpoints, where no post is in flight.
    size_t a = r.body.find("<return>"), b = r.body.find("</return>");
    // The value is cut out and put back into the full expected reply, so everything around it is
    // still compared exactly. If the tags are missing, "?" takes its place, which is not base64
    // and so fails the check below.
    std::string_view got = a != std::string_view::npos && b != std::string_view::npos && b > a
                               ? r.body.substr(a + 8, b - a - 8)
                               : std::string_view("?");
    check_soap(r, "200 OK", query_body(got), "query WLANEvent");
    if (!is_b64_text(got)) error("query WLANEvent: not base64", got);
    if (text) *text = std::string(got);
    return true;
}

void query_unknown(Lan& lan) {
    Reply r;
    if (!http(lan, K_QUERY_UNKNOWN, query_request(lan, "NoSuchVariable"), r)) return;
    check_soap(r, "500 Internal Server Error", fault_body(404, "Invalid Variable"), "unknown variable");
}

// --------------------------------------------------------------------------
// Subscriptions

struct Subscription {
    bool active = false;
    int epoch = 0;
    std::string path, sid;
};

std::string gena_request(const char* method, const std::vector<std::string>& headers) {
    std::string t = std::string(method) + " " + EVENT_URL + " HTTP/1.1\r\n";
    for (auto& h : headers) t += h + "\r\n";
    return t + "\r\n";
}

void subscribe(Lan& lan, Rng& rng, Subscription& sub, int worker) {
    sub.path = "/cb/" + std::to_string(lan.spec.index) + "/" + std::to_string(worker) + "/" +
               std::to_string(lan.path_seq.fetch_add(1));
    {
        // The record must exist before the request is sent. The first event can reach the receiver
        // before the reply has been read here, and without a record it would be reported as
        // belonging to no subscription.
        std::lock_guard<std::mutex> g(lan.rx.mu);
        lan.rx.subs[sub.path] = SubRecord{};
    }
    static const char* const timeouts[] = {"Second-300", "Second-1800", "Second-infinite", nullptr};
    const char* timeout = timeouts[rng.below(4)];
    std::vector<std::string> h = {
        "HOST: " + lan.host,
        "CALLBACK: <http://" + lan.spec.client_ip + ":" + std::to_string(lan.rx.port) + sub.path + ">",
        "NT: upnp:event"};
    if (timeout) h.push_back(std::string("TIMEOUT: ") + timeout);
    Reply r;
    bool sent = http(lan, K_SUBSCRIBE, gena_request("SUBSCRIBE", h), r);
    std::string_view sid = r.header("SID: ");
    // The daemon is expected to repeat the requested timeout, and to grant Second-300 when the
    // header is absent.
    const std::string expected_timeout = std::string("Timeout: ") + (timeout ? timeout : "Second-300");
    if (sent && (!r.parsed || r.lines.size() != 6 || r.lines[0] != "HTTP/1.1 200 OK" ||
                 r.lines[1] != std::string("Server: ") + SERVER || r.lines[2].substr(0, 6) != "Date: " ||
                 !http_date(r.lines[2].substr(6)) || !subscription_id(sid) || r.lines[4] != expected_timeout ||
                 r.lines[5] != "Connection: close" || !r.body.empty())) {
        error("SUBSCRIBE reply", r.raw);
        sent = false;
    }
    // After a failed or wrong reply the record is taken out again, so that the next checkpoint
    // does not find it left over. sub stays inactive, and the worker's next subscription step
    // tries again with a new path.
    if (!sent) {
        std::lock_guard<std::mutex> g(lan.rx.mu);
        lan.rx.subs.erase(sub.path);
        return;
    }
    sub.active = true;
    // The caller holds the read lock, so no cycle can come between the reply and this read and
    // give an old subscription the new epoch.
    sub.epoch = lan.epoch.load();
    sub.sid = std::string(sid);
}

// With stale set, the subscription was dropped by a detach and the renewal must be refused with
// 412. Otherwise the SID must stay the same. Three headers mean that TIMEOUT was sent, so 600
// seconds are expected in the reply, else 300.
void renew(Lan& lan, Rng& rng, Subscription& sub, bool stale) {
    std::vector<std::string> h = {"HOST: " + lan.host, "SID: " + sub.sid};
    if (rng.below(2)) h.push_back("TIMEOUT: Second-600");
    Reply r;
    if (!http(lan, stale ? K_RENEW_STALE : K_RENEW, gena_request("SUBSCRIBE", h), r)) return;
    if (stale) {
        if (r.raw != "HTTP/1.1 412 Precondition Fail\r\n") error("renewal after detach", r.raw);
        return;
    }
    if (!r.parsed || r.lines.size() != 6 || r.lines[0] != "HTTP/1.1 200 OK" || r.lines[3] != "SID: " + sub.sid ||
        r.lines[4] != (h.size() == 3 ? "Timeout: Second-600" : "Timeout: Second-300"))
        error("renewal reply", r.raw);
}

// Checks everything the receiver saw of this subscription and forgets it.
void finish(Lan& lan, Subscription& sub, bool expect_initial) {
    // A unique_lock because the wait has to release the mutex; otherwise the receiver could not
    // record the event that is being waited for.
    std::unique_lock<std::mutex> g(lan.rx.mu);
    auto it = lan.rx.subs.find(sub.path);
    if (it == lan.rx.subs.end()) {
        error("subscription record lost");
    } else {
        // The initial event was answered before the daemon took our next
        // request; the wait only covers a receiver thread that was not run.
        if (expect_initial)
            lan.rx.cv.wait_for(g, std::chrono::duration<double>(opt.timeout), [&] { return it->second.events > 0; });
        if (expect_initial && it->second.events == 0)
            error("no initial event for " + sub.sid);
        else if (it->second.events > 0 && it->second.sid != sub.sid)
            error("events carried SID " + it->second.sid + ", the reply " + sub.sid);
        lan.rx.subs.erase(it);
    }
    sub.active = false;
}

void unsubscribe(Lan& lan, Subscription& sub) {
    Reply r;
    if (http(lan, K_UNSUBSCRIBE, gena_request("UNSUBSCRIBE", {"HOST: " + lan.host, "SID: " + sub.sid}), r) &&
        r.raw != "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        error("UNSUBSCRIBE reply", r.raw);
    // Runs even if the request failed, so the record does not outlive the subscription. It comes
    // after the reply, because events sent before the daemon handled the request are still valid
    // and need their record.
    finish(lan, sub, true);
}

// Moves the worker's one subscription a step on: subscribe if there is none, otherwise renew or
// close it with equal chance. After a detach the refusal of the old SID is checked once and the
// record dropped, so the next step subscribes anew.
void subscription_step(Lan& lan, Rng& rng, Subscription& sub, int worker) {
    if (!sub.active) return subscribe(lan, rng, sub, worker);
    if (sub.epoch != lan.epoch.load()) {
        // A detach dropped it.
        renew(lan, rng, sub, true);
        return finish(lan, sub, true);
    }
    if (rng.below(2))
        renew(lan, rng, sub, false);
    else
        unsubscribe(lan, sub);
}

void subscribe_bad(Lan& lan, Rng& rng) {
    const std::string cb = "CALLBACK: <http://" + lan.spec.client_ip + ":9/bad>";
    struct Case {
        const char* method;
        std::vector<std::string> headers;
        const char* reply;
    };
    // In order: a callback without NT, a renewal and an UNSUBSCRIBE with an unknown SID, and a
    // callback that is not an http URL. None of them creates a subscription, so nothing is
    // recorded with the receiver.
    const Case cases[] = {
        {"SUBSCRIBE", {cb}, "HTTP/1.1 400 Bad Request\r\n"},
        {"SUBSCRIBE", {"SID: uuid:0-0-0"}, "HTTP/1.1 412 Precondition Fail\r\n"},
        {"UNSUBSCRIBE", {"SID: uuid:0-0-0"}, "HTTP/1.1 412 Precondition Fail\r\n"},
        {"SUBSCRIBE", {"CALLBACK: <ftp://x/>", "NT: upnp:event"}, "HTTP/1.1 500 Internal Server Error\r\n"},
    };
    const Case& c = cases[rng.below(4)];
    Reply r;
    if (http(lan, K_SUBSCRIBE_BAD, gena_request(c.method, c.headers), r) && r.raw != c.reply)
        error(std::string("bad ") + c.method, r.raw);
}

// --------------------------------------------------------------------------
// M-SEARCH

struct Searcher {
    int fd = -1;
    // Binding to the client address and choosing the same interface for multicast keeps the search
    // on this LAN. Loop is off so that the sending host gets no copy. Each worker has its own
    // socket and port, so answers to different workers do not mix.
    void open_on(Lan& lan) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = addr_of(lan.spec.client_ip, 0);
        in_addr ifaddr = a.sin_addr;
        unsigned char ttl = 4, loop = 0;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, 1) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, 1) != 0)
            die("searcher on " + lan.spec.client_ip);
    }
    ~Searcher() {
        if (fd >= 0) close(fd);
    }
};

// Sends one search and expects exact answers in a fixed order, one datagram each. "ssdp:all" must
// bring four, the other targets one.
void msearch(Lan& lan, Rng& rng, Searcher& s) {
    const std::string uuid = "uuid:" + opt.uuid;
    const std::string dev = std::string(DEVICE_TYPE) + ":1", svc = std::string(SERVICE) + ":1";
    // (ST sent, [(ST, USN)] of the answers in their order)
    std::vector<std::pair<std::string, std::string>> answers;
    std::string st;
    switch (rng.below(5)) {
        case 0:
            st = "ssdp:all";
            answers = {{dev, uuid + "::" + dev},
                       {uuid, uuid},
                       {"upnp:rootdevice", uuid + "::upnp:rootdevice"},
                       {svc, uuid + "::" + svc}};
            break;
        case 1:
            st = "upnp:rootdevice";
            answers = {{st, uuid + "::upnp:rootdevice"}};
            break;
        case 2:
            st = uuid;
            answers = {{uuid, uuid}};
            break;
        case 3:
            st = dev;
            answers = {{dev, uuid + "::" + dev}};
            break;
        default:
            st = svc;
            answers = {{svc, uuid + "::" + svc}};
            break;
    }
    const std::string req = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " +
                            std::to_string(1 + rng.below(3)) + "\r\nST: " + st + "\r\n\r\n";
    count_request(K_MSEARCH);
    sockaddr_in group = addr_of("239.255.255.250", 1900);
    if (sendto(s.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) !=
        static_cast<ssize_t>(req.size()))
        return error(std::string("M-SEARCH send: ") + strerror(errno));
    const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nDate: ";
    const std::string tail = "\r\nExt: \r\nLocation: http://" + lan.spec.router_ip + ":" + std::to_string(HTTP_PORT) +
                             "/WFADevice.xml\r\nServer: " + SEARCH_SERVER + "\r\n";
    for (auto& [ast, usn] : answers) {
        pollfd p{s.fd, POLLIN, 0};
        // Each answer gets the full timeout again. With the default of 20 seconds, a search for
        // everything can take up to 80 seconds before it fails.
        if (poll(&p, 1, static_cast<int>(opt.timeout * 1000)) != 1) return error("M-SEARCH " + st + ": answer missing");
        char buf[2048];
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n <= 0) return error("M-SEARCH receive");
        std::string_view got(buf, static_cast<size_t>(n));
        const std::string end = tail + "ST: " + ast + "\r\nUSN: " + usn + "\r\n\r\n";
        // An answer is the fixed head, a date of 29 characters and the fixed rest. The total
        // length is compared first, so cutting out the three pieces stays within the received
        // data.
        if (got.size() != head.size() + 29 + end.size() || got.substr(0, head.size()) != head ||
            !http_date(got.substr(head.size(), 29)) || got.substr(head.size() + 29) != end)
            return error("M-SEARCH " + st + " answer", got);
    }
}

// --------------------------------------------------------------------------
// The control socket

void control(Lan& lan, Kind kind, const std::string& text) {
    // Success only means that the datagram was handed over; there is no reply. Callers that need
    // the effect must watch for it through requests, as expect_served() does.
    count_request(kind);
    if (sendto(lan.control_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&lan.control_addr),
               sizeof lan.control_addr) != static_cast<ssize_t>(text.size()))
        error(std::string("control send: ") + strerror(errno));
}

void notify(Lan& lan, Rng& rng) {
    // One post in eight may have up to 760 bytes, which is 254 groups or 1016 characters of
    // base64; the others have at most 64 bytes. The value has at least one byte, so an empty
    // last_event can only mean that nothing was posted since the attach.
    const std::string value = b64(rng.bytes(1 + (rng.below(8) ? rng.below(64) : rng.below(MAX_PAYLOAD))));
    static const char* const foreign = "192.0.2.7";  // subscribes nowhere: selects nobody
    // Forms 0 and 1 address one host, the rest all. Form 2 posts two more variables, form 3 an
    // unknown one, form 4 leaves out the final line break, and form 5 is the plain case.
    const unsigned form = rng.below(6);
    const std::string target = form == 0 ? lan.spec.client_ip : form == 1 ? foreign : "*";
    std::string text = "notify " + target + " " + SERVICE + "\n";
    if (form == 2) text += "STAStatus=1\nAPStatus=1\n";
    if (form == 3) text += "NoSuchVariable=1\n";
    text += "WLANEvent=" + value + (form == 4 ? "" : "\n");
    // Held over both sending and storing. Otherwise two workers could send A then B but store B
    // then A, and the next checkpoint would expect the wrong value.
    std::lock_guard<std::mutex> g(lan.notify_mu);
    control(lan, K_NOTIFY, text);
    // Stored for every form: the value is expected to change even when the address selects no
    // subscriber or an unknown variable stands in front of it.
    lan.last_event = value;
}

// A pass of the daemon's loop serves at most one connection and then one
// command of a LAN. With k commands queued ahead of it, the (k+1)th request
// made after them sees the effect of the last. Ahead of a cycle's commands
// there may be one notify of each other registrar of the LAN.
int commands_ahead_bound() { return opt.workers + 4; }

// Requests until the device description gives the wanted status, at most as
// many as there can be commands queued ahead, plus one.
void expect_served(Lan& lan, int want, const char* what) {
    // With the default of 4 workers the bound is 8, so up to 9 requests are made. A negative
    // result has been reported already, so the loop ends without a second error.
    for (int i = 0; i < commands_ahead_bound() + 1; ++i) {
        int got = get_device(lan, K_GET_DEVICE);
        if (got == want) return;
        if (got < 0) return;
    }
    error(std::string(what) + ": the description is not " + (want == 200 ? "served" : "gone"));
}

void cycle(Lan& lan) {
    WriteGuard w(lan.lock);
    control(lan, K_DETACH, "detach WFADevice.xml");
    // The 404 has to be seen before the attach is sent. Otherwise the 200 awaited below could
    // still come from the device before its detach and would prove nothing.
    expect_served(lan, 404, "detach");
    control(lan, K_DETACH, "detach WFADevice.xml");  // not attached: nothing happens
    control(lan, K_ATTACH, "attach WFADevice.xml\n");
    control(lan, K_ATTACH, "attach WFADevice.xml");  // attached already: nothing happens
    expect_served(lan, 200, "attach");
    // Raised while the write lock is held, so a worker that takes the read lock next sees the new
    // epoch together with the attached device. The order of locks is the LAN lock first and then
    // notify_mu, as in notify().
    lan.epoch.fetch_add(1);
    std::lock_guard<std::mutex> g(lan.notify_mu);
    lan.last_event.clear();
}

// --------------------------------------------------------------------------
// Workers

enum Op {
    OP_GET_DEVICE,
    OP_GET_SERVICE,
    OP_GET_MISSING,
    OP_ACTION,
    OP_ACTION_UNKNOWN,
    OP_QUERY,
    OP_QUERY_UNKNOWN,
    OP_SUBSCRIPTION,
    OP_SUBSCRIBE_BAD,
    OP_MSEARCH,
    OP_NOTIFY,
    OP_CYCLE,
    OP_COUNT
};
// Weights per 10000 operations.
constexpr int op_weight[OP_COUNT] = {1000, 500, 150, 3000, 100, 1400, 100, 1500, 200, 1000, 1030, 20};

// Walks the weights until the drawn number falls inside one. 1600 less 1000 leaves 600, less 500
// leaves 100, and that is below 150, so a missing document is fetched. The total is summed here,
// so the weights may be changed without keeping to 10000.
Op pick(Rng& rng) {
    int total = 0;
    for (int w : op_weight) total += w;
    int x = static_cast<int>(rng.below(static_cast<unsigned>(total)));
    for (int i = 0; i < OP_COUNT; ++i) {
        if (x < op_weight[i]) return static_cast<Op>(i);
        x -= op_weight[i];
    }
    return OP_GET_DEVICE;
}

void worker(Lan& lan, int id, unsigned seed) {
    enter_ns(opt.client_ns);
    Rng rng(seed);
    Searcher searcher;
    searcher.open_on(lan);
    Subscription sub;
    // The limits are checked between operations, so a started operation is finished first. On any
    // of the three exits the code after the loop still closes the subscription, which the next
    // checkpoint depends on.
    while (budget.load(std::memory_order_relaxed) > 0) {
        if (elapsed() > opt.max_seconds) {
            out_of_time = true;
            break;
        }
        if (error_count.load() >= opt.max_errors) break;
        const Op op = pick(rng);
        // Handled before the read lock is taken, because cycle() needs the write lock and a thread
        // waiting for it while holding the read lock would block itself.
        if (op == OP_CYCLE) {
            cycle(lan);
            continue;
        }
        // Held to the end of the loop body, so the device stays attached and the epoch unchanged
        // for the whole operation. This is why a 404 for the description counts as an error here.
        ReadGuard r(lan.lock);
        switch (op) {
            case OP_GET_DEVICE:
                if (get_device(lan) == 404) error("device description not served");
                break;
            case OP_GET_SERVICE:
                get_service(lan);
                break;
            case OP_GET_MISSING:
                get_missing(lan, rng);
                break;
            case OP_ACTION: {
                // PutMessage and GetDeviceInfo, the relayed ones, twice as often.
                int which = static_cast<int>(rng.below(ACTIONS + 2));
                action(lan, rng, which == ACTIONS ? 5 : which == ACTIONS + 1 ? 3 : which);
                break;
            }
            case OP_ACTION_UNKNOWN:
                action_unknown(lan);
                break;
            case OP_QUERY:
                query(lan, static_cast<int>(rng.below(VARIABLES)));
                break;
            case OP_QUERY_UNKNOWN:
                query_unknown(lan);
                break;
            case OP_SUBSCRIPTION:
                subscription_step(lan, rng, sub, id);
                break;
            case OP_SUBSCRIBE_BAD:
                subscribe_bad(lan, rng);
                break;
            case OP_MSEARCH:
                msearch(lan, rng, searcher);
                break;
            case OP_NOTIFY:
                notify(lan, rng);
                break;
            default:
                break;
        }
    }
    if (sub.active) {
        ReadGuard r(lan.lock);
        if (sub.epoch != lan.epoch.load()) {
            renew(lan, rng, sub, true);
            finish(lan, sub, true);
        } else {
            unsubscribe(lan, sub);
        }
    }
}

// Quiet point: every LAN has answered requests in turn until every command
// sent before has been carried out, the posted values are read back, no
// subscription is left.
void settle_and_check() {
    for (auto& lan : lans) {
        // Enough requests to carry out every command that can still be queued, including the
        // second attach of a cycle, which may be pending when the cycle ends.
        for (int i = 0; i < commands_ahead_bound() + 1; ++i)
            if (get_device(*lan, K_GET_DEVICE) == 404) error("checkpoint: device description not served");
        std::string text;
        // Read without notify_mu, since the workers have been joined by now. Before the first
        // segment last_event is empty, so the run expects a daemon to which no event has been
        // posted yet.
        if (query(*lan, 11, &text) && text != lan->last_event)
            error("checkpoint: WLANEvent of LAN " + std::to_string(lan->spec.index) + " is not the last posted", text);
        std::lock_guard<std::mutex> g(lan->rx.mu);
        if (!lan->rx.subs.empty()) error("checkpoint: subscriptions left over");
    }
}

void checkpoint(int n) {
    printf("checkpoint %d requests=%lld errors=%lld elapsed=%.3f\n", n, requests_done.load(), error_count.load(),
           elapsed());
    // Output to a pipe is buffered, so without the flush the caller would not see the line and
    // both sides would wait for each other.
    fflush(stdout);
    char line[64];
    // The answer, line break included, must fit in 63 characters. The rest of a longer line would
    // stay in the buffer and be taken as the answer to the next checkpoint.
    if (!fgets(line, sizeof line, stdin)) die("standard input closed at a checkpoint");
}

}  // namespace

int main(int argc, char** argv) {
    parse_options(argc, argv);
    started = std::chrono::steady_clock::now();

    // The control sockets live in the router namespace, everything else in
    // the client namespace.
    enter_ns(opt.router_ns);
    for (auto& spec : opt.lans) {
        auto lan = std::make_unique<Lan>();
        lan->spec = spec;
        lan->control_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        lan->control_addr = addr_of("127.0.0.1", CONTROL_PORT_BASE + spec.index);
        lan->http_addr = addr_of(spec.router_ip, HTTP_PORT);
        lan->host = spec.router_ip + ":" + std::to_string(HTTP_PORT);
        if (lan->control_fd < 0) die("control socket");
        lans.push_back(std::move(lan));
    }
    enter_ns(opt.client_ns);
    // Starts after all LANs are set up and the thread has moved to the client namespace, where the
    // receivers must listen. They run through all segments, so an event that arrives between
    // segments is still checked.
    for (auto& lan : lans) lan->rx.start(lan.get());

    settle_and_check();
    checkpoint(0);
    // Rounded up, with the last segment ending exactly at the total: 10 requests in 3 segments
    // give 4 each and the targets 4, 8 and 10.
    const long long per_segment = (opt.count + opt.segments - 1) / opt.segments;
    for (int seg = 1; seg <= opt.segments && !out_of_time && error_count.load() < opt.max_errors; ++seg) {
        const long long target = seg == opt.segments ? opt.count : per_segment * seg;
        // Targets count from the start of the run, so requests beyond an earlier budget and those
        // of the checkpoints are deducted here. If they already exceed the target, the budget is
        // not positive and the workers of this segment stop at once.
        budget = target - requests_done.load();
        std::vector<std::thread> threads;
        // Each worker of each segment gets a seed of its own, derived from --seed, so the same
        // option gives the same draws. Unsigned arithmetic makes an overflow harmless. With seed 1
        // the first segment starts at 7919 + 104729 = 112648.
        unsigned seed = opt.seed * 7919u + static_cast<unsigned>(seg) * 104729u;
        for (auto& lan : lans)
            for (int w = 0; w < opt.workers; ++w) threads.emplace_back(worker, std::ref(*lan), w, seed++);
        // All workers must have ended before the check, because it compares the last posted value
        // and expects no subscription to be left.
        for (auto& t : threads) t.join();
        settle_and_check();
        checkpoint(seg);
    }

    for (auto& lan : lans) {
        lan->rx.stop = true;
        // Joined before the socket is closed, since serve() still polls that descriptor until it
        // sees stop.
        lan->rx.thread.join();
        close(lan->rx.listen_fd);
        close(lan->control_fd);
    }
    if (out_of_time) error("the run took longer than --max-seconds");

    printf("done requests=%lld errors=%lld elapsed=%.3f\n", requests_done.load(), error_count.load(), elapsed());
    for (int k = 0; k < K_COUNT; ++k) printf("kind %s %lld\n", kind_names[k], kind_count[k].load());
    for (auto& e : error_samples) printf("error %s\n", e.c_str());
    fflush(stdout);
    // 0 means no error and 1 at least one; die() ends with 2 for wrong options or a failed setup,
    // so the caller can tell the cases apart.
    return error_count.load() == 0 ? 0 : 1;
}

// SPDX-License-Identifier: BSD-2-Clause
// Load client of the benchmark: sends fixed requests to a server and records
// whether each got the expected answer and how long it took.
//
// A run is a list of steps, taken round-robin by every client until the
// count is reached or the time limit passes:
//   --http FILE      one HTTP request (the file's bytes, sent as they are);
//                    connect, send, read to EOF, close
//   --gena PATH      SUBSCRIBE at PATH with a callback to our own listener,
//                    then UNSUBSCRIBE with the SID it returned
//   --msearch ST     one M-SEARCH to the SSDP group (or to --ssdp-to, the
//                    floor server's UDP port), then wait for the expected
//                    number of responses
// Options after a step apply to that step (--name, --expect, --expect-body,
// --responses). Clients are threads (--concurrency), each with blocking
// sockets, so the client side is never the single-threaded bottleneck.
//
// The result is one JSON object on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The steady clock counts from an arbitrary point, so its values mean something only when compared
// with each other, as deadline, start and the latencies are; a change of the wall clock does not
// disturb them.
double now_s() { return std::chrono::duration<double>(clock_type::now().time_since_epoch()).count(); }

[[noreturn]] void usage(const char* why) {
    fprintf(stderr,
            "loadgen: %s\n"
            "usage: loadgen [--target IP:PORT] [--listen IP:PORT] [--ssdp-from IP] [--ssdp-to IP:PORT]\n"
            "               [--count N] [--concurrency N] [--time-limit S] [--io-timeout S]\n"
            "               [--max-bad N] [--drop-after N] [--avoid-cpu N]\n"
            "               STEP [STEP OPTIONS]...\n"
            "steps: --http FILE | --gena PATH | --msearch ST\n"
            "step options: --name TEXT --expect PREFIX --expect-body TEXT --responses N\n",
            why);
    exit(2);
}

bool parse_addr(const char* text, sockaddr_in* out) {
    std::string s(text);
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    if (inet_aton(s.substr(0, colon).c_str(), &out->sin_addr) == 0) return false;
    long port = strtol(s.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535) return false;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// Binary mode keeps the CRLFs and any NUL bytes of a stored request as they are. A file that
// cannot be opened ends the program, which happens during argument parsing, before any load is
// sent.
std::string read_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "loadgen: %s: %s\n", path, strerror(errno));
        exit(1);
    }
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    fclose(f);
    return data;
}

enum class kind { http, gena, ssdp };

// The atomics and the mutex make a step neither copyable nor movable, hence the vector of
// pointers. The fields down to responses are written only while main parses arguments and are read
// without a lock later; the ones after it are updated by all workers at once.
struct step {
    explicit step(kind kk) : k(kk) {}
    kind k;
    std::string name;
    std::string request;  // http: the request bytes; gena: the event path; ssdp: the ST
    // A prefix of the whole reply; the trailing space ends the status code. Only http steps
    // consult this and expect_body: run_gena and run_ssdp test for 200 themselves.
    std::string expect = "HTTP/1.1 200 ";
    std::vector<std::string> expect_body;
    int responses = 4;

    std::atomic<long> ok{0};
    std::atomic<long> bad{0};
    // Shared by all workers: one good answer to any of them sets it back to 0. It advances only
    // while drop_after is in use.
    std::atomic<int> failures_in_row{0};
    std::atomic<bool> dropped{false};
    std::atomic<long> reply_bytes{0};  // size of the last good reply
    // Guards first_bad while workers run; main reads the text without it after joining them.
    std::mutex lock;
    std::string first_bad;
};

struct options {
    sockaddr_in target{};
    bool have_target = false;
    sockaddr_in listen{};
    bool have_listen = false;
    in_addr ssdp_from{};
    bool have_ssdp_from = false;
    sockaddr_in ssdp_to{};  // the SSDP group unless given
    long count = 1;
    int concurrency = 1;
    double time_limit = 60;
    double io_timeout = 5;
    long max_bad = 1;    // stop the run after this many bad answers; 0: never
    int drop_after = 0;  // leave a step out after this many failures in a row; 0: never
    int avoid_cpu = -1;
};

// Filled by main before it starts a thread and only read from then on, so it needs no lock. The
// same holds for the list of steps.
options opt;
std::vector<step*> steps;
// The next ticket of the run. It ends above the count, since each worker that finds the count used
// up has taken one ticket more.
std::atomic<long> next_index{0};
std::atomic<long> total_bad{0};
// Ends workers and listener alike. A worker sets it when max_bad is reached; main sets it after
// the workers are joined, to release the listener.
std::atomic<bool> stop_all{false};
std::atomic<bool> hit_deadline{false};
double deadline;

// ---------------------------------------------------------------------------
// Plain blocking I/O with time-outs

void set_timeouts(int s, double seconds) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    // Splits the seconds: 2.5 gives tv_sec 2 and tv_usec 500000. The limit holds for each single
    // call on the socket, not for a whole exchange, so a reply that trickles in may take longer in
    // total.
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// send() may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a connection closed by the peer into an error return; without it SIGPIPE would end the
// whole process. After false, errno still tells the caller why.
bool send_all(int s, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = send(s, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Connect, send, read to EOF. Returns an empty error text on success.
std::string http_exchange(const sockaddr_in& to, const std::string& req, std::string* reply) {
    reply->clear();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + strerror(errno);
    // Must come before connect(), which is bounded by the send time-out as well.
    set_timeouts(s, opt.io_timeout);
    std::string err;
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        // A blocking connect that runs into SO_SNDTIMEO reports EINPROGRESS.
        err = errno == EINPROGRESS || errno == EAGAIN ? "connect: no answer within the time-out"
                                                      : std::string("connect: ") + strerror(errno);
    } else if (!send_all(s, req.data(), req.size())) {
        err = std::string("send: ") + strerror(errno);
    } else {
        char buf[16384];
        // Only the server's close ends a good exchange; Content-Length is not looked at. A server
        // that keeps the connection open therefore shows up as "no EOF within the time-out", even
        // if its reply was complete.
        for (;;) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno == EAGAIN ? "no EOF within the time-out" : std::string("recv: ") + strerror(errno);
                break;
            }
            if (n == 0) break;
            // Past 1 MiB the bytes are still read, so that EOF is reached and timed, but no longer
            // stored. The size is tested before appending, so the text can exceed the limit by
            // part of one 16 KiB read.
            if (reply->size() < (1u << 20)) reply->append(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    return err;
}

// Short text for error messages: "HTTP/1.1 404 Not Found" becomes "404 Not Found". Without a CRLF,
// find() gives npos and the minimum cuts the text at 80 characters.
std::string status_line(const std::string& reply) {
    size_t end = reply.find("\r\n");
    std::string line = reply.substr(0, std::min(end, static_cast<size_t>(80)));
    if (line.rfind("HTTP/1.1 ", 0) == 0) line = line.substr(9);
    return line;
}

// Empty when the reply is what the step expects, else what was got instead.
std::string check_reply(const step& st, const std::string& reply) {
    if (reply.empty()) return "empty reply";
    // rfind() with position 0 can match only at the start, which makes this a starts-with test
    // that does not search the rest of the reply.
    if (reply.rfind(st.expect, 0) != 0) return "got " + status_line(reply);
    // All wanted texts must occur, in any order. The search covers the whole reply, so a match in
    // the headers counts too.
    for (const std::string& want : st.expect_body)
        if (reply.find(want) == std::string::npos) return "got " + status_line(reply) + " without " + want;
    return {};
}

// Returns the first header of that name, compared without regard to case. For "SID: uuid:1" the
// colon is found at offset 3, the blank is skipped and "uuid:1" comes back. A missing header and
// an empty value both give an empty string.
std::string header_value(const std::string& reply, const char* name) {
    size_t head_end = reply.find("\r\n\r\n");
    size_t pos = reply.find("\r\n");
    const size_t nlen = strlen(name);
    // Starting at the first CRLF skips the status line. The last header's CRLF lies at head_end,
    // so the loop stops there and never takes body text for a header; with no blank line, head_end
    // is npos and the whole text is scanned.
    while (pos != std::string::npos && pos < head_end) {
        size_t line = pos + 2;
        size_t eol = reply.find("\r\n", line);
        if (eol == std::string::npos) break;
        // The length test comes first: it makes sure that the position of the colon lies within
        // this line.
        if (eol - line > nlen && reply[line + nlen] == ':' && strncasecmp(reply.c_str() + line, name, nlen) == 0) {
            size_t v = line + nlen + 1;
            while (v < eol && (reply[v] == ' ' || reply[v] == '\t')) ++v;
            return reply.substr(v, eol - v);
        }
        pos = eol;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Callback listener: answers every event message with 200 at once

std::atomic<long> notifies{0};
int listen_sock = -1;

// Takes one connection at a time on a single thread. main compares the number counted here with
// the good SUBSCRIBE steps before it lets this loop end.
void listener_loop() {
    char buf[16384];
    while (!stop_all.load()) {
        pollfd p{listen_sock, POLLIN, 0};
        // Waiting at most 100 ms at a time, instead of blocking in accept, is what lets the loop
        // notice stop_all when nobody connects.
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A sender that falls silent holds up this single thread for 2 seconds at most per read.
        set_timeouts(c, 2);
        std::string msg;
        // npos stands for "length not yet known", so the header block is evaluated just once, when
        // its blank line has come.
        size_t need = std::string::npos;
        for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            msg.append(buf, static_cast<size_t>(n));
            size_t head = msg.find("\r\n\r\n");
            if (head != std::string::npos && need == std::string::npos) {
                std::string cl = header_value(msg.substr(0, head + 4), "Content-Length");
                // head is where the blank line starts, so 4 more bytes end the header block. With
                // head at 146 and Content-Length 40, need is 190. Without the header the message
                // ends at the blank line.
                need = head + 4 + static_cast<size_t>(cl.empty() ? 0 : atol(cl.c_str()));
            }
            if (need != std::string::npos && msg.size() >= need) break;
            if (msg.size() > (1u << 16)) break;  // no event message is this long
        }
        if (msg.rfind("NOTIFY ", 0) == 0) {
            notifies.fetch_add(1);
            static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            // The size of the array includes the terminating NUL, which must not go out on the
            // wire.
            send_all(c, ok, sizeof ok - 1);
        }
        close(c);
    }
}

// ---------------------------------------------------------------------------
// The three kinds of step

std::string run_http(step& st, std::string* reply) {
    std::string err = http_exchange(opt.target, st.request, reply);
    // A failure of the connection is reported before the content is judged, since the reply may
    // then be only partial.
    if (!err.empty()) return err;
    return check_reply(st, *reply);
}

// One step is two exchanges on two connections, and the measured latency covers both. The first
// failure ends the step, its text naming the request that failed. On success reply holds the
// answer to the UNSUBSCRIBE, whose size the worker then records.
std::string run_gena(step& st, int worker, std::string* reply) {
    char host[32];
    char cb[32];
    inet_ntop(AF_INET, &opt.target.sin_addr, host, sizeof host);
    inet_ntop(AF_INET, &opt.listen.sin_addr, cb, sizeof cb);
    char req[1024];
    // One callback path per client, so concurrent clients do not replace
    // each other's subscriptions.
    snprintf(req, sizeof req,
             "SUBSCRIBE %s HTTP/1.1\r\nHOST: %s:%u\r\nCALLBACK: <http://%s:%u/evt%d>\r\n"
             "NT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n",
             st.request.c_str(), host, ntohs(opt.target.sin_port), cb, ntohs(opt.listen.sin_port), worker);
    std::string err = http_exchange(opt.target, req, reply);
    if (!err.empty()) return "SUBSCRIBE: " + err;
    if (reply->rfind("HTTP/1.1 200 ", 0) != 0) return "SUBSCRIBE got " + status_line(*reply);
    // A copy, which has to be taken now: the second exchange clears and refills reply.
    std::string sid = header_value(*reply, "SID");
    if (sid.empty()) return "SUBSCRIBE got " + status_line(*reply) + " without SID";
    snprintf(req, sizeof req, "UNSUBSCRIBE %s HTTP/1.1\r\nHOST: %s:%u\r\nSID: %s\r\n\r\n", st.request.c_str(), host,
             ntohs(opt.target.sin_port), sid.c_str());
    err = http_exchange(opt.target, req, reply);
    if (!err.empty()) return "UNSUBSCRIBE: " + err;
    if (reply->rfind("HTTP/1.1 200 ", 0) != 0) return "UNSUBSCRIBE got " + status_line(*reply);
    return {};
}

// Sends one search and counts the datagrams that answer it. Each call opens its own socket with
// the port left at 0, so the kernel picks one and answers to other clients' searches arrive
// elsewhere.
std::string run_ssdp(step& st, std::string* reply) {
    reply->clear();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + strerror(errno);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr = opt.ssdp_from;
    std::string err;
    // A TTL of 1 keeps the search on the local network, and switching the loop off keeps the
    // kernel from handing a copy to group members on the sending side.
    unsigned char ttl = 1;
    unsigned char loop = 0;
    // Binding fixes the source address, which is where the answers are sent; IP_MULTICAST_IF
    // chooses the interface the search leaves by. Both must be set before the sendto below.
    if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &opt.ssdp_from, sizeof opt.ssdp_from) != 0 ||
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        err = std::string("socket setup: ") + strerror(errno);
        close(s);
        return err;
    }
    char msg[512];
    int len = snprintf(msg, sizeof msg,
                       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
                       "ST: %s\r\n\r\n",
                       st.request.c_str());
    if (sendto(s, msg, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&opt.ssdp_to), sizeof opt.ssdp_to) !=
        len) {
        err = std::string("sendto: ") + strerror(errno);
        close(s);
        return err;
    }
    // One limit for all answers together, so a slow stream of responses cannot extend the wait.
    const double until = now_s() + opt.io_timeout;
    int got = 0;
    std::string bad_reply;
    char buf[2048];
    // Ends with the last expected response, so the latency is the time until that one arrived;
    // later ones are dropped with the socket. With --responses 0 nothing is awaited and sending
    // alone is a success.
    while (got < st.responses) {
        // Worked out anew in each round: with a 5 s time-out and 3.2 s gone, poll may wait 1800
        // ms. Less than a millisecond rounds down to 0 and ends the wait. A failed or expired poll
        // comes back here too.
        int left_ms = static_cast<int>((until - now_s()) * 1000);
        if (left_ms <= 0) break;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, left_ms) <= 0) continue;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string r(buf, static_cast<size_t>(n));
        if (r.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
            ++got;
            reply->append(r);
        } else if (bad_reply.empty()) {
            // Only the first answer that is not a 200 is kept, to explain the failure if too few
            // good ones come; if enough do, it is ignored.
            bad_reply = r;
        }
    }
    close(s);
    if (got < st.responses) {
        char text[96];
        snprintf(text, sizeof text, "got %d of %d responses", got, st.responses);
        if (!bad_reply.empty()) return std::string(text) + " and " + status_line(bad_reply);
        return text;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Clients

struct worker_result {
    // Entry n here and entry n of done_at belong to the same answer. Each worker fills only its
    // own result and main reads it after the join, so no lock is needed.
    std::vector<double> latencies;  // seconds, good answers only
    std::vector<double> done_at;    // completion times of the good answers
    // Set after bad answers too, so the elapsed time covers them; stays 0 for a worker that ran no
    // step.
    double last_done = 0;
};

// When the count ran out: until then every client was busy. A client whose
// SYN was dropped waits a second or more for its retry, and such a tail at
// the end of a short run would say more about the retry timer than about
// the server; the rate is therefore taken over the busy part of the run.
std::atomic<double> exhausted_at{0};

// One client: takes a ticket, runs the step it maps to, books the outcome, and repeats until the
// tickets, the time or the permitted bad answers run out. A step in progress is finished before
// stop_all is looked at again.
void worker(int id, worker_result* out) {
    std::string reply;
    const long nsteps = static_cast<long>(steps.size());
    while (!stop_all.load()) {
        long i = next_index.fetch_add(1);
        if (i >= opt.count) {
            double zero = 0;
            // Only the first worker to find the count used up succeeds in replacing the 0; for the
            // others the exchange fails and the earlier time stands.
            exhausted_at.compare_exchange_strong(zero, now_s());
            break;
        }
        if (now_s() >= deadline) {
            // Reached only with a ticket below the count in hand, so the flag means that work was
            // left undone. A run that used up its count has left the loop above.
            hit_deadline.store(true);
            break;
        }
        // With three steps, ticket 7 runs steps[1], as 7 % 3 is 1. The order is global: one client
        // may see the steps in another sequence.
        step* st = steps[static_cast<size_t>(i % nsteps)];
        if (st->dropped.load()) {
            // Pick the next step that is still in the mix, if any.
            step* alt = nullptr;
            // For three steps and ticket 4, whose steps[1] is dropped, this tries steps[2] and
            // then steps[0]. The count is thus still used in full, with the step after a dropped
            // one taking over its share.
            for (long j = 1; j < nsteps && !alt; ++j) {
                step* c = steps[static_cast<size_t>((i + j) % nsteps)];
                if (!c->dropped.load()) alt = c;
            }
            // Every step is dropped, and since the flag is never cleared, the other workers will
            // end here as well.
            if (!alt) break;
            st = alt;
        }
        const double t0 = now_s();
        std::string err;
        switch (st->k) {
            case kind::http:
                err = run_http(*st, &reply);
                break;
            case kind::gena:
                err = run_gena(*st, id, &reply);
                break;
            case kind::ssdp:
                err = run_ssdp(*st, &reply);
                break;
        }
        const double t1 = now_s();
        out->last_done = t1;
        if (err.empty()) {
            st->ok.fetch_add(1);
            // Any success breaks the row, so only a step that fails without a good answer in
            // between gets dropped.
            st->failures_in_row.store(0);
            st->reply_bytes.store(static_cast<long>(reply.size()));
            out->latencies.push_back(t1 - t0);
            out->done_at.push_back(t1);
            continue;
        }
        st->bad.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(st->lock);
            if (st->first_bad.empty()) st->first_bad = err;
        }
        // fetch_add returns the old value, hence the + 1: with drop_after 3, the failure that
        // finds 2 drops the step. The first condition also keeps the counter still while the
        // option is off.
        if (opt.drop_after > 0 && st->failures_in_row.fetch_add(1) + 1 >= opt.drop_after) st->dropped.store(true);
        long b = total_bad.fetch_add(1) + 1;
        // With the default of 1, the first bad answer ends the run. The comparison is >= because
        // several workers may pass the limit together.
        if (opt.max_bad > 0 && b >= opt.max_bad) stop_all.store(true);
    }
}

// Anything outside printable ASCII is escaped byte by byte, so the output stays valid JSON even
// when first_bad quotes raw bytes of a reply. The unsigned type matters: a negative char would be
// printed as a longer escape.
void json_string(const std::string& s) {
    putchar('"');
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20 || c >= 0x7f)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t idx = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(idx, sorted.size() - 1)];
}

// Best effort: the mask stays as it is when it holds a single CPU, which must not be taken away,
// or does not contain this one.
void avoid_cpu(int cpu) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    if (CPU_COUNT(&set) <= 1 || !CPU_ISSET(cpu, &set)) return;
    CPU_CLR(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the arguments are parsed, so that --ssdp-to can replace it.
    opt.ssdp_to.sin_family = AF_INET;
    opt.ssdp_to.sin_port = htons(1900);
    inet_aton("239.255.255.250", &opt.ssdp_to.sin_addr);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value, so a branch must call it exactly once per option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        // Step options go to the step added last, which makes their place on the command line
        // significant.
        auto last = [&]() -> step& {
            if (steps.empty()) usage((a + " before any step").c_str());
            return *steps.back();
        };
        if (a == "--target") {
            if (!parse_addr(value(), &opt.target)) usage("bad --target");
            opt.have_target = true;
        } else if (a == "--listen") {
            if (!parse_addr(value(), &opt.listen)) usage("bad --listen");
            opt.have_listen = true;
        } else if (a == "--ssdp-from") {
            if (inet_aton(value(), &opt.ssdp_from) == 0) usage("bad --ssdp-from");
            opt.have_ssdp_from = true;
        } else if (a == "--ssdp-to") {
            if (!parse_addr(value(), &opt.ssdp_to)) usage("bad --ssdp-to");
        } else if (a == "--count") {
            opt.count = atol(value());
        } else if (a == "--concurrency") {
            // At least 1, because the count is divided by it further down.
            opt.concurrency = std::max(1, atoi(value()));
        } else if (a == "--time-limit") {
            opt.time_limit = atof(value());
        } else if (a == "--io-timeout") {
            opt.io_timeout = atof(value());
        } else if (a == "--max-bad") {
            opt.max_bad = atol(value());
        } else if (a == "--drop-after") {
            opt.drop_after = atoi(value());
        } else if (a == "--avoid-cpu") {
            opt.avoid_cpu = atoi(value());
        } else if (a == "--http") {
            auto* st = new step(kind::http);
            // The path serves as the default name and to open the file; a later --name replaces it
            // after the file has been read.
            st->name = value();
            st->request = read_file(st->name.c_str());
            steps.push_back(st);
        } else if (a == "--gena") {
            auto* st = new step(kind::gena);
            st->request = value();
            st->name = "SUBSCRIBE+UNSUBSCRIBE " + st->request;
            steps.push_back(st);
        } else if (a == "--msearch") {
            auto* st = new step(kind::ssdp);
            st->request = value();
            st->name = "M-SEARCH " + st->request;
            steps.push_back(st);
        } else if (a == "--name") {
            last().name = value();
        } else if (a == "--expect") {
            last().expect = value();
        } else if (a == "--expect-body") {
            last().expect_body.push_back(value());
        } else if (a == "--responses") {
            last().responses = atoi(value());
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    if (steps.empty()) usage("no step");
    bool need_target = false;
    bool need_listen = false;
    bool need_from = false;
    for (step* st : steps) {
        // Only the addresses that the chosen kinds of step use are demanded: a run of M-SEARCH
        // alone needs no target.
        need_target |= st->k != kind::ssdp;
        need_listen |= st->k == kind::gena;
        need_from |= st->k == kind::ssdp;
    }
    if (need_target && !opt.have_target) usage("--target is needed");
    if (need_listen && !opt.have_listen) usage("--gena needs --listen");
    if (need_from && !opt.have_ssdp_from) usage("--msearch needs --ssdp-from");
    if (opt.count < 0 || opt.time_limit <= 0 || opt.io_timeout <= 0) usage("bad count or time");
    // Before any thread is created, since threads inherit the affinity mask of the one that starts
    // them.
    if (opt.avoid_cpu >= 0) avoid_cpu(opt.avoid_cpu);

    std::thread listener;
    if (need_listen) {
        // Already listening before the first worker starts, so that the event of the very first
        // SUBSCRIBE finds an open port. SO_REUSEADDR allows a new run to bind while connections of
        // the last one are in TIME_WAIT.
        listen_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listen_sock, reinterpret_cast<sockaddr*>(&opt.listen), sizeof opt.listen) != 0 ||
            listen(listen_sock, 64) != 0) {
            fprintf(stderr, "loadgen: listener: %s\n", strerror(errno));
            return 1;
        }
        listener = std::thread(listener_loop);
    }

    const double start = now_s();
    deadline = start + opt.time_limit;
    std::vector<worker_result> results(static_cast<size_t>(opt.concurrency));
    for (auto& r : results) {
        // Room for an even share and some more, to keep reallocation out of the run: 1000 requests
        // on 8 clients reserve 141 entries. A client that gets more than that just makes its
        // vector grow.
        r.latencies.reserve(static_cast<size_t>(opt.count / opt.concurrency + 16));
        r.done_at.reserve(static_cast<size_t>(opt.count / opt.concurrency + 16));
    }
    std::vector<std::thread> threads;
    // The workers hold pointers into results, so the vector must not change size before they are
    // joined.
    for (int t = 0; t < opt.concurrency; ++t) threads.emplace_back(worker, t, &results[static_cast<size_t>(t)]);
    for (auto& t : threads) t.join();

    // If no step ran at all, end stays at start, the elapsed time is 0 and the rates below are
    // printed as 0.
    double end = start;
    std::vector<double> all;
    for (auto& r : results) {
        end = std::max(end, r.last_done);
        all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    }
    long gena_ok = 0;
    for (step* st : steps)
        if (st->k == kind::gena) gena_ok += st->ok.load();
    if (need_listen) {
        // Each initial event is sent before the SUBSCRIBE connection closes;
        // give the listener a moment to count the last one.
        const double until = now_s() + 2;
        while (notifies.load() < gena_ok && now_s() < until) usleep(10000);
        // Only after the wait above, as the listener stops counting once it sees this. The socket
        // is closed after the join, when the thread no longer uses it.
        stop_all.store(true);
        listener.join();
        close(listen_sock);
    }
    std::sort(all.begin(), all.end());
    long ok = 0;
    long bad = 0;
    for (step* st : steps) {
        ok += st->ok.load();
        bad += st->bad.load();
    }
    const double elapsed = end - start;
    // Busy part: up to when the count ran out, or the whole run when the
    // time limit ended it first.
    double busy_end = exhausted_at.load();
    // exhausted_at is still 0 if no worker ran out of tickets. It can also lie just after the last
    // answer, as with a single client, which notices the end only after finishing its work.
    if (busy_end <= start || busy_end > end) busy_end = end;
    long busy_done = 0;
    for (auto& r : results)
        for (double t : r.done_at)
            if (t <= busy_end) ++busy_done;
    // If 990 of 1000 good answers are in after 2 s and the last one after 5 s, rps is 990 / 2 =
    // 495 while rps_all is 1000 / 5 = 200.
    const double busy = busy_end - start;
    printf(
        "{\"ok\": %ld, \"bad\": %ld, \"elapsed_s\": %.6f, \"rps\": %.1f, \"rps_all\": %.1f, \"busy_s\": %.6f, "
        "\"p50_us\": %.1f, \"p99_us\": %.1f, "
        "\"max_us\": %.1f, \"concurrency\": %d, \"notifies\": %ld, \"timed_out\": %s, \"steps\": [",
        ok, bad, elapsed, busy > 0 ? static_cast<double>(busy_done) / busy : 0.0,
        elapsed > 0 ? static_cast<double>(ok) / elapsed : 0.0, busy, percentile(all, 0.50) * 1e6,
        percentile(all, 0.99) * 1e6, all.empty() ? 0.0 : all.back() * 1e6, opt.concurrency, notifies.load(),
        hit_deadline.load() ? "true" : "false");
    for (size_t i = 0; i < steps.size(); ++i) {
        step* st = steps[i];
        printf("%s{\"name\": ", i ? ", " : "");
        json_string(st->name);
        printf(", \"ok\": %ld, \"bad\": %ld, \"dropped\": %s, \"reply_bytes\": %ld, \"first_bad\": ", st->ok.load(),
               st->bad.load(), st->dropped.load() ? "true" : "false", st->reply_bytes.load());
        json_string(st->first_bad);
        putchar('}');
    }
    printf("]}\n");
    // The exit status is 0 even if answers were bad or the time ran out; a caller has to look at
    // the JSON fields.
    return 0;
}

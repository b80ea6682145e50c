// SPDX-License-Identifier: BSD-2-Clause
// serve: the WPS process's end of the relay, answering as the command line
// tells.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "modes.h"

namespace standin {

namespace {

// Plays the receiving end of the relay: it listens on one loopback port per index, prints what
// arrives and sends back the answers configured for that message type. parse_answer first turns
// the --answer arguments into g_answers, with the payload bytes stored in g_pool. run_serve then
// loops over pselect, hands each readable socket to serve_one, and that calls send_answers. The
// Run object carries the deadline and the reason for ending through these calls; once the reason
// is set, the loop stops and a final line reports it. Everything runs in one thread, so an
// answer's delay also holds up reception and strays.
constexpr size_t kPoolSize = 4 * 65536;  // all answer payloads given by hex, text or file

enum class Source { none, echo, bytes };

// One configured answer. The have_ flags separate a value given on the command line, zero
// included, from one that send_answers derives from the request or the payload.
struct Answer {
    Source source = Source::none;
    size_t offset = 0;  // into g_pool
    size_t length = 0;
    bool have_type = false;
    uint32_t type = 0;
    uint32_t delay_ms = 0;
    bool have_size = false;
    size_t size = 0;
    bool have_len = false;
    uint32_t len = 0;
    bool have_addr = false;
    char addr[kAddrSize] = {};
};

struct AnswerList {
    Answer list[kMaxAnswers];
    size_t count = 0;
};

unsigned char g_pool_data[kPoolSize];
ByteBuf g_pool{g_pool_data, sizeof g_pool_data};
AnswerList g_answers[2];  // for types 2 and 3

unsigned char g_recv[kRecvCapacity];
unsigned char g_send[kMaxDatagram];

// Parses one TYPE=ITEM,... argument and appends an answer to that type's list; answers are later
// sent in the order they were added. Commas always separate items, so a text or a path cannot
// contain one: "text:a,b" is read as the text "a" and an unknown item "b".
void parse_answer(const char* arg) {
    const string_view s(arg);
    const size_t eq = s.find('=');
    uint64_t type = 0;
    if (eq == string_view::npos || !parse_u64(s.substr(0, eq), 3, type) || type < 2)
        usage_error("--answer '%s': expected TYPE=ITEM[,ITEM...] with TYPE 2 or 3", arg);
    AnswerList& list = g_answers[type - 2];
    if (list.count == kMaxAnswers) usage_error("more than %zu answers of type %u", kMaxAnswers, unsigned(type));
    Answer& ans = list.list[list.count++];
    string_view rest = s.substr(eq + 1);
    while (true) {
        const size_t comma = rest.find(',');
        // Without a comma, find returned npos and substr takes all that is left, which makes this
        // the last item.
        const string_view item = rest.substr(0, comma);
        const int item_len = static_cast<int>(item.size());
        const bool payload_item = item == "echo" || item == "empty" || item.starts_with("hex:") ||
                                  item.starts_with("text:") || item.starts_with("file:");
        if (payload_item) {
            if (ans.source != Source::none) usage_error("--answer '%s': more than one payload", arg);
            ans.source = item == "echo" ? Source::echo : Source::bytes;
            // The payload is whatever the pool gains from here on. "echo" and "empty" add nothing
            // and keep a length of 0.
            ans.offset = g_pool.len;
            bool fits = true;
            if (item.starts_with("hex:")) {
                const Fill f = append_hex(g_pool, item.substr(4));
                if (f == Fill::bad) usage_error("--answer '%s': bad hex '%.*s'", arg, item_len, item.data());
                fits = f == Fill::ok;
            } else if (item.starts_with("text:")) {
                fits = g_pool.put(item.substr(5));
            } else if (item.starts_with("file:")) {
                static char path[4096];
                const string_view p = item.substr(5);
                if (p.size() >= sizeof path) usage_error("--answer '%s': path too long", arg);
                // The item is a slice of the argument and may be followed by a comma, so the path
                // is copied out to get its terminating NUL.
                memcpy(path, p.data(), p.size());
                path[p.size()] = '\0';
                append_file(g_pool, path);
            }
            if (!fits) usage_error("answer payloads exceed %zu bytes in total", kPoolSize);
            ans.length = g_pool.len - ans.offset;
            if (ans.length > kMaxPayload) usage_error("--answer '%s': payload over %zu bytes", arg, kMaxPayload);
        } else if (item.starts_with("type=")) {
            uint64_t v = 0;
            if (!parse_u64(item.substr(5), UINT32_MAX, v)) usage_error("--answer '%s': bad type", arg);
            ans.have_type = true;
            ans.type = static_cast<uint32_t>(v);
        } else if (item.starts_with("delay=")) {
            uint64_t v = 0;
            if (!parse_u64(item.substr(6), kMaxDelayMs, v)) usage_error("--answer '%s': bad delay", arg);
            ans.delay_ms = static_cast<uint32_t>(v);
        } else if (item.starts_with("size=")) {
            uint64_t v = 0;
            if (!parse_u64(item.substr(5), kMaxPayload, v))
                usage_error("--answer '%s': bad size (0 to %zu)", arg, kMaxPayload);
            ans.have_size = true;
            ans.size = static_cast<size_t>(v);
        } else if (item.starts_with("len=")) {
            uint64_t v = 0;
            if (!parse_u64(item.substr(4), UINT32_MAX, v)) usage_error("--answer '%s': bad len", arg);
            ans.have_len = true;
            ans.len = static_cast<uint32_t>(v);
        } else if (item.starts_with("addr=")) {
            const string_view t = item.substr(5);
            if (t.size() >= kAddrSize) usage_error("--answer '%s': addr over %zu characters", arg, kAddrSize - 1);
            ans.have_addr = true;
            // The field starts out zeroed and at most 15 characters are copied, so its last byte
            // stays NUL.
            memcpy(ans.addr, t.data(), t.size());
        } else {
            usage_error("--answer '%s': unknown item '%.*s'", arg, item_len, item.data());
        }
        if (comma == string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (ans.source == Source::none) usage_error("--answer '%s': no payload (echo, empty, hex:, text: or file:)", arg);
}

// Waits up to ms milliseconds, or until the signal flag is set.
void wait_for(uint64_t ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    pselect(0, nullptr, nullptr, nullptr, &ts, &g_wait_mask);
}

struct Run {
    const Args* args;
    uint64_t deadline = UINT64_MAX;  // from --timeout
    const char* reason = nullptr;    // set when the run must end
    int send_fd = -1;
};

// Sleeps for an answer's delay; false when the run ended meanwhile.
bool sleep_ms(Run& run, uint32_t ms) {
    // An absolute end time keeps the delay exact when a wait returns early and the loop goes round
    // again.
    const uint64_t until = now_ms() + ms;
    for (;;) {
        if (g_stop) {
            run.reason = "signal";
            return false;
        }
        const uint64_t now = now_ms();
        if (now >= run.deadline) {
            run.reason = "timeout";
            return false;
        }
        if (now >= until) return true;
        // Both limits are still ahead of now at this point, so the subtraction cannot wrap.
        wait_for((until < run.deadline ? until : run.deadline) - now);
    }
}

// Sends every answer configured for the request's type, in order, and returns false only when a
// delay was cut short by a signal or the deadline. The request must hold at least a full header,
// which serve_one checks. Requests of other types get no answer.
bool send_answers(Run& run, unsigned index, const unsigned char* req, size_t req_size) {
    const uint32_t req_type = read_u32(req + kTypeOffset);
    if (req_type != 2 && req_type != 3) return true;
    const AnswerList& list = g_answers[req_type - 2];
    for (size_t i = 0; i < list.count; ++i) {
        const Answer& ans = list.list[i];
        if (ans.delay_ms != 0 && !sleep_ms(run, ans.delay_ms)) return false;

        // An echo reads from the receive buffer while the answer is built in g_send, so the
        // request stays intact for the answers that follow.
        const unsigned char* src = ans.source == Source::echo ? req + kHeaderSize : g_pool.data + ans.offset;
        const size_t src_len = ans.source == Source::echo ? req_size - kHeaderSize : ans.length;
        const size_t size = ans.have_size ? ans.size : src_len;
        unsigned char* payload = g_send + kHeaderSize;
        // A size larger than the source repeats it and a smaller one cuts it: bytes 01 02 with
        // size=5 give 01 02 01 02 01. An empty source is filled with zeros, which also avoids a
        // modulo by zero.
        for (size_t j = 0; j < size; ++j) payload[j] = src_len == 0 ? 0 : src[j % src_len];

        write_u32(g_send + kTypeOffset, ans.have_type ? ans.type : req_type);
        memset(g_send + kAddrOffset, 0, kAddrSize);
        if (ans.have_addr) {
            memcpy(g_send + kAddrOffset, ans.addr, kAddrSize);
        } else {
            // The request's text up to its terminator; a field without one is cut
            // to 15 characters so the answer's field is always terminated.
            size_t n = 0;
            while (n < kAddrSize - 1 && req[kAddrOffset + n] != 0) ++n;
            memcpy(g_send + kAddrOffset, req + kAddrOffset, n);
        }
        // The length field can be set apart from the real payload size, so len= can announce more
        // or fewer bytes than are sent.
        write_u32(g_send + kLengthOffset, ans.have_len ? ans.len : static_cast<uint32_t>(size));

        const unsigned port = kAnswerBase + index;
        const sockaddr_in to = loopback(port);
        if (sendto(run.send_fd, g_send, kHeaderSize + size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            // The daemon may simply not be there yet; keep serving.
            const int saved = errno;
            fprintf(stderr, "%s: send to 127.0.0.1:%u: %s\n", kProg, port, strerror(saved));
            continue;
        }
        print_datagram("sent", index, g_send, kHeaderSize + size, run.args->full);
    }
    return true;
}

// One unsolicited datagram of the --stray type to every index's answer port.
void send_strays(const Run& run) {
    static constexpr unsigned char kStrayPayload[] = {'s', 't', 'r', 'y'};
    unsigned char d[kHeaderSize + sizeof kStrayPayload] = {};
    // The rest of the header was zeroed with the array, so the address field is empty text.
    write_u32(d + kTypeOffset, run.args->stray_type);
    write_u32(d + kLengthOffset, sizeof kStrayPayload);
    memcpy(d + kHeaderSize, kStrayPayload, sizeof kStrayPayload);
    for (size_t i = 0; i < run.args->index_count; ++i) {
        const unsigned index = run.args->indexes[i];
        const sockaddr_in to = loopback(kAnswerBase + index);
        // A failed stray is passed over without a message, and strays do not count as messages in
        // run_serve.
        if (sendto(run.send_fd, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) continue;
        print_datagram("stray", index, d, sizeof d, run.args->full);
    }
}

// Receives and handles one datagram; false when the run ended meanwhile.
bool serve_one(Run& run, unsigned index, int fd, bool& got) {
    got = false;
    // Linux may report a socket readable and then drop the datagram on a bad checksum.
    // MSG_DONTWAIT keeps such a case from blocking the loop; it comes back as EAGAIN and is
    // treated as nothing received.
    const ssize_t r = recv(fd, g_recv, sizeof g_recv, MSG_DONTWAIT | MSG_TRUNC);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        system_error("receive on 127.0.0.1:%u", kRelayBase + index);
    }
    got = true;
    // No IPv4 datagram exceeds the buffer; the cap only keeps that true by construction.
    const size_t size = static_cast<size_t>(r) < sizeof g_recv ? static_cast<size_t>(r) : sizeof g_recv;
    // Without a whole header there is no type or address to read, so the bytes are only printed.
    // The datagram still counts towards --count and restarts the idle time.
    if (size < kHeaderSize) {
        g_line.text("short index=");
        g_line.number(index);
        g_line.text(" size=");
        g_line.number(size);
        g_line.text(" data=");
        g_line.hex(g_recv, size, run.args->full);
        g_line.end();
        return true;
    }
    print_datagram("recv", index, g_recv, size, run.args->full);
    return send_answers(run, index, g_recv, size);
}

}  // namespace

int run_serve(const Args& a) {
    if (a.item_count != 0) usage_error("serve takes no arguments");
    // Arguments are parsed before any socket is bound, so a mistake in them ends the process
    // before "ready" appears.
    for (size_t i = 0; i < a.answer_count; ++i) parse_answer(a.answers[i]);

    // Must come before the "ready" line, so that a signal sent by whoever read that line ends the
    // run in an orderly way.
    catch_stop_signals();

    // Slots follow the position in a.indexes, not the index number itself.
    static Fd socks[kMaxIndex + 1];
    int max_fd = -1;
    for (size_t i = 0; i < a.index_count; ++i) {
        const unsigned port = kRelayBase + a.indexes[i];
        socks[i].reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (socks[i].get() < 0) system_error("socket");
        const sockaddr_in at = loopback(port);
        if (bind(socks[i].get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) < 0)
            system_error("bind 127.0.0.1:%u", port);
        if (socks[i].get() > max_fd) max_fd = socks[i].get();
    }
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
    if (max_fd >= FD_SETSIZE) usage_error("too many indexes");
    Fd send_sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (send_sock.get() < 0) system_error("socket");

    // Printed only once all ports are bound, so a reader may start sending as soon as it sees this
    // line.
    g_line.text("ready index=");
    for (size_t i = 0; i < a.index_count; ++i) {
        if (i != 0) g_line.text(",");
        g_line.number(a.indexes[i]);
    }
    g_line.end();

    Run run;
    run.args = &a;
    run.send_fd = send_sock.get();
    const uint64_t start = now_ms();
    if (a.have_timeout) run.deadline = start + a.timeout_ms;
    uint64_t last = start;
    uint64_t messages = 0;
    uint64_t next_stray = a.have_stray ? start + a.stray_ms : UINT64_MAX;

    // Each round checks the reasons to end, then takes the nearest of deadline, next stray and
    // idle limit as the time to wake up. The signal comes first, then the count, the timeout and
    // the idle limit, so when several apply the earliest in that order is reported.
    while (run.reason == nullptr) {
        if (g_stop) {
            run.reason = "signal";
            break;
        }
        if (a.count != 0 && messages >= a.count) {
            run.reason = "count";
            break;
        }
        const uint64_t now = now_ms();
        uint64_t until = run.deadline;
        if (now >= run.deadline) {
            run.reason = "timeout";
            break;
        }
        if (now >= next_stray) {
            send_strays(run);
            // Missed periods (an answer's delay ran) are not made up.
            next_stray = now + a.stray_ms;
        }
        if (next_stray < until) until = next_stray;
        if (a.have_idle) {
            if (now >= last + a.idle_ms) {
                run.reason = "idle";
                break;
            }
            // With an idle limit of 2000 ms, the last message at 5000 and now at 6500, until
            // becomes 7000 and the wait lasts 500 ms.
            if (last + a.idle_ms < until) until = last + a.idle_ms;
        }
        fd_set readable;
        // pselect overwrites the set with its result, so it is filled again each round.
        FD_ZERO(&readable);
        for (size_t i = 0; i < a.index_count; ++i) FD_SET(socks[i].get(), &readable);
        timespec ts{};
        if (until != UINT64_MAX) {
            // until is never before now here: a deadline or idle limit already reached has left
            // the loop, and a due stray has been moved ahead.
            ts.tv_sec = static_cast<time_t>((until - now) / 1000);
            ts.tv_nsec = static_cast<long>((until - now) % 1000) * 1000000;
        }
        const int n =
            pselect(max_fd + 1, &readable, nullptr, nullptr, until == UINT64_MAX ? nullptr : &ts, &g_wait_mask);
        if (n < 0) {
            // Back to the top of the loop, where g_stop is checked.
            if (errno == EINTR) continue;
            system_error("select");
        }
        for (size_t i = 0; n > 0 && i < a.index_count && run.reason == nullptr; ++i) {
            if (!FD_ISSET(socks[i].get(), &readable)) continue;
            bool got = false;
            const bool going = serve_one(run, a.indexes[i], socks[i].get(), got);
            if (got) {
                ++messages;
                // Taken after the answers went out, so their delays do not use up the idle time.
                last = now_ms();
            }
            if (!going) break;
            // Stops before reading another ready socket, so no more than count datagrams are
            // handled; the top of the loop then sets the reason.
            if (a.count != 0 && messages >= a.count) break;
        }
    }

    g_line.text("done reason=");
    g_line.text(run.reason);
    g_line.text(" messages=");
    g_line.number(messages);
    g_line.end();
    return 0;
}

}  // namespace standin

// SPDX-License-Identifier: BSD-2-Clause
// Trace on demand: with ZAVUPNP_TRACE=stderr or ZAVUPNP_TRACE=syslog in the
// environment the daemon writes one line per event it handles (HTTP
// requests, SOAP actions and their relay, subscriptions, event messages,
// searches, local commands, relay datagrams it drops). Integrators read it to
// see why a registrar does not find the access point or gets nothing back.
//
// Every call site tests upnp_trace_enabled before it calls in here, so an
// unset trace costs one test per event and nothing is formatted. Text that
// comes from the network or a local process is escaped (control bytes,
// non-ASCII, backslash and double quote as \xNN) and cut visibly at a fixed
// length; a line never exceeds its fixed buffer.
//
// The sink is never waited for: a pipe nobody reads or a syslog daemon that
// does not keep up costs lines, counted, not the loop's time.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "upnp.h"
#include "upnp_util.h"
#include "wfa_relay.h"

bool upnp_trace_enabled;

namespace {

enum class sink { none, descriptor, system_log };
sink trace_sink = sink::none;

// How a line reaches the descriptor without waiting for it.
enum class write_path {
    plain,   // a file, which takes every write at once; or our own non-blocking opening
    socket,  // send with MSG_DONTWAIT
    polled,  // a pipe or terminal we could not open anew: written only when poll says it has room
};
int trace_fd = STDERR_FILENO;
write_path trace_path = write_path::plain;
unique_fd own_fd;       // a pipe or terminal opened anew, non-blocking, so the shared one keeps its flags
unique_fd log_sock;     // syslog: a datagram socket of our own on /dev/log
unsigned long dropped;  // lines the sink did not take since the last one it did
bool line_open;         // a write took part of a line: the next one ends it first

constexpr char LOG_PATH[] = "/dev/log";
constexpr char LOG_IDENT[] = "zavupnp";
constexpr char DROP_NOTE[] = "trace: %lu lines dropped before this one: the sink did not take them at once";

constexpr char STDERR_PREFIX[] = "zavupnp trace: ";
constexpr int LINE_SIZE = 1024;    // one trace line, prefix and LF included
constexpr size_t FIELD_MAX = 200;  // escaped characters of one received text
constexpr char CUT_MARK[] = "...[cut]";
constexpr char LINE_CUT_MARK[] = " [line cut]";

// What is known of the current HTTP request once it reaches its handler: the
// handler may reuse the message buffer for its reply.
struct request_note {
    bool dispatched;
    char method[16];
    char uri[FIELD_MAX + sizeof CUT_MARK];
    int reply_status;  // 0: the handler's own reply (200 unless SOAP noted a fault)
};
request_note note;

// The relay exchange of the current SOAP action, told by the relay.
struct relay_note {
    bool used;
    int type;
    int sent;
    int answer;  // payload bytes of the answer; -1 when none is awaited
    long long ms;
};
relay_note relay;

bool must_escape(unsigned char c) { return c < 0x20 || c >= 0x7f || c == '\\' || c == '"'; }

// Appends received text, escaped, up to FIELD_MAX output characters; a
// longer text ends in CUT_MARK. `len` is the input's length: a NUL inside
// (a datagram may hold one) is shown like any other control byte.
void put_escaped(strbuf& out, const char* text, size_t len) {
    if (!text) {
        out.puts("-");
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    size_t written = 0;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char esc[4];
        size_t n = 1;
        if (must_escape(c)) {
            esc[0] = '\\';
            esc[1] = 'x';
            esc[2] = hex[c >> 4];
            esc[3] = hex[c & 15];
            n = 4;
        } else {
            esc[0] = static_cast<char>(c);
        }
        if (written + n > FIELD_MAX) {
            out.puts(CUT_MARK);
            return;
        }
        out.put(esc, n);
        written += n;
    }
}

void put_text(strbuf& out, const char* text) { put_escaped(out, text, text ? strlen(text) : 0); }

void put_addr(strbuf& out, in_addr addr) {
    const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    out.printf("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void put_peer(strbuf& out, const sockaddr_in& peer) {
    put_addr(out, peer.sin_addr);
    out.printf(":%u", static_cast<unsigned>(ntohs(peer.sin_port)));
}

void put_lan(strbuf& out, const engine_context* ctx) {
    const lan_interface* ifp = ctx->focus_ifp;
    if (ifp)
        out.printf(" %s", ifp->name);
    else
        out.puts(" -");
}

// The start of a line about a request: what, on which LAN, from whom.
void put_head(strbuf& out, const char* what, const engine_context* ctx) {
    out.puts(what);
    put_lan(out, ctx);
    out.puts(" peer=");
    put_peer(out, ctx->peer_addr);
}

// The interface's subnet as a.b.c.d/n.
void put_subnet(strbuf& out, const lan_interface* ifp) {
    in_addr net;
    net.s_addr = ifp->addr.s_addr & ifp->netmask.s_addr;
    put_addr(out, net);
    out.printf("/%d", __builtin_popcount(ifp->netmask.s_addr));
}

void put_callback(strbuf& out, const subscriber* sub) {
    out.puts(" callback=http://");
    put_addr(out, sub->addr);
    out.printf(":%u", static_cast<unsigned>(sub->port));
    put_text(out, sub->path);
}

void put_expiry(strbuf& out, const subscriber* sub) {
    if (sub->expiry == 0) {
        out.puts(" expiry=never");
        return;
    }
    const auto now = static_cast<uint32_t>(upnp_now());
    out.printf(" expiry=%ds", static_cast<int>(sub->expiry - now));
}

// Whether the descriptor took the text whole, at once.
bool write_now(const char* data, size_t len) {
    ssize_t n;
    if (trace_path == write_path::socket) {
        n = send(trace_fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
        if (trace_path == write_path::polled) {
            pollfd p{trace_fd, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
        }
        n = write(trace_fd, data, len);
    }
    if (n == static_cast<ssize_t>(len)) return true;
    if (n > 0) line_open = true;
    return false;
}

void attach_descriptor(int fd) {
    own_fd.reset();
    trace_fd = fd;
    trace_path = write_path::plain;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
    if (S_ISSOCK(st.st_mode)) {
        trace_path = write_path::socket;
        return;
    }
    // O_NONBLOCK on the descriptor we were given would change it for every
    // process that shares it (the shell's terminal, say).
    char name[32];
    strbuf n(name);
    n.printf("/proc/self/fd/%d", fd);
    own_fd.reset(open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own_fd.valid())
        trace_fd = own_fd.get();
    else
        trace_path = write_path::polled;
}

bool connect_log() {
    if (!log_sock.valid()) log_sock.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!log_sock.valid()) return false;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    memcpy(to.sun_path, LOG_PATH, sizeof LOG_PATH);
    return connect(log_sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// One message in syslog's own form: priority, time stamp, ident and pid.
bool send_log(const char* text, size_t len) {
    char buf[96 + LINE_SIZE];
    strbuf b(buf);
    const time_t now = time(nullptr);
    tm local{};
    char stamp[32] = "";
    if (localtime_r(&now, &local)) (void)strftime(stamp, sizeof stamp, "%h %e %T", &local);
    b.printf("<%d>%s %s[%d]: ", LOG_DAEMON | LOG_INFO, stamp, LOG_IDENT, static_cast<int>(getpid()));
    b.put(text, len);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (send(log_sock.get(), b.data, b.len, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(b.len))
            return true;
        // Not there yet, or restarted since: connect afresh, once. A full
        // queue (EAGAIN) is not waited for.
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != EDESTADDRREQ && errno != EBADF) return false;
        if (attempt == 0 && !connect_log()) return false;
    }
    return false;
}

void emit_to_log(const strbuf& line) {
    if (dropped) {
        char notice[96];
        strbuf d(notice);
        d.printf(DROP_NOTE, dropped);
        if (!send_log(d.data, d.len)) {
            ++dropped;
            return;
        }
        dropped = 0;
    }
    if (!send_log(line.data, line.len)) ++dropped;
}

// Writes one line to the sink. A line that did not fit ends in a mark
// instead of being lost or cut without a word.
void emit(strbuf& line) {
    if (line.overflow) {
        line.overflow = false;
        const size_t room = line.cap - 1 - (sizeof LINE_CUT_MARK - 1);
        if (line.len > room) line.len = room;
        line.data[line.len] = '\0';
        line.puts(LINE_CUT_MARK);
    }
    if (trace_sink == sink::system_log) {
        emit_to_log(line);
        return;
    }
    char out[1 + sizeof STDERR_PREFIX + sizeof DROP_NOTE + 24 + sizeof STDERR_PREFIX + LINE_SIZE];
    strbuf s(out);
    if (line_open) s.put("\n", 1);
    if (dropped) {
        s.puts(STDERR_PREFIX);
        s.printf(DROP_NOTE, dropped);
        s.put("\n", 1);
    }
    s.puts(STDERR_PREFIX);
    s.put(line.data, line.len);
    s.put("\n", 1);
    // One write per line keeps the lines whole beside other writers; on a
    // pipe it is taken whole or not at all.
    if (write_now(s.data, s.len)) {
        dropped = 0;
        line_open = false;
    } else {
        ++dropped;
    }
}

struct trace_line {
    char buf[LINE_SIZE - sizeof STDERR_PREFIX];
    strbuf out{buf};
};

// The method of the request, as matched in the HTTP method table (its text
// less the blank that ends it).
void put_method(strbuf& out, const engine_context* ctx) {
    const method_entry& m = upnp_http_methods[ctx->method_index];
    out.put(m.text, static_cast<size_t>(m.len - 1));
}

// The action name of the current SOAP call: the action after '#', also
// for a state-variable query whose SOAPACTION was left whole.
void put_action(strbuf& out, const char* soapaction) {
    if (!soapaction) {
        out.puts("-");
        return;
    }
    const char* name = strchr(soapaction, '#');
    name = name ? name + 1 : soapaction;
    put_escaped(out, name, strcspn(name, "\""));
}

}  // namespace

void upnp_trace_init(const char* setting) {
    note = request_note{};
    relay = relay_note{};
    trace_sink = sink::none;
    own_fd.reset();
    log_sock.reset();
    dropped = 0;
    line_open = false;
    if (setting && strcmp(setting, "stderr") == 0) {
        trace_sink = sink::descriptor;
        attach_descriptor(STDERR_FILENO);
    } else if (setting && strcmp(setting, "syslog") == 0) {
        trace_sink = sink::system_log;
        (void)connect_log();  // or at the first line, once a syslog daemon listens
    }
    upnp_trace_enabled = trace_sink != sink::none;
}

void upnp_trace_to_fd(int fd) {
    upnp_trace_init(nullptr);
    trace_sink = sink::descriptor;
    attach_descriptor(fd);
    upnp_trace_enabled = true;
}

void upnp_trace_http_dispatch(engine_context* ctx) {
    // Searches pass the same dispatch, with a method table of their own.
    if (ctx->method == METHOD_MSEARCH) return;
    note.dispatched = true;
    strbuf m(note.method);
    put_method(m, ctx);
    strbuf u(note.uri);
    put_text(u, ctx->uri);
}

void upnp_trace_http_outcome(engine_context* ctx, int result) {
    trace_line t;
    strbuf& out = t.out;
    put_head(out, "http", ctx);
    if (note.dispatched) {
        out.printf(" method=%s uri=%s", note.method, note.uri);
    } else if (ctx->method >= METHOD_GET && ctx->line_count > 0) {
        // Stopped between the method and the handler: the request line is
        // still whole up to the URI.
        out.puts(" method=");
        put_method(out, ctx);
        out.puts(" uri=");
        put_text(out, ctx->uri);
    } else if (ctx->line_count > 0 && ctx->status == 405) {
        // No method matched: show what the request line began with.
        out.puts(" request=");
        put_text(out, ctx->lines[0]);
    }
    if (result == 0) {
        out.printf(" status=%d", note.reply_status ? note.reply_status : 200);
    } else if (result == -2) {
        out.puts(" status=none (closed before the request was complete: receive failed or timed out)");
    } else {
        if (upnp_http_error_text(ctx->status))
            out.printf(" status=%d", ctx->status);
        else
            out.puts(" status=none (closed without a reply: request line not accepted)");
    }
    emit(out);
    // The next request starts with nothing noted.
    note = request_note{};
    relay = relay_note{};
}

void upnp_trace_http_deadline(engine_context* ctx, int seconds) {
    trace_line t;
    put_head(t.out, "http", ctx);
    t.out.printf(" request deadline passed (%d s): connection closed", seconds);
    emit(t.out);
}

void upnp_trace_http_peer_refused(engine_context* ctx, const sockaddr_in& peer) {
    trace_line t;
    strbuf& out = t.out;
    out.puts("http");
    put_lan(out, ctx);
    out.puts(" peer=");
    put_peer(out, peer);
    out.puts(" refused: outside the LAN subnet ");
    put_subnet(out, ctx->focus_ifp);
    out.puts(", closed without a reply");
    emit(out);
}

void upnp_trace_http_host_refused(engine_context* ctx) {
    trace_line t;
    strbuf& out = t.out;
    put_head(out, "http", ctx);
    out.puts(" host=\"");
    put_text(out, ctx->host);
    out.puts("\" refused: not ");
    put_addr(out, ctx->focus_ifp->addr);
    out.puts(" or ");
    put_addr(out, ctx->focus_ifp->addr);
    out.printf(":%u", static_cast<unsigned>(static_cast<uint16_t>(ctx->http_port)));
    emit(out);
}

void upnp_trace_http_gave_way(engine_context* ctx, int ms) {
    trace_line t;
    put_head(t.out, "http", ctx);
    t.out.printf(" request not complete %d ms after its accept while another connection waits: connection closed", ms);
    emit(t.out);
}

void upnp_trace_http_held(const lan_interface* ifp, const sockaddr_in& peer, upnp_trace_held why) {
    trace_line t;
    strbuf& out = t.out;
    out.printf("http %s peer=", ifp ? ifp->name : "-");
    put_peer(out, peer);
    if (why == TRACE_HELD_SILENT)
        out.printf(" sent nothing within %d s of its accept: connection closed", UPNP_RECV_WAIT_SEC);
    else
        out.printf(" silent, gave way to a newer connection (%d held at most): connection closed", UPNP_MAX_HELD);
    emit(out);
}

void upnp_trace_soap(engine_context* ctx, int fault) {
    trace_line t;
    strbuf& out = t.out;
    put_head(out, "soap", ctx);
    out.puts(" action=");
    put_action(out, ctx->soapaction);
    out.printf(" request=%d", ctx->body_len);
    if (relay.used) {
        out.printf(" relay=%d sent=%d", relay.type, relay.sent);
        if (relay.answer < 0)
            out.puts(" answer=none-awaited");
        else if (relay.answer == 0)
            out.printf(" answer=empty wps_ms=%ld", static_cast<long>(relay.ms));
        else
            out.printf(" answer=%d wps_ms=%ld", relay.answer, static_cast<long>(relay.ms));
    } else {
        out.puts(" relay=none");
    }
    const size_t reply = strnlen(ctx->bodybuf, sizeof ctx->bodybuf);
    if (fault)
        out.printf(" reply=500 fault=%d length=%u", fault, static_cast<unsigned>(reply));
    else
        out.printf(" reply=200 length=%u", static_cast<unsigned>(reply));
    emit(out);
    note.reply_status = fault ? 500 : 200;
    relay = relay_note{};
}

void upnp_trace_relay(engine_context*, int type, int sent, int answer, long long ms) {
    relay.used = true;
    relay.type = type;
    relay.sent = sent;
    relay.answer = answer;
    relay.ms = ms;
}

void upnp_trace_relay_drop(engine_context* ctx, upnp_trace_drop why, int type, long size) {
    trace_line t;
    strbuf& out = t.out;
    out.puts("relay");
    put_lan(out, ctx);
    out.printf(" dropped a datagram of %ld bytes", size);
    switch (why) {
        case TRACE_DROP_STALE:
            out.printf(" (type %d): stale, queued before the request was sent", type);
            break;
        case TRACE_DROP_OTHER_TYPE:
            out.printf(" (type %d): of another type than the awaited one", type);
            break;
        case TRACE_DROP_SHORT:
            out.printf(": short, no payload after the %u-byte header", static_cast<unsigned>(sizeof(wps_relay_header)));
            break;
    }
    emit(out);
}

void upnp_trace_subscription(engine_context* ctx, const char* event, const subscriber* sub, const char* timeout) {
    trace_line t;
    strbuf& out = t.out;
    out.printf("gena %s", event);
    put_lan(out, ctx);
    out.puts(" sid=");
    put_text(out, sub->sid);
    put_callback(out, sub);
    if (timeout) {
        out.puts(" timeout=");
        put_text(out, timeout);
    } else {
        put_expiry(out, sub);
    }
    emit(out);
}

namespace {

void put_removal(engine_context* ctx, const char* what, const subscriber* sub, const char* reason) {
    trace_line t;
    strbuf& out = t.out;
    out.puts(what);
    put_lan(out, ctx);
    out.puts(" sid=");
    put_text(out, sub->sid);
    put_callback(out, sub);
    put_expiry(out, sub);
    out.printf(" reason=%s", reason);
    emit(out);
}

}  // namespace

void upnp_trace_subscription_evicted(engine_context* ctx, const subscriber* sub, const char* reason) {
    put_removal(ctx, "gena evict", sub, reason);
}

void upnp_trace_subscription_unreachable(engine_context* ctx, const subscriber* sub) {
    char reason[64];
    strbuf r(reason);
    r.printf("callback not reached on %d deliveries in a row", UPNP_MAX_UNREACHED);
    put_removal(ctx, "gena drop", sub, reason);
}

void upnp_trace_subscribe_refused(engine_context* ctx, upnp_trace_refusal why) {
    trace_line t;
    strbuf& out = t.out;
    put_head(out, "gena subscribe refused", ctx);
    // The first URL as the daemon read it, without its angle brackets.
    out.puts(" callback=");
    if (const char* cb = ctx->callback) {
        if (*cb == '<') ++cb;
        put_escaped(out, cb, strcspn(cb, ">"));
    } else {
        out.puts("-");
    }
    switch (why) {
        case TRACE_REFUSE_UNUSABLE:
            out.puts(" reason=callback not usable (<http://a.b.c.d[:port]/path> wanted)");
            break;
        case TRACE_REFUSE_NOT_REQUESTER:
            out.puts(" reason=callback host is not the requester's own address");
            break;
    }
    emit(out);
}

void upnp_trace_notify(engine_context* ctx, const subscriber* sub, const char* outcome, int error, long long ms) {
    trace_line t;
    strbuf& out = t.out;
    out.puts("notify");
    put_lan(out, ctx);
    out.puts(" sid=");
    put_text(out, sub->sid);
    out.printf(" seq=%d", sub->seq);
    put_callback(out, sub);
    out.printf(" outcome=%s", outcome);
    if (error) out.printf(": %s", strerror(error));
    out.printf(" ms=%ld", static_cast<long>(ms));
    emit(out);
}

void upnp_trace_msearch(engine_context* ctx, int responses, const char* refused) {
    trace_line t;
    strbuf& out = t.out;
    put_head(out, "msearch", ctx);
    out.puts(" st=");
    put_text(out, ctx->st);
    const bool attached = ctx->focus_ifp && ctx->focus_ifp->attachments;
    if (refused)
        out.printf(" not answered: %s", refused);
    else if (responses > 0)
        out.printf(" answered=%d", responses);
    else
        out.puts(" not answered: no advertisement matches");
    if (responses == 0 && !attached) out.puts(" (no device attached on this LAN)");
    emit(out);
}

void upnp_trace_msearch_outside(engine_context* ctx, int length, const lan_interface* sender_lan, int arrived) {
    // Only searches: NOTIFY messages, the daemon's own included, come back
    // all the time.
    static constexpr char MSEARCH[] = "M-SEARCH ";
    if (length < static_cast<int>(sizeof MSEARCH - 1) || memcmp(ctx->msg, MSEARCH, sizeof MSEARCH - 1) != 0) return;
    trace_line t;
    t.out.puts("msearch - peer=");
    put_peer(t.out, ctx->peer_addr);
    if (!sender_lan)
        t.out.puts(" not answered: sender outside every LAN subnet");
    else
        t.out.printf(" not answered: arrived on interface %d, not on %s (the LAN of the sender's subnet)", arrived,
                     sender_lan->name);
    emit(t.out);
}

void upnp_trace_advert(engine_context* ctx, int alive, int sent, int total, int error) {
    trace_line t;
    strbuf& out = t.out;
    out.printf("ssdp %s", alive == 1 ? "alive" : "byebye");
    put_lan(out, ctx);
    out.puts(" from=");
    put_addr(out, ctx->focus_ifp->addr);
    out.printf(" sent=%d of %d", sent, total);
    if (sent < total) out.printf(" error=%s", strerror(error));
    emit(out);
}

void upnp_trace_control(engine_context* ctx, upnp_trace_command outcome) {
    trace_line t;
    strbuf& out = t.out;
    out.puts("control");
    put_lan(out, ctx);
    out.puts(" from=");
    put_peer(out, ctx->peer_addr);
    out.printf(" bytes=%d text=\"", ctx->msg_len);
    put_escaped(out, ctx->msg, static_cast<size_t>(ctx->msg_len));
    out.puts("\"");
    switch (outcome) {
        case TRACE_COMMAND_IGNORED:
            out.puts(" -> ignored: not a command");
            break;
        case TRACE_COMMAND_NOTIFY:
            break;
        case TRACE_COMMAND_ATTACH:
            out.puts(" -> attach");
            break;
        case TRACE_COMMAND_ALREADY_ATTACHED:
            out.puts(" -> already attached");
            break;
        case TRACE_COMMAND_DETACH:
            out.puts(" -> detach");
            break;
        case TRACE_COMMAND_NOT_ATTACHED:
            out.puts(" -> not attached");
            break;
        case TRACE_COMMAND_NO_SUCH_DEVICE:
            out.puts(" -> no such device");
            break;
    }
    emit(out);
}

void upnp_trace_lan_follow(engine_context* ctx, int notices, upnp_trace_follow outcome, const char* why, int error) {
    trace_line t;
    strbuf& out = t.out;
    out.puts("iface");
    put_lan(out, ctx);
    out.printf(" notices=%d", notices);
    switch (outcome) {
        case TRACE_FOLLOW_UNCHANGED:
        case TRACE_FOLLOW_SERVED:
            out.puts(outcome == TRACE_FOLLOW_UNCHANGED ? " unchanged at " : " -> served at ");
            put_addr(out, ctx->focus_ifp->addr);
            if (why) out.printf(", %s", why);
            break;
        case TRACE_FOLLOW_GONE:
        case TRACE_FOLLOW_STILL_GONE:
            out.puts(outcome == TRACE_FOLLOW_GONE ? " -> not served: " : " still not served: ");
            out.puts(why ? why : "-");
            if (error != 0) out.printf(": %s", strerror(error));
            break;
    }
    emit(out);
}

// SPDX-License-Identifier: BSD-2-Clause
// HTTP message reader and step engine. One request per connection: read,
// parse in place inside the context's message buffer, dispatch by method,
// answer, close. The SSDP reader shares the parse steps.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

const method_entry upnp_http_methods[] = {
    {"GET ", 4, METHOD_GET, description_process},
    {"POST ", 5, METHOD_POST, soap_process},
    {"M-POST ", 7, METHOD_MPOST, soap_process},
    {"SUBSCRIBE ", 10, METHOD_SUBSCRIBE, gena_process},
    {"UNSUBSCRIBE ", 12, METHOD_UNSUBSCRIBE, gena_process},
    {nullptr, 0, 0, nullptr},
};

const fsm_step http_steps[] = {
    {upnp_http_fsm_init, 0},
    {read_headers, 0},
    {parse_method, reinterpret_cast<uintptr_t>(upnp_http_methods)},
    {parse_uri, 0},
    {parse_msghdr, 0},
    {check_host, 0},
    {read_body, 0},
    {upnp_http_fsm_dispatch, reinterpret_cast<uintptr_t>(upnp_http_methods)},
    {nullptr, 0},
};

namespace {

// No method matched yet: error replies take the status-line-only form.
constexpr int METHOD_NONE = -1;

struct error_text {
    int status;
    const char* text;
};

constexpr error_text error_texts[] = {
    {400, "400 Bad Request"},           {403, "403 Forbidden"},      {404, "404 Not Found"},
    {405, "405 Method Not Allowed"},    {406, "406 Not Acceptable"}, {412, "412 Precondition Fail"},
    {500, "500 Internal Server Error"},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int add_line(engine_context* ctx, int line_start, int q, int term_len, int eob_len) {
    // One or two bytes each: stores, not a call.
    char* const msg = ctx->msg;
    msg[q - 1] = '\0';
    if (term_len == 2) msg[q - 2] = '\0';
    if (eob_len > 0) msg[q] = '\0';
    if (eob_len == 2) msg[q + 1] = '\0';
    if (ctx->line_count >= UPNP_MAX_LINES) return -1;
    ctx->lines[ctx->line_count++] = ctx->msg + line_start;
    return 0;
}

// Whether the n characters of a header name are the upper-case name, with
// a-z taken as A-Z: the name is not rewritten.
bool is_name(const char* name, const char (&upper)[sizeof "CONTENT-LENGTH"], size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char c = name[i];
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upper[i]) return false;
    }
    return upper[n] == '\0';
}

struct field_name {
    char text[sizeof "CONTENT-LENGTH"];
    char* engine_context::*field;
};
constexpr field_name field_names[] = {
    {"ST", &engine_context::st},
    {"NT", &engine_context::nt},
    {"MX", &engine_context::mx},
    {"SID", &engine_context::sid},
    {"MAN", &engine_context::man},
    {"HOST", &engine_context::host},
    {"TIMEOUT", &engine_context::timeout},
    {"CALLBACK", &engine_context::callback},
    {"SOAPACTION", &engine_context::soapaction},
    {"CONTENT-LENGTH", &engine_context::content_length},
};

void set_header_field(engine_context* ctx, const char* name, size_t n, char* value) {
    // The length and the first letter leave one name to compare at most.
    const char first = name[0] >= 'a' && name[0] <= 'z' ? static_cast<char>(name[0] - 'a' + 'A') : name[0];
    int row;
    switch (n) {
        case 2:
            row = first == 'S' ? 0 : first == 'N' ? 1 : first == 'M' ? 2 : -1;
            break;
        case 3:
            row = first == 'S' ? 3 : first == 'M' ? 4 : -1;
            break;
        case 4:
            row = 5;
            break;
        case 7:
            row = 6;
            break;
        case 8:
            row = 7;
            break;
        case 10:
            row = 8;
            break;
        case 14:
            row = 9;
            break;
        default:
            row = -1;
            break;
    }
    if (row >= 0 && is_name(name, field_names[row].text, n)) ctx->*field_names[row].field = value;
}

// "a.b.c.d:port", with the port also when it is 80.
void write_host_names(host_names& h, in_addr addr, uint16_t port) {
    upnp_host_addr(h.text, addr, port);
    const char* colon = strchr(h.text, ':');
    h.addr_len = static_cast<uint8_t>(colon ? colon - h.text : strlen(h.text));
    if (!colon) memcpy(h.text + h.addr_len, ":80", sizeof ":80");
    h.addr = addr;
    h.port = port;
}

// Descriptors that show another connection waiting to be served: every
// listening socket, every held connection. Appended from fds[n]; returns the
// new count.
int add_others(const engine_context* ctx, pollfd* fds, int n) {
    for (const lan_interface* ifp = ctx->iflist; ifp; ifp = ifp->next)
        if (ifp->http_sock >= 0) fds[n++] = {ifp->http_sock, POLLIN, 0};
    for (int k = 0; k < ctx->held_count; ++k) fds[n++] = {ctx->held[k].fd, POLLIN, 0};
    return n;
}

// Waits for more of the current request: up to 5 seconds for this receive
// and no longer than the request's 10 from its accept, so that a client that
// trickles a byte now and then cannot hold the loop beyond that. While
// another connection waits, the request gets 1 second from its accept. 1:
// readable; -1: its time is up (told to the trace), or a stop came. Cold: a
// request nearly always arrives whole, and a client that trickles is waited
// for anyway.
[[gnu::cold]] int wait_request(engine_context* ctx) {
    int64_t now = upnp_monotonic_ms();
    // Steps run on a connection of the caller's own (not through
    // upnp_http_process) have no accept to count from: only the 5 seconds.
    const int64_t accepted = ctx->request_accept_ms;
    constexpr int64_t never = INT64_MAX;
    const int64_t request_end = accepted ? accepted + static_cast<int64_t>(UPNP_REQUEST_WAIT_SEC) * 1000 : never;
    const int64_t yield_at = accepted ? accepted + UPNP_CONTENDED_REQUEST_MS : never;
    const int64_t recv_end = now + static_cast<int64_t>(UPNP_RECV_WAIT_SEC) * 1000;
    // Static: the reader runs deep in the stack, and one request is read at a time.
    static pollfd fds[2 + UPNP_MAX_LAN + UPNP_MAX_HELD];
    fds[1] = {ctx->reply_socket, POLLIN, 0};
    const int all = add_others(ctx, fds, 2);
    bool contended = false;  // another connection was seen waiting
    for (;;) {
        if (now >= request_end) {
            if (upnp_trace_enabled) [[unlikely]]
                upnp_trace_http_deadline(ctx, UPNP_REQUEST_WAIT_SEC);
            return -1;
        }
        if (now >= recv_end) return -1;
        int64_t end = recv_end < request_end ? recv_end : request_end;
        int count = all;
        // Once another waits, only this connection is watched up to the
        // second's end; then the others are looked at again.
        if (contended && now < yield_at) {
            count = 2;
            if (yield_at < end) end = yield_at;
        }
        const int n = upnp_wait(fds, count, static_cast<int>(end - now));
        if (n < 0) return -1;
        now = upnp_monotonic_ms();
        if (fds[1].revents) return 1;
        if (n == 0) continue;
        if (now >= yield_at) {
            if (upnp_trace_enabled) [[unlikely]]
                upnp_trace_http_gave_way(ctx, UPNP_CONTENDED_REQUEST_MS);
            return -1;
        }
        contended = true;
    }
}

// A receive of the request being read.
int request_recv(engine_context* ctx, char* buf, int size) {
    // Bytes that are already there cost no look at the clock: a request that
    // arrives whole, as nearly all do, reads it once.
    const ssize_t got = recv(ctx->reply_socket, buf, static_cast<size_t>(size), MSG_DONTWAIT);
    if (got >= 0) return static_cast<int>(got);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (wait_request(ctx) < 0) return -1;
    return static_cast<int>(recv(ctx->reply_socket, buf, static_cast<size_t>(size), MSG_DONTWAIT));
}

}  // namespace

int upnp_http_fsm_init(engine_context* ctx, uintptr_t) {
    ctx->line_count = 0;
    ctx->status = 0;
    ctx->scan_pos = 0;
    ctx->msg_len = 0;
    ctx->method = METHOD_NONE;
    ctx->content_length = nullptr;
    ctx->soapaction = nullptr;
    ctx->sid = nullptr;
    ctx->callback = nullptr;
    ctx->timeout = nullptr;
    ctx->nt = nullptr;
    ctx->host = nullptr;
    ctx->man = nullptr;
    ctx->st = nullptr;
    ctx->mx = nullptr;
    return 0;
}

int get_msghdr(engine_context* ctx) {
    char* const msg = ctx->msg;
    const int len = ctx->msg_len;
    int line_start = ctx->scan_pos;
    for (int p = ctx->scan_pos; p < len; ++p) {
        // Only a line feed matters; find the next one in one sweep.
        const auto* lf = static_cast<const char*>(memchr(msg + p, '\n', static_cast<size_t>(len - p)));
        if (!lf) break;
        p = static_cast<int>(lf - msg);
        const int q = p + 1;
        int term_len;
        int eob_len;
        if (q < len && msg[q] != '\r' && msg[q] != '\n') {
            term_len = (p >= 1 && msg[p - 1] == '\r') ? 2 : 1;
            eob_len = 0;
        } else if (q < len && msg[q] == '\n') {
            term_len = 1;
            eob_len = 1;
        } else if (p >= 1 && q + 1 < len && msg[p - 1] == '\r' && msg[q] == '\r' && msg[q + 1] == '\n') {
            term_len = 2;
            eob_len = 2;
        } else {
            continue;  // the next byte decides; wait for it
        }
        ctx->scan_pos = q;
        if (add_line(ctx, line_start, q, term_len, eob_len) != 0) {
            ctx->status = 500;
            return 0;
        }
        line_start = q;
        if (eob_len) {
            ctx->scan_pos += eob_len;
            return 0;
        }
    }
    return -1;
}

int read_headers(engine_context* ctx, uintptr_t) {
    while (get_msghdr(ctx) == -1) {
        const int room = UPNP_MSG_SIZE - ctx->msg_len;
        if (room <= 0) {
            ctx->status = 400;
            break;
        }
        int n = request_recv(ctx, ctx->msg + ctx->msg_len, room);
        if (n <= 0) {
            ctx->status = 500;
            return -2;
        }
        ctx->msg_len += n;
    }
    if (ctx->status != 0) return -1;
    ctx->body = ctx->msg + ctx->scan_pos;
    ctx->body_len = ctx->msg_len - ctx->scan_pos;
    return 0;
}

int parse_method(engine_context* ctx, uintptr_t arg) {
    // The step argument is the row's pointer-sized value: here the method table.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* methods = reinterpret_cast<const method_entry*>(arg);
    if (ctx->line_count > 0) {
        const char* line = ctx->lines[0];
        for (int i = 0; methods[i].text; ++i) {
            if (strncmp(line, methods[i].text, static_cast<size_t>(methods[i].len)) == 0) {
                ctx->method_index = i;
                ctx->method = methods[i].code;
                ctx->uri = ctx->lines[0] + methods[i].len;
                return 0;
            }
        }
    }
    ctx->status = 405;
    return -1;
}

int parse_uri(engine_context* ctx, uintptr_t) {
    char* p = ctx->uri;
    while (is_blank(*p)) ++p;
    char* start = p;
    p += strcspn(p, " \t");
    // A request line that ends right after the URI has no version.
    if (*p == '\0') return -1;
    *p++ = '\0';
    ctx->uri = start;
    if (ctx->method == METHOD_MSEARCH && strcmp(ctx->uri, "*") != 0) return -1;

    while (is_blank(*p)) ++p;
    if (strncmp(p, "HTTP/1.1", 8) == 0) return 0;
    if (ctx->method != METHOD_MSEARCH && strncmp(p, "HTTP/1.0", 8) == 0) return 0;
    return -1;
}

int parse_msghdr(engine_context* ctx, uintptr_t) {
    for (int i = 1; i < ctx->line_count; ++i) {
        char* line = ctx->lines[i];
        // The separator is the first colon with at least one character before it.
        char* colon = *line ? strchr(line + 1, ':') : nullptr;
        if (!colon) {
            ctx->status = 500;
            return -1;
        }
        *colon = '\0';
        char* name = line;
        while (is_blank(*name)) ++name;
        char* value = colon + 1;
        while (is_blank(*value)) ++value;
        set_header_field(ctx, name, static_cast<size_t>(colon - name), value);
    }
    return 0;
}

int check_host(engine_context* ctx, uintptr_t) {
    const char* value = ctx->host;
    if (!value) return 0;  // clients that send none are served as ever
    // Compared with the interface's text, written once and not per request.
    lan_interface* ifp = ctx->focus_ifp;
    host_names& h = ifp->host;
    const auto port = static_cast<uint16_t>(ctx->http_port);
    if (h.addr_len == 0 || h.addr.s_addr != ifp->addr.s_addr || h.port != port) write_host_names(h, ifp->addr, port);
    const size_t n = h.addr_len;
    if (strncmp(value, h.text, n) == 0 && (value[n] == '\0' || strcmp(value + n, h.text + n) == 0)) return 0;
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_http_host_refused(ctx);
    ctx->status = 400;
    return -1;
}

int read_body(engine_context* ctx, uintptr_t) {
    ctx->body[ctx->body_len] = '\0';
    if (!ctx->content_length) return 0;
    const int length = upnp_atoi(ctx->content_length);
    if (length == 0) return 0;
    if (length < 0) {
        ctx->status = 400;
        return -1;
    }
    // Compared without a sum: offset + length overflows a 32-bit long.
    const ptrdiff_t offset = ctx->body - ctx->msg;
    if (length >= UPNP_MSG_SIZE - offset) {
        ctx->status = 500;
        return -1;
    }
    while (ctx->body_len < length) {
        int n = request_recv(ctx, ctx->body + ctx->body_len, length - ctx->body_len);
        if (n <= 0) {
            ctx->status = 500;
            return -2;
        }
        ctx->body_len += n;
    }
    ctx->body[ctx->body_len] = '\0';
    return 0;
}

int upnp_http_fsm_engine(engine_context* ctx, const fsm_step* steps) {
    int result = 0;
    for (const fsm_step* s = steps; s->step; ++s) {
        result = s->step(ctx, s->arg);
        if (result < 0) break;
    }
    return result;
}

int upnp_http_fsm_dispatch(engine_context* ctx, uintptr_t arg) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* methods = reinterpret_cast<const method_entry*>(arg);
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_http_dispatch(ctx);
    int (*handler)(engine_context*) = methods[ctx->method_index].handler;
    int result = handler ? handler(ctx) : 404;
    ctx->status = result;
    return result != 0 ? -1 : 0;
}

const char* upnp_http_error_text(int status) {
    for (const error_text& e : error_texts)
        if (e.status == status) return e.text;
    return nullptr;
}

int send_error_reply(engine_context* ctx) {
    const char* text = upnp_http_error_text(ctx->status);
    if (!text) return 0;

    strbuf out(ctx->outbuf);
    out.printf("HTTP/1.1 %s\r\n", text);
    if (ctx->method == METHOD_POST || ctx->method == METHOD_MPOST)
        out.printf("Content-Type: text/xml\r\n\r\n<title>%s</title><body>%s</body>\r\n", text, text);
    if (send(ctx->reply_socket, out.data, out.len, 0) < 0) return -1;
    return 0;
}

void upnp_http_process(engine_context* ctx, int sock) {
    unique_fd conn(sock);
    ctx->reply_socket = sock;
    // The loop says when it accepted the connection; a caller that serves a
    // connection of its own has just made it.
    if (ctx->request_accept_ms == 0) ctx->request_accept_ms = upnp_monotonic_ms();
    const int result = upnp_http_fsm_engine(ctx, http_steps);
    // Told before the error reply: untraced, the result then need not
    // outlive a call.
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_http_outcome(ctx, result);
    if (result == -1) (void)send_error_reply(ctx);
    ctx->request_accept_ms = 0;
}

int upnp_http_init(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    ifp->http_sock = upnp_open_tcp_socket(ifp->addr.s_addr, static_cast<uint16_t>(ctx->http_port));
    if (ifp->http_sock < 0) return -1;
    // The loop accepts until the queue is empty.
    const int flags = fcntl(ifp->http_sock, F_GETFL);
    if (flags < 0 || fcntl(ifp->http_sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        upnp_close_fd(ifp->http_sock);
        return -1;
    }
    return 0;
}

void upnp_http_shutdown(engine_context* ctx) { upnp_close_fd(ctx->focus_ifp->http_sock); }

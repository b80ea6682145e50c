// SPDX-License-Identifier: BSD-2-Clause
// Local control channel: "attach", "detach" and "notify" commands from local
// processes (the WPS process above all) on 127.0.0.1:40100+index.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

namespace {

constexpr size_t COMMAND_WORD = 7;  // "attach ", "detach ", "notify "

enum class command { none, attach, detach, notify };

command command_of(const engine_context* ctx) {
    if (static_cast<size_t>(ctx->msg_len) < COMMAND_WORD) return command::none;
    if (memcmp(ctx->msg, "attach ", COMMAND_WORD) == 0) return command::attach;
    if (memcmp(ctx->msg, "detach ", COMMAND_WORD) == 0) return command::detach;
    if (memcmp(ctx->msg, "notify ", COMMAND_WORD) == 0) return command::notify;
    return command::none;
}

// The device named after the command word, up to the first LF or the end of
// the datagram. A name with a NUL inside names no device. The text is left
// as it came: the trace shows it after the lookup.
device_record* named_device(engine_context* ctx) {
    char* name = ctx->msg + COMMAND_WORD;
    char* end = ctx->msg + ctx->msg_len;
    if (char* lf = static_cast<char*>(memchr(name, '\n', static_cast<size_t>(end - name)))) end = lf;
    const char cut = *end;
    *end = '\0';
    device_record* device = strlen(name) == static_cast<size_t>(end - name) ? upnp_find_device(ctx, name) : nullptr;
    *end = cut;
    return device;
}

bool attached_here(const engine_context* ctx, const device_record* device) {
    for (const device_attachment* a = ctx->focus_ifp->attachments; a; a = a->next)
        if (a->device == device) return true;
    return false;
}

// What the command will do, as its own lookup finds it. Asked with the
// trace on only: kept out of the handler's code.
[[gnu::noinline]] upnp_trace_command outcome_of(engine_context* ctx, command c) {
    switch (c) {
        case command::none:
            return TRACE_COMMAND_IGNORED;
        case command::notify:
            return TRACE_COMMAND_NOTIFY;
        case command::attach:
        case command::detach:
            break;
    }
    const device_record* device = named_device(ctx);
    if (!device) return TRACE_COMMAND_NO_SUCH_DEVICE;
    const bool here = attached_here(ctx, device);
    if (c == command::attach) return here ? TRACE_COMMAND_ALREADY_ATTACHED : TRACE_COMMAND_ATTACH;
    return here ? TRACE_COMMAND_DETACH : TRACE_COMMAND_NOT_ATTACHED;
}

}  // namespace

int upnp_request_init(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    ifp->control_sock = upnp_open_udp_socket(htonl(INADDR_LOOPBACK), upnp_loopback_ports(ifp->index).control);
    return ifp->control_sock < 0 ? -1 : 0;
}

void upnp_request_shutdown(engine_context* ctx) { upnp_close_fd(ctx->focus_ifp->control_sock); }

int read_command(engine_context* ctx) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        recvfrom(ctx->focus_ifp->control_sock, ctx->msg, UPNP_MSG_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ctx->msg_len = n > 0 ? static_cast<int>(n) : 0;
    if (n > 0) {
        ctx->peer_addr = from;
        ctx->msg[n] = '\0';  // the spare byte after the buffer
    }
    return static_cast<int>(n);
}

void do_attach(engine_context* ctx) {
    if (device_record* device = named_device(ctx)) (void)upnp_device_attach(ctx, device);
}

void do_detach(engine_context* ctx) {
    if (device_record* device = named_device(ctx)) upnp_device_detach(ctx, device);
}

void do_notify(engine_context* ctx) {
    char* const end = ctx->msg + ctx->msg_len;
    char* target = ctx->msg + COMMAND_WORD;
    auto* blank = static_cast<char*>(memchr(target, ' ', static_cast<size_t>(end - target)));
    if (!blank) return;
    *blank = '\0';
    char* service = blank + 1;
    auto* lf = static_cast<char*>(memchr(service, '\n', static_cast<size_t>(end - service)));
    if (!lf) return;
    *lf = '\0';

    // Variable lines. A line's end is looked for after its first character,
    // so the LF of an empty line starts the entry that follows (or is an
    // entry of its own at the end): that entry names no variable but counts.
    char* entries[UPNP_NOTIFY_MAX_VARS];
    int count = 0;
    for (char* pos = lf + 1; pos < end && count < UPNP_NOTIFY_MAX_VARS;) {
        entries[count++] = pos;
        auto* nl = static_cast<char*>(memchr(pos + 1, '\n', static_cast<size_t>(end - pos - 1)));
        if (!nl) break;
        *nl = '\0';
        pos = nl + 1;
    }
    if (count == 0) return;
    const char* address = strcmp(target, "*") == 0 ? nullptr : target;
    gena_event_alarm(ctx, service, count, entries, address);
}

void upnp_request_handler(engine_context* ctx) {
    if (read_command(ctx) <= 0) return;
    const command c = command_of(ctx);
    // Told before the command runs: the lines of what it causes (alive and
    // byebye messages, events) follow its own, and notify cuts its text in
    // place.
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_control(ctx, outcome_of(ctx, c));
    switch (c) {
        case command::attach:
            do_attach(ctx);
            break;
        case command::detach:
            do_detach(ctx);
            break;
        case command::notify:
            do_notify(ctx);
            break;
        case command::none:
            break;
    }
}

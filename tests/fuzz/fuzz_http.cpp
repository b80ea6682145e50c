// SPDX-License-Identifier: BSD-2-Clause
// One HTTP connection from untrusted bytes: the input is what a LAN host
// writes into its connection before it shuts its sending side; the real step
// engine (upnp_http_process) reads it from a socketpair, dispatches it and
// answers, with WFADevice attached to a fake interface.
//
// The process moves into a network namespace of its own first, so nothing a
// request makes the engine do (connect to a callback address, relay to the
// WPS process, advertise) can reach any network but a private loopback.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "WFADevice.h"
#include "fuzz_support.h"
#include "upnp.h"

namespace {

using fuzz::check;

engine_context& ctx = upnp_context;
lan_interface lan;
const sockaddr_in peer = test_support::peer_at("127.0.0.1", 49152);

void setup() {
    fuzz::private_process();
    fuzz::use_fast_clock();  // the relay's wait for the WPS process
    test_support::reset_context(ctx);
    upnp_init_devices(&ctx);
    lan = test_support::fake_interface(0, "192.168.1.1", "255.255.255.0", "lan0");
    test_support::serve_on(ctx, lan);
    check(upnp_device_attach(&ctx, &WFADevice) == 0, "attach WFADevice");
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
    for (const char* f : {ctx.content_length, ctx.soapaction, ctx.sid, ctx.callback, ctx.timeout, ctx.nt, ctx.host,
                          ctx.man, ctx.st, ctx.mx, ctx.uri})
        check(!f || inside_msg(f), "field pointer");
    if (ctx.body) {
        check(inside_msg(ctx.body), "body");
        check(ctx.body_len >= 0 && ctx.body + ctx.body_len <= ctx.msg + UPNP_MSG_SIZE, "body_len");
    }
    check(ctx.focus_ifp == &lan && lan.attachments && lan.attachments->device == &WFADevice && !lan.attachments->next,
          "attachment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;

    fuzz::trace_by_size(size);
    // More than the socket holds is never sent.
    ctx.focus_ifp = &lan;
    ctx.peer_addr = peer;
    (void)test_support::serve_http(ctx, data, size);
    check_request_state();
    return 0;
}

// One local control datagram from untrusted bytes: the input is sent over
// loopback UDP to the control socket of a fake interface and read and carried
// out by the real handler (upnp_request_handler), so attach, detach and
// notify run against the engine's real attachment list from input to input.
//
// The process moves into a network namespace of its own first: the control
// and relay ports it binds are its own, and nothing it sends leaves.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "WFADevice.h"
#include "fuzz_support.h"
#include "upnp.h"

namespace {

using fuzz::check;

engine_context& ctx = upnp_context;
lan_interface lan;
int sender = -1;
sockaddr_in control_addr;

constexpr size_t MAX_DATAGRAM = 65507;

void setup() {
    fuzz::private_process();  // each attach and detach writes the NVRAM count
    fuzz::use_fast_clock();
    test_support::reset_context(ctx);
    upnp_init_devices(&ctx);
    lan = test_support::fake_interface(0, "192.168.1.1", "255.255.255.0", "lan0");
    test_support::serve_on(ctx, lan);
    check(upnp_request_init(&ctx) == 0, "control socket");

    sender = socket(AF_INET, SOCK_DGRAM, 0);
    check(sender >= 0, "sender socket");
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
    fuzz::trace_by_size(size);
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

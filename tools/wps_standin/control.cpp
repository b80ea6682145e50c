// SPDX-License-Identifier: BSD-2-Clause
// Control commands: the datagrams the WPS process sends to the daemon's
// control socket.
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "modes.h"

namespace standin {

namespace {

// Builds one text datagram from the parsed command line and sends the same bytes to the control
// port of each chosen index on loopback. run_send picks a builder by command, and the builders
// append to g_datagram through helpers that end the process with a usage error when something does
// not fit. The datagram is complete before the socket is opened, so a bad argument sends nothing.
constexpr string_view kDefaultDevice = "WFADevice.xml";
constexpr string_view kDefaultService = "urn:schemas-wifialliance-org:service:WFAWLANConfig";

unsigned char g_datagram[kMaxDatagram];

void put_or_fail(ByteBuf& b, const void* p, size_t n) {
    if (!b.put(p, n)) usage_error("the datagram would exceed %zu bytes", kMaxDatagram);
}
void put_or_fail(ByteBuf& b, string_view s) { put_or_fail(b, s.data(), s.size()); }

void put_hex_or_fail(ByteBuf& b, const char* hex) {
    switch (append_hex(b, hex)) {
        case Fill::ok:
            return;
        case Fill::bad:
            usage_error("bad hex '%s'", hex);
        case Fill::full:
            usage_error("the datagram would exceed %zu bytes", kMaxDatagram);
    }
}

// WLANEvent=<base64>: the event bytes are gathered in a buffer of their own
// first, then encoded into the datagram.
void put_wlan_event(ByteBuf& b, const Item& item) {
    // Base64 turns 3 bytes into 4, so any event that fits the datagram once encoded also fits here
    // raw.
    static unsigned char raw[kMaxDatagram];
    ByteBuf event{raw, sizeof raw};
    if (item.kind == o_wlan_hex) {
        if (append_hex(event, item.value) != Fill::ok) usage_error("bad hex '%s'", item.value);
    } else {
        append_file(event, item.value);
    }
    put_or_fail(b, "WLANEvent=");
    if (!append_base64(b, event.data, event.len)) usage_error("the datagram would exceed %zu bytes", kMaxDatagram);
}

size_t build_device_command(const Args& a, ByteBuf& b) {
    if (a.positional_count > 1) usage_error("%s takes at most one DEVICE", a.command_text);
    const string_view device = a.positional_count == 1 ? string_view(a.items[0].value) : kDefaultDevice;
    put_or_fail(b, a.command == c_attach ? "attach " : "detach ");
    put_or_fail(b, device);
    // Here and in build_raw a line feed is added only when lf is 1; build_notify works the other
    // way round and drops its last one only when lf is 0.
    if (a.lf == 1) put_or_fail(b, "\n");
    return b.len;
}

size_t build_notify(const Args& a, ByteBuf& b) {
    size_t first_line = 0;
    const char* target = nullptr;
    string_view service = a.service != nullptr ? string_view(a.service) : kDefaultService;
    size_t positional = 0;
    // TARGET is the first positional argument; without --service a second one
    // that holds no "=" is the service.
    for (size_t i = 0; i < a.item_count; ++i) {
        if (a.items[i].kind != kPositional) continue;
        if (positional == 0) {
            target = a.items[i].value;
            first_line = i + 1;
        } else if (positional == 1 && a.service == nullptr && strchr(a.items[i].value, '=') == nullptr) {
            service = a.items[i].value;
            // first_line ends up just past the last item used for the command line. With the items
            // "*", a WLAN event, "svc", "A=1" it becomes 3.
            first_line = i + 1;
        } else {
            break;
        }
        ++positional;
    }
    if (target == nullptr) usage_error("notify needs a TARGET (\"*\" or a dotted address)");
    put_or_fail(b, "notify ");
    put_or_fail(b, target);
    put_or_fail(b, " ");
    put_or_fail(b, service);
    put_or_fail(b, "\n");
    for (size_t i = 0; i < a.item_count; ++i) {
        const Item& item = a.items[i];
        if (item.kind == kPositional) {
            // Only positional items are skipped here, because TARGET and the service are already
            // in the first line. A WLAN event given between them still gets its own line, in
            // command-line order.
            if (i < first_line) continue;
            put_or_fail(b, item.value);
        } else {
            put_wlan_event(b, item);
        }
        put_or_fail(b, "\n");
    }
    if (a.lf == 0) --b.len;  // every notify datagram ends with the LF just written
    return b.len;
}

size_t build_raw(const Args& a, ByteBuf& b) {
    if (a.item_count == 0) usage_error("raw needs TEXT, --text, --hex or --file");
    for (size_t i = 0; i < a.item_count; ++i) {
        const Item& item = a.items[i];
        switch (item.kind) {
            case o_hex:
                put_hex_or_fail(b, item.value);
                break;
            case o_file:
                append_file(b, item.value);
                break;
            default:
                put_or_fail(b, item.value);
                break;
        }
    }
    if (a.have_repeat) {
        const size_t n = static_cast<size_t>(a.repeat_to);
        if (n > b.len && b.len == 0) usage_error("--repeat-to has no bytes to repeat");
        // Repeats the bytes gathered so far: "abc" with a target of 7 becomes "abcabca". A target
        // below the current length cuts the datagram instead. These writes bypass ByteBuf::put, so
        // repeat_to must already be within kMaxDatagram.
        for (size_t i = b.len; i < n; ++i) b.data[i] = b.data[i % b.len];
        b.len = n;
    }
    // Added after the repetition, so the datagram is then one byte longer than repeat_to.
    if (a.lf == 1) put_or_fail(b, "\n");
    return b.len;
}

}  // namespace

int run_send(const Args& a) {
    ByteBuf b{g_datagram, sizeof g_datagram};
    switch (a.command) {
        case c_notify:
            build_notify(a, b);
            break;
        case c_raw:
            build_raw(a, b);
            break;
        default:
            build_device_command(a, b);
            break;
    }
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) system_error("socket");
    for (size_t i = 0; i < a.index_count; ++i) {
        const unsigned port = kControlBase + a.indexes[i];
        const sockaddr_in to = loopback(port);
        // A failed send exits at once; indexes earlier in the list have already been sent their
        // copy.
        if (sendto(sock.get(), b.data, b.len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            system_error("send to 127.0.0.1:%u", port);
    }
    return 0;
}

}  // namespace standin

// The engine as the unit tests and the fuzz targets both drive it: the
// context as engine start leaves it, interface records of the caller's own
// with devices attached by hand, and one HTTP connection over a socketpair
// served the way the dispatch loop serves one. No test framework here: the
// fuzz targets link it too, so a fixture that cannot be built aborts.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "upnp.h"

namespace test_support {

// The context as engine start leaves it before it opens anything: zeroed,
// the default settings ("UPnP Stack", "estimation 1.00", port 1780, 300 s),
// no socket. The defaults are written, not loaded: the loader is under test
// itself.
void reset_context(engine_context& ctx);

// An interface record of the caller's own: nothing of it reaches the kernel,
// its sockets are closed. Addresses are dotted texts (one that does not
// parse aborts); null leaves 0. The kernel index is that of `name`, 0 for a
// name the kernel does not know.
lan_interface fake_interface(int index, const char* addr = nullptr, const char* netmask = nullptr,
                             const char* name = "");

// `ifp` as the context's only interface and its current one.
void serve_on(engine_context& ctx, lan_interface& ifp);

// `device` attached without its open callback (no relay channel, no
// advertisement), first in the list and current, as attachment leaves it.
void attach_by_hand(lan_interface& ifp, device_attachment& att, device_record* device);

// A dotted address and a port (an address that does not parse aborts).
sockaddr_in peer_at(const char* addr, uint16_t port);

// Everything a socket receives until the other end closes or shuts it.
std::string read_to_end(int fd);

struct http_exchange {
    size_t sent;        // request bytes queued: less than given only past what the socket holds
    std::string reply;  // everything the engine sent
};

// One HTTP connection from ctx.peer_addr on the current interface, served
// by upnp_http_process as the loop serves one. The request is queued before
// the engine reads and the sending side shut, so every receive returns at
// once (data, then the end of the stream); the reply is read to its end.
http_exchange serve_http(engine_context& ctx, const void* request, size_t size);
// The same for a request the socket holds whole (anything less aborts):
// the reply.
std::string serve_http(engine_context& ctx, const std::string& request);

}  // namespace test_support

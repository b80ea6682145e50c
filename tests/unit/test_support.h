// Fixture pieces shared by the engine's unit tests: a private NVRAM store,
// the engine clock stopped at a time the test sets, the engine context as
// engine start leaves it, interface records of the test's own with devices
// attached by hand, and one connection over a socketpair.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "upnp.h"

namespace test_support {

// A store of the test's own: NVRAM_FILE names <dir>/nvram.db in a new
// directory /tmp/zavupnp-<tag>-XXXXXX while the object lives. The store, the
// lock and temporary file kept beside it, and the directory go with it.
class PrivateNvram {
public:
    PrivateNvram() = default;
    ~PrivateNvram();
    PrivateNvram(const PrivateNvram&) = delete;
    PrivateNvram& operator=(const PrivateNvram&) = delete;

    [[nodiscard]] bool create(const char* tag);  // false: no directory
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// The engine clock stopped at `now`, which the test moves; the clock in use
// before comes back when the object goes. One at a time.
class FakeClock {
public:
    explicit FakeClock(time_t start);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    static time_t now;

private:
    static time_t read() { return now; }
    time_t (*saved_)();
};

// The context as engine start leaves it before it opens anything: default
// settings ("UPnP Stack", "estimation 1.00", port 1780, 300 s), no socket.
// The defaults are written, not loaded: the loader is under test itself.
void reset_context(engine_context& ctx);

// An interface record of the test's own: nothing of it reaches the kernel,
// its sockets are closed. Addresses are dotted texts; null leaves 0.
lan_interface fake_interface(int index, const char* addr = nullptr, const char* netmask = nullptr,
                             const char* name = "");

// `ifp` as the context's only interface and its current one.
void serve_on(engine_context& ctx, lan_interface& ifp);

// `device` attached without its open callback (no relay channel, no
// advertisement), first in the list and current, as attachment leaves it.
void attach_by_hand(lan_interface& ifp, device_attachment& att, device_record* device);

// Everything a socket receives until the other end closes or shuts it.
std::string read_to_end(int fd);

// A socketpair standing for one connection: the engine's end goes to the
// code under test, the peer's end stays with the test. Closes what is left.
class LocalConnection {
public:
    LocalConnection();
    ~LocalConnection();
    LocalConnection(const LocalConnection&) = delete;
    LocalConnection& operator=(const LocalConnection&) = delete;

    bool ok() const { return engine_ >= 0 && peer_ >= 0; }
    int engine() const { return engine_; }
    // For a call that closes the engine's end itself (upnp_http_process).
    int hand_over();
    void close_engine();
    // The request from the peer in one write; its result.
    ssize_t send(const std::string& request);
    // No more from the peer: the engine's next receive sees the end.
    void end_request();
    // What the engine sent, read to the end of the stream.
    std::string reply();

private:
    int engine_ = -1;
    int peer_ = -1;
};

// One connection through upnp_http_process: the request written whole and
// the peer's sending side shut, then the whole reply.
std::string serve_http(engine_context& ctx, const std::string& request);

}  // namespace test_support

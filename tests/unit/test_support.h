// Fixture pieces of the engine's unit tests: a private NVRAM store, the
// engine clock stopped at a time the test sets, and one connection over a
// socketpair; with the engine fixture they share with the fuzz targets
// (tests/support: the context, interfaces, attachment by hand, one HTTP
// connection served).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "engine_support.h"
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

}  // namespace test_support

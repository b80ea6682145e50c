/*
 * Redirects process-wide state, the NVRAM_FILE variable and the upnp_clock pointer, for an
 * object's lifetime, and tracks socketpair ends with -1 marking one no longer owned.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace test_support {

PrivateNvram::~PrivateNvram() {
    if (dir_.empty()) return;
    unsetenv("NVRAM_FILE");
    // The empty suffix is the store itself; all three must go first, as rmdir removes only an
    // empty directory.
    for (const char* suffix : {"", ".lock", ".tmp"}) unlink((path_ + suffix).c_str());
    rmdir(dir_.c_str());
}

bool PrivateNvram::create(const char* tag) {
    std::string tmpl = std::string("/tmp/zavupnp-") + tag + "-XXXXXX";
    // mkdtemp fills in the X's in place; on failure dir_ stays empty, so the destructor leaves the
    // environment alone.
    if (!mkdtemp(tmpl.data())) return false;
    dir_ = tmpl;
    path_ = dir_ + "/nvram.db";
    setenv("NVRAM_FILE", path_.c_str(), 1);
    return true;
}

time_t FakeClock::now;

FakeClock::FakeClock(time_t start) : saved_(upnp_clock) {
    now = start;
    upnp_clock = read;
}

FakeClock::~FakeClock() { upnp_clock = saved_; }

LocalConnection::LocalConnection() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    engine_ = sv[0];
    peer_ = sv[1];
}

LocalConnection::~LocalConnection() {
    close_engine();
    if (peer_ >= 0) close(peer_);
}

int LocalConnection::hand_over() {
    const int fd = engine_;
    // Forgetting the descriptor keeps the destructor from closing it a second time, when its
    // number may already be reused.
    engine_ = -1;
    return fd;
}

void LocalConnection::close_engine() {
    if (engine_ >= 0) close(engine_);
    engine_ = -1;
}

ssize_t LocalConnection::send(const std::string& request) { return write(peer_, request.data(), request.size()); }

void LocalConnection::end_request() { shutdown(peer_, SHUT_WR); }

std::string LocalConnection::reply() {
    std::string out = read_to_end(peer_);
    close(peer_);
    // The peer's end is gone now, so a connection yields one reply.
    peer_ = -1;
    return out;
}

}  // namespace test_support

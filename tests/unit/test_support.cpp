#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace test_support {

PrivateNvram::~PrivateNvram() {
    if (dir_.empty()) return;
    unsetenv("NVRAM_FILE");
    for (const char* suffix : {"", ".lock", ".tmp"}) unlink((path_ + suffix).c_str());
    rmdir(dir_.c_str());
}

bool PrivateNvram::create(const char* tag) {
    std::string tmpl = std::string("/tmp/zavupnp-") + tag + "-XXXXXX";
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

void reset_context(engine_context& ctx) {
    memset(&ctx, 0, sizeof ctx);
    ctx.http_port = UPNP_DEFAULT_PORT;
    ctx.adv_time = UPNP_DEFAULT_AD_TIME;
    ctx.sub_timeout = UPNP_DEFAULT_SUB_TIMEOUT;
    snprintf(ctx.server_name, sizeof ctx.server_name, "%s", UPNP_DEFAULT_OS_NAME);
    snprintf(ctx.server_version, sizeof ctx.server_version, "%s", UPNP_DEFAULT_OS_VERSION);
    ctx.ssdp_sock = -1;
    ctx.reply_socket = -1;
    ctx.ifwatch_sock = -1;
}

lan_interface fake_interface(int index, const char* addr, const char* netmask, const char* name) {
    lan_interface ifp{};
    snprintf(ifp.name, sizeof ifp.name, "%s", name);
    ifp.index = index;
    ifp.ifindex = static_cast<int>(if_nametoindex(name));  // 0 for a name the kernel does not know
    ifp.http_sock = -1;
    ifp.control_sock = -1;
    if (addr) {
        EXPECT_EQ(inet_pton(AF_INET, addr, &ifp.addr), 1) << addr;
    }
    if (netmask) {
        EXPECT_EQ(inet_pton(AF_INET, netmask, &ifp.netmask), 1) << netmask;
    }
    return ifp;
}

void serve_on(engine_context& ctx, lan_interface& ifp) {
    ctx.iflist = &ifp;
    ctx.focus_ifp = &ifp;
}

void attach_by_hand(lan_interface& ifp, device_attachment& att, device_record* device) {
    att = device_attachment{ifp.attachments, &ifp, device, nullptr};
    ifp.attachments = &att;
    ifp.focus = &att;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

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
    peer_ = -1;
    return out;
}

std::string serve_http(engine_context& ctx, const std::string& request) {
    LocalConnection c;
    EXPECT_EQ(c.send(request), static_cast<ssize_t>(request.size()));
    c.end_request();
    upnp_http_process(&ctx, c.hand_over());  // closes its end
    return c.reply();
}

}  // namespace test_support

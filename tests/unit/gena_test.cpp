// SPDX-License-Identifier: BSD-2-Clause
// GENA eventing on a fake interface (127.0.0.1/8) with WFADevice attached:
// callback parsing, identifiers, the expiry pass and its clock-jump rule
// through the clock seam, event values, subscriber and buffer limits.
// Requests go through the real connection handling on a socketpair; event
// messages go over real loopback TCP to a receiver thread or to a port that
// refuses at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "WFADevice.h"
#include "nvram.h"
#include "test_support.h"
#include "upnp.h"

namespace {

using test_support::FakeClock;

engine_context& ctx = upnp_context;

constexpr char PROPSET_HEAD[] = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\r\n";
constexpr char PROPSET_TAIL[] = "</e:propertyset>\r\n\r\n";

in_addr ip(const char* text) {
    in_addr a{};
    inet_aton(text, &a);
    return a;
}

// A loopback TCP listener that plays a subscriber: every NOTIFY is read
// whole (by Content-Length), recorded and answered.
class Receiver {
public:
    explicit Receiver(const char* address = "127.0.0.1", const char* answer = "HTTP/1.1 200 OK\r\n\r\n")
        : answer_(answer) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = ip(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 64) != 0) abort();
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        address_ = address;
        thread_ = std::thread([this] { serve(); });
    }
    ~Receiver() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "<http://" + address_ + ":" + std::to_string(port_) + path + ">";
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count() { return events().size(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string data;
            char buf[4096];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0) break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                data.append(buf, static_cast<size_t>(n));
                size_t end = data.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                size_t cl = data.find("Content-Length: ");
                size_t want = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
                if (data.size() >= end + 4 + want) break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back(data);
            }
            (void)send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::string answer_;
    int fd_;
    uint16_t port_;
    std::string address_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// A loopback port that refuses connections at once: bound, never listening.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = ip("127.0.0.1");
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~ClosedPort() { close(fd_); }
    // Other loopback hosts have nothing on the port either: refused at once.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "<http://" + host + ":" + std::to_string(port_) + path + ">";
    }
    // Points a subscription's callback at this port.
    void take(subscriber* sub) const { sub->port = port_; }

private:
    int fd_;
    uint16_t port_;
};

std::string header_value(const std::string& message, const std::string& name) {
    size_t p = message.find("\r\n" + name + ": ");
    if (p == std::string::npos) return {};
    p += name.size() + 4;
    return message.substr(p, message.find("\r\n", p) - p);
}

std::string body_of(const std::string& message) { return message.substr(message.find("\r\n\r\n") + 4); }

std::string property(const char* name, const std::string& text) {
    return std::string("<e:property><e:") + name + ">" + text + "</e:" + name + "></e:property>\r\n";
}

// A device of the tests with two large evented values, for the property set
// that does not fit the body buffer.
int keep_value(engine_context*, service_record*, state_var_record*, typed_value*) { return 0; }

state_var_record big_vars[] = {
    {nullptr, "First", type_bin_base64, keep_value, 1, nullptr},
    {nullptr, "Second", type_bin_base64, keep_value, 1, nullptr},
    {nullptr, nullptr, 0, nullptr, 0, nullptr},
};
service_record big_service[] = {
    {"/control?Big", "/event?Big", "urn:test:service:Big", "Big1", nullptr, big_vars, 0, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
};
device_record big_device = {nullptr, "Big.xml", big_service, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr,   nullptr,     nullptr, 1,       3};

class GenaTest : public ::testing::Test {
protected:
    static constexpr int INDEX = 7;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(nvram_.create("gena"));  // the published subscriber count

        test_support::reset_context(ctx);
        ifp_ = test_support::fake_interface(INDEX, "127.0.0.1", "255.0.0.0", "fake0");
        test_support::attach_by_hand(ifp_, att_, &WFADevice);
        test_support::serve_on(ctx, ifp_);
        (void)WFADevice_common_init(&ctx);
        ASSERT_EQ(gena_init(&ctx), 0);
        service_ = &WFADevice_service[0];
    }

    void TearDown() override {
        if (big_attached_) {
            ifp_.focus = &big_att_;
            (void)gena_shutdown(&ctx);
        }
        ifp_.focus = &att_;
        (void)gena_shutdown(&ctx);
        ctx.focus_ifp = nullptr;
        ctx.iflist = nullptr;
        clock_.reset();
    }

    void use_fake_clock(time_t now) { clock_.emplace(now); }

    // One request through the connection handling; returns the whole reply.
    std::string http(const std::string& request) { return test_support::serve_http(ctx, request); }

    // From the callback's host, as a registrar names itself, unless `from`
    // names the requester.
    std::string subscribe(const std::string& callback, const std::string& timeout = "",
                          const char* url = "/event?WFAWLANConfig", const char* from = nullptr) {
        const std::string host = callback.substr(8, callback.find_first_of(":/>", 8) - 8);
        ctx.peer_addr.sin_family = AF_INET;
        ctx.peer_addr.sin_addr = ip(from ? from : callback.rfind("<http://", 0) == 0 ? host.c_str() : "127.0.0.1");
        std::string r =
            std::string("SUBSCRIBE ") + url + " HTTP/1.1\r\nCALLBACK: " + callback + "\r\nNT: upnp:event\r\n";
        if (!timeout.empty()) r += "TIMEOUT: " + timeout + "\r\n";
        return http(r + "\r\n");
    }

    std::string renew(const std::string& sid) {
        return http("SUBSCRIBE /event?WFAWLANConfig HTTP/1.1\r\nSID: " + sid + "\r\n\r\n");
    }

    // A subscription of 127.0.0.h that never expires, its callback on a
    // closed port; its SID.
    std::string subscribe_from(const ClosedPort& closed, const std::string& path, int h) {
        std::string reply = subscribe(closed.url(path, "127.0.0." + std::to_string(h)), "Second-infinite");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path;
        return header_value(reply, "SID");
    }

    bool held(const std::string& sid) {
        for (subscriber* s = chain()->subscribers; s; s = s->next)
            if (sid == s->sid) return true;
        return false;
    }

    subscriber_chain* chain() { return get_subscriber_chain(&ctx, service_); }

    int chain_size() {
        int n = 0;
        for (subscriber* s = chain()->subscribers; s; s = s->next) ++n;
        return n;
    }

    state_var_record* var(const char* name) { return find_event_var(&ctx, service_, name); }

    std::string nvram_count() {
        const char* v = nvram_get("lan7_upnp_wfa_subc_num");
        return v ? v : "(unset)";
    }

    void attach_big_device() {
        test_support::attach_by_hand(ifp_, big_att_, &big_device);
        ASSERT_EQ(gena_init(&ctx), 0);
        big_attached_ = true;
    }

    test_support::PrivateNvram nvram_;
    std::optional<FakeClock> clock_;  // the real clock unless a test stops it
    lan_interface ifp_;
    device_attachment att_;
    device_attachment big_att_;
    bool big_attached_ = false;
    service_record* service_ = nullptr;
};

// ---------------------------------------------------------------------------

struct callback_case {
    const char* text;
    const char* addr;  // null: not usable
    uint16_t port;
    const char* path;
};

const callback_case callback_cases[] = {
    {"<http://1.2.3.4:5678/path>", "1.2.3.4", 5678, "/path"},
    {"<http://1.2.3.4>", "1.2.3.4", 80, "/"},
    {"<http://1.2.3.4/>", "1.2.3.4", 80, "/"},
    {"<http://1.2.3.4:5678>", "1.2.3.4", 5678, "/"},
    {"<http://1.2.3.4/a/b?c=d>", "1.2.3.4", 80, "/a/b?c=d"},
    {"<http://1.2.3.4/a", "1.2.3.4", 80, "/a"},  // no ">": the value ends the URL
    {"<http://1.2.3.4/first><http://5.6.7.8/second>", "1.2.3.4", 80, "/first"},
    {"<http://1.2.3.4/first>junk", "1.2.3.4", 80, "/first"},
    {"<http://127.1:9/>", "127.0.0.1", 9, "/"},  // inet_aton's short form
    // ports: 0, empty or non-numeric give 80; 1..65535 as given; others unusable
    {"<http://1.2.3.4:0/p>", "1.2.3.4", 80, "/p"},
    {"<http://1.2.3.4:/p>", "1.2.3.4", 80, "/p"},
    {"<http://1.2.3.4:abc/p>", "1.2.3.4", 80, "/p"},
    {"<http://1.2.3.4:1/p>", "1.2.3.4", 1, "/p"},
    {"<http://1.2.3.4:65535/p>", "1.2.3.4", 65535, "/p"},
    {"<http://1.2.3.4:65536/p>", nullptr, 0, nullptr},
    {"<http://1.2.3.4:70000/p>", nullptr, 0, nullptr},
    {"<http://1.2.3.4:-1/p>", nullptr, 0, nullptr},
    {"<http://1.2.3.4:-65535/p>", nullptr, 0, nullptr},
    {"<http://1.2.3.4:99999999999/p>", nullptr, 0, nullptr},
    {"<http://1.2.3.4:-99999999999/p>", nullptr, 0, nullptr},
    // the host part, port included, is shorter than 22 characters
    {"<http://255.255.255.255:65535/p>", "255.255.255.255", 65535, "/p"},
    {"<http://255.255.255.255:065535/p>", nullptr, 0, nullptr},
    {"<http://1.2.3.4:0000000000080>", "1.2.3.4", 80, "/"},
    {"<http://1.2.3.4:00000000000080>", nullptr, 0, nullptr},
    // plain IPv4 only, and the exact scheme
    {"<http://router.lan/p>", nullptr, 0, nullptr},
    {"<http://1.2.3.4.5/p>", nullptr, 0, nullptr},
    {"<http:///p>", nullptr, 0, nullptr},
    {"<http://>", nullptr, 0, nullptr},
    {"<http://:80/p>", nullptr, 0, nullptr},
    {"<HTTP://1.2.3.4/p>", nullptr, 0, nullptr},
    {"<https://1.2.3.4/p>", nullptr, 0, nullptr},
    {"http://1.2.3.4/p", nullptr, 0, nullptr},
    {" <http://1.2.3.4/p>", nullptr, 0, nullptr},
    {"", nullptr, 0, nullptr},
    // The first URL goes into the NOTIFY request line: no blank, no control byte.
    {"<http://1.2.3.4/a b>", nullptr, 0, nullptr},
    {"<http://1.2.3.4/a\rX: y>", nullptr, 0, nullptr},
    {"<http://1.2.3.4/a\tb>", nullptr, 0, nullptr},
    {"<http://1.2.3.4/a\x7f>", nullptr, 0, nullptr},
    {"<http://1.2.3.4/a\x01>", nullptr, 0, nullptr},
    {"<http://1.2.3.4/a b", nullptr, 0, nullptr},                      // no ">": the blank is inside the URL
    {"<http://1.2.3.4/a> <http://5.6.7.8/b c>", "1.2.3.4", 80, "/a"},  // after the first URL it does not matter
    {"<http://1.2.3.4/a\x80\xff>", "1.2.3.4", 80, "/a\x80\xff"},       // bytes above 0x7F are not control bytes
};

TEST(GenaCallback, ParseCallbackCases) {
    for (const auto& c : callback_cases) {
        SCOPED_TRACE(c.text);
        char text[128];
        strcpy(text, c.text);
        in_addr addr = ip("9.9.9.9");
        uint16_t port = 4242;
        char* path = parse_callback(text, &addr, &port);
        if (!c.addr) {
            EXPECT_EQ(path, nullptr);
            continue;
        }
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path, c.path);
        EXPECT_EQ(addr.s_addr, ip(c.addr).s_addr);
        EXPECT_EQ(port, c.port);
    }
}

// A random UUID in the form a registrar parses and writes back: version 4,
// the RFC 4122 variant, lower-case 8-4-4-4-12; a buffer too small for it gets
// nothing.
TEST(GenaIdentifier, RandomVersion4UuidsThatDoNotRepeat) {
    char buf[64];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(get_unique_id(buf, UPNP_UUID_LEN), 0);
    EXPECT_EQ(buf[0], 'Z');

    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        memset(buf, 'Z', sizeof buf);
        ASSERT_EQ(get_unique_id(buf, UPNP_UUID_LEN + 1), 1);
        ASSERT_TRUE(std::regex_match(buf, form)) << buf;
        EXPECT_EQ(buf[UPNP_UUID_LEN + 1], 'Z');  // nothing written past the size
        EXPECT_TRUE(seen.insert(buf).second) << buf;
    }
}

// ---------------------------------------------------------------------------

TEST_F(GenaTest, ExpiryPassAndClockJump) {
    ClosedPort closed;
    use_fake_clock(1000000);
    int host = 0;
    for (const char* path : {"/a", "/b", "/c", "/d", "/e", "/f"})
        ASSERT_EQ(subscribe(closed.url(path, "127.0.0." + std::to_string(++host))).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_EQ(chain_size(), 6);
    ASSERT_EQ(nvram_count(), "6");

    auto find = [&](const char* path) -> subscriber* {
        for (subscriber* s = chain()->subscribers; s; s = s->next)
            if (strcmp(s->path, path) == 0) return s;
        return nullptr;
    };
    // Subscribed at 1000000 for 300 s.
    EXPECT_EQ(find("/a")->expiry, 1000300u);
    find("/a")->expiry = 999999;      // earlier than now: removed
    find("/b")->expiry = 0;           // never
    find("/c")->expiry = 1000000;     // equal to now: not yet
    find("/d")->expiry = 0xfffffff0;  // later, as an unsigned number
    find("/e")->expiry = 1;           // long ago
    ctx.pass_stamp = 999999;
    gena_timeout(&ctx);
    EXPECT_EQ(find("/a"), nullptr);
    EXPECT_EQ(find("/e"), nullptr);
    ASSERT_NE(find("/b"), nullptr);
    EXPECT_EQ(find("/b")->expiry, 0u);
    EXPECT_NE(find("/c"), nullptr);
    EXPECT_NE(find("/d"), nullptr);
    EXPECT_NE(find("/f"), nullptr);
    // The published count follows the expiry.
    EXPECT_EQ(nvram_count(), "4");

    // The clock was set forward by 631123201 s or more since the last pass:
    // expired-looking subscriptions move forward by the jump and stay.
    find("/c")->expiry = 999000;
    ctx.pass_stamp = 1000000;
    FakeClock::now = 1000000 + 631123201;
    gena_timeout(&ctx);
    ASSERT_NE(find("/c"), nullptr);
    EXPECT_EQ(find("/c")->expiry, 999000u + 631123201u);
    EXPECT_EQ(find("/f")->expiry, 1000300u + 631123201u);

    // One second less is an ordinary pass: they go.
    ctx.pass_stamp = FakeClock::now;
    FakeClock::now += 631123200;
    gena_timeout(&ctx);
    EXPECT_EQ(find("/c"), nullptr);
    EXPECT_EQ(find("/f"), nullptr);
    EXPECT_NE(find("/b"), nullptr);
}

TEST_F(GenaTest, ExpiryIsReckonedIn32BitsAndNeverBecomesZero) {
    ClosedPort closed;
    use_fake_clock(static_cast<time_t>(0xffffff00u));
    ASSERT_EQ(subscribe(closed.url("/wrap"), "Second-256").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(chain()->subscribers->expiry, 1u);  // the sum is 0 in 32 bits
    ASSERT_EQ(subscribe(closed.url("/neg"), "Second--5").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(chain()->subscribers->expiry, 0xffffff00u - 5);
    ASSERT_EQ(subscribe(closed.url("/inf"), "Second-infinite").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(chain()->subscribers->expiry, 0u);
}

TEST_F(GenaTest, FullChainAndBusyHostsMakeRoomForNewSubscriptions) {
    ClosedPort closed;
    auto sub = [&](const std::string& path, int h) { return subscribe_from(closed, path, h); };
    // sids[h][i]: the i-th subscription of host h, oldest first.
    std::vector<std::vector<std::string>> sids(5);
    for (int i = 0; i < UPNP_MAX_SUBSCRIBERS_PER_HOST; ++i)
        for (int h = 1; h <= 4; ++h) sids[h].push_back(sub("/h" + std::to_string(h) + "-" + std::to_string(i), h));
    ASSERT_EQ(chain_size(), UPNP_MAX_SUBSCRIBERS);
    EXPECT_EQ(nvram_count(), std::to_string(UPNP_MAX_SUBSCRIBERS));

    // A renewal makes room for nobody and moves its subscription to the back.
    EXPECT_EQ(header_value(renew(sids[1][0]), "SID"), sids[1][0]);
    EXPECT_EQ(chain_size(), UPNP_MAX_SUBSCRIBERS);
    // Neither does taking the place of the same callback.
    const std::string replaced = sub("/h2-1", 2);
    EXPECT_FALSE(held(sids[2][1]));
    EXPECT_EQ(chain_size(), UPNP_MAX_SUBSCRIBERS);

    // A fifth of host 1 evicts host 1's least recent: not the renewed one.
    const std::string fifth = sub("/h1-new", 1);
    EXPECT_TRUE(held(sids[1][0]));
    EXPECT_FALSE(held(sids[1][1]));
    EXPECT_TRUE(held(fifth));
    EXPECT_EQ(chain_size(), UPNP_MAX_SUBSCRIBERS);

    // A new host on a full chain evicts the least recent of all: host 2's first.
    const std::string fresh = sub("/h5", 5);
    EXPECT_FALSE(held(sids[2][0]));
    EXPECT_TRUE(held(sids[3][0]));
    EXPECT_TRUE(held(fresh));
    EXPECT_EQ(chain_size(), UPNP_MAX_SUBSCRIBERS);
    EXPECT_EQ(nvram_count(), std::to_string(UPNP_MAX_SUBSCRIBERS));

    // Below the cap and the host's share nobody goes.
    EXPECT_EQ(http("UNSUBSCRIBE /event?WFAWLANConfig HTTP/1.1\r\nSID: " + replaced + "\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(nvram_count(), std::to_string(UPNP_MAX_SUBSCRIBERS - 1));
    (void)sub("/h2-again", 2);
    EXPECT_EQ(chain_size(), UPNP_MAX_SUBSCRIBERS);
    EXPECT_TRUE(held(sids[3][0]));
}

// Nothing of a request reaches a header as a control byte: a TIMEOUT holding
// one is refused like a malformed TIMEOUT, a callback URL holding one or a
// blank like an unusable callback; no subscription is made.
TEST_F(GenaTest, ControlBytesInTimeoutOrCallbackAreRefused) {
    Receiver rx;
    auto unclosed = [](std::string url) {
        url.pop_back();  // the ">"
        return url;
    };
    const struct {
        std::string callback;
        std::string timeout;
        const char* status;
    } cases[] = {
        {rx.url("/a"), std::string("Second-300\rX-Injected: 1"), "412 Precondition Fail"},
        {rx.url("/a"),
         "Second-\x01"
         "300",
         "412 Precondition Fail"},
        {rx.url("/a"), "Second-300\x7f", "412 Precondition Fail"},
        {rx.url("/a"), "Second-300\t", "412 Precondition Fail"},
        {rx.url("/a"), std::string("Second-300\0X", 12), "412 Precondition Fail"},  // bytes behind a NUL
        {rx.url("/a b"), "", "500 Internal Server Error"},
        {rx.url("/a\rb"), "", "500 Internal Server Error"},
        {rx.url("/a\x1b"), "", "500 Internal Server Error"},
        // A NUL inside the first URL: only its start would be seen.
        {unclosed(rx.url("/a")) + std::string("\0b>", 3), "", "500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback + " | " + c.timeout);
        EXPECT_EQ(subscribe(c.callback, c.timeout), std::string("HTTP/1.1 ") + c.status + "\r\n");
        EXPECT_EQ(chain_size(), 0);
    }
    // A renewal's TIMEOUT is checked as well.
    const std::string sid = header_value(subscribe(rx.url("/ok"), "Second-300"), "SID");
    ASSERT_FALSE(sid.empty());
    EXPECT_EQ(http("SUBSCRIBE /event?WFAWLANConfig HTTP/1.1\r\nSID: " + sid + "\r\nTIMEOUT: Second-3\r00\r\n\r\n"),
              "HTTP/1.1 412 Precondition Fail\r\n");
    // A trailing blank is no control byte.
    EXPECT_EQ(subscribe(rx.url("/ok2"), "Second-300 ").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(chain_size(), 2);
}

// A callback names the requester itself: not another host of the LAN, not
// the router, not a host elsewhere; nothing is made then.
TEST_F(GenaTest, CallbackNamingAnotherHostThanTheRequesterIsRefused) {
    Receiver own("127.0.0.2");
    for (const char* callback : {"<http://127.0.0.3:80/x>", "<http://127.0.0.1:80/router>", "<http://10.0.0.1:80/x>"}) {
        SCOPED_TRACE(callback);
        EXPECT_EQ(subscribe(callback, "", "/event?WFAWLANConfig", "127.0.0.2"),
                  "HTTP/1.1 500 Internal Server Error\r\n");
    }
    EXPECT_EQ(chain_size(), 0);
    EXPECT_EQ(nvram_count(), "(unset)");
    EXPECT_EQ(subscribe(own.url("/x"), "", "/event?WFAWLANConfig", "127.0.0.2").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(own.count(), 1u);
}

// A full chain takes from the requester holding the most: a registrar with
// one subscription stays, even as the least recent of all.
TEST_F(GenaTest, FullChainTakesFromTheRequesterHoldingTheMost) {
    ClosedPort closed;
    auto sub = [&](const std::string& path, int h) { return subscribe_from(closed, path, h); };
    const std::string registrar = sub("/registrar", 9);
    std::vector<std::vector<std::string>> sids(5);
    for (int h = 1; h <= 4; ++h) {
        const int count = h == 4 ? 3 : UPNP_MAX_SUBSCRIBERS_PER_HOST;
        for (int i = 0; i < count; ++i) sids[h].push_back(sub("/h" + std::to_string(h) + "-" + std::to_string(i), h));
    }
    ASSERT_EQ(chain_size(), UPNP_MAX_SUBSCRIBERS);

    // Hosts 1 to 3 hold 4 each: the least recent of theirs goes.
    (void)sub("/h5", 5);
    EXPECT_FALSE(held(sids[1][0]));
    EXPECT_TRUE(held(registrar));
    // Now hosts 2 and 3 hold the most.
    (void)sub("/h4-3", 4);
    EXPECT_FALSE(held(sids[2][0]));
    EXPECT_TRUE(held(sids[1][1]));
    EXPECT_TRUE(held(registrar));
    EXPECT_EQ(chain_size(), UPNP_MAX_SUBSCRIBERS);
    EXPECT_EQ(nvram_count(), std::to_string(UPNP_MAX_SUBSCRIBERS));
}

// A callback refused or never reached on two deliveries in a row is
// dropped, and the published count follows; one that took the connection
// starts the count afresh, whatever it answered.
TEST_F(GenaTest, UnreachableSubscribersAreDroppedAfterTwoDeliveries) {
    const char* svc = "urn:schemas-wifialliance-org:service:WFAWLANConfig";
    auto post = [&] {
        std::string line = "WLANEvent=QUJD";
        char* lines[] = {line.data()};
        gena_event_alarm(&ctx, svc, 1, lines, nullptr);
    };
    auto find = [&](const std::string& path) -> subscriber* {
        for (subscriber* s = chain()->subscribers; s; s = s->next)
            if (path == s->path) return s;
        return nullptr;
    };
    ClosedPort closed;
    Receiver refusing("127.0.0.1", "HTTP/1.1 412 Precondition Failed\r\n\r\n");
    ASSERT_EQ(subscribe(closed.url("/gone")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);  // initial event: 1
    ASSERT_EQ(subscribe(refusing.url("/412")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_EQ(find("/gone")->unreached, 1);
    EXPECT_EQ(nvram_count(), "2");

    // Reached in between: the count starts again.
    find("/gone")->port = refusing.port();
    post();
    EXPECT_EQ(find("/gone")->unreached, 0);
    closed.take(find("/gone"));
    post();
    ASSERT_NE(find("/gone"), nullptr);
    EXPECT_EQ(find("/gone")->unreached, 1);
    post();
    EXPECT_EQ(find("/gone"), nullptr);
    EXPECT_EQ(nvram_count(), "1");
    // 412 on every message is an answer: that one stays.
    ASSERT_NE(find("/412"), nullptr);
    EXPECT_EQ(find("/412")->unreached, 0);
    EXPECT_EQ(refusing.count(), 5u);
}

// The reply and every NOTIFY must fit the output buffer: a TIMEOUT or a
// callback path one character too long is refused before anything changes.
TEST_F(GenaTest, TimeoutAndPathAtTheBufferEdge) {
    Receiver rx;
    use_fake_clock(0x12345678);
    const size_t sid_size = UPNP_SID_SIZE - 1;  // every SID has the same length

    // Reply: fixed text, the date (29), the SID and the timeout text.
    const size_t reply_fixed = std::string(
                                   "HTTP/1.1 200 OK\r\nServer: POSIX, UPnP/1.0 UPnP Stack/estimation 1.00\r\n"
                                   "Date: \r\nSID: \r\nTimeout: \r\nConnection: close\r\n\r\n")
                                   .size() +
                               29;
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        const size_t room = UPNP_OUT_SIZE - 1 - reply_fixed - sid_size;
        const std::string timeout = "Second-" + std::string(room - 7 + extra, '9');
        const std::string reply = subscribe(rx.url("/t" + std::to_string(extra)), timeout);
        if (extra == 0) {
            EXPECT_EQ(reply.size(), static_cast<size_t>(UPNP_OUT_SIZE - 1));
            EXPECT_EQ(header_value(reply, "Timeout"), timeout);
            EXPECT_EQ(header_value(reply, "SID").size(), sid_size);
        } else {
            EXPECT_EQ(reply, "HTTP/1.1 500 Internal Server Error\r\n");
        }
    }
    EXPECT_EQ(chain_size(), 1);

    // NOTIFY: its header with the longest SEQ and a property set as large as
    // the body buffer holds.
    const std::string host = "127.0.0.1:" + std::to_string(rx.port());
    const size_t notify_fixed = std::string(
                                    "NOTIFY  HTTP/1.1\r\nHost: \r\nContent-Type: text/xml\r\nContent-Length: 2047"
                                    "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: \r\nSEQ: -2147483648\r\n"
                                    "Connection: close\r\n\r\n")
                                    .size() +
                                host.size() + (UPNP_BODY_SIZE - 1);
    for (int extra : {1, 0}) {
        SCOPED_TRACE(extra);
        const size_t room = UPNP_OUT_SIZE - 1 - notify_fixed - sid_size;
        const std::string path = "/" + std::string(room - 1 + extra, 'p');
        const std::string reply = subscribe(rx.url(path));
        if (extra == 0) {
            ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            const auto events = rx.events();
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[1].rfind("NOTIFY " + path + " HTTP/1.1\r\n", 0), 0u);
        } else {
            EXPECT_EQ(reply, "HTTP/1.1 500 Internal Server Error\r\n");
        }
    }
    EXPECT_EQ(chain_size(), 2);
}

// select() cannot watch a descriptor of FD_SETSIZE or more; delivery must
// still work when the daemon's descriptors reach that far.
TEST_F(GenaTest, DeliveryWithDescriptorsBeyondFdSetSize) {
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    if (lim.rlim_cur < FD_SETSIZE + 64) {
        lim.rlim_cur = FD_SETSIZE + 64;
        if (lim.rlim_max < lim.rlim_cur) lim.rlim_max = lim.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) GTEST_SKIP() << "cannot raise the descriptor limit";
    }
    Receiver rx;
    std::vector<int> held;
    for (int fd = 0; fd < FD_SETSIZE + 8;) {
        fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        held.push_back(fd);
    }
    ASSERT_GE(held.back(), FD_SETSIZE - 1);

    EXPECT_EQ(subscribe(rx.url("/high")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    for (int fd : held) close(fd);
    (void)setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(rx.count(), 1u);
    EXPECT_EQ(header_value(rx.events()[0], "SEQ"), "0");
}

TEST_F(GenaTest, SetEvalueStoresOnlyChangesAndDeliveryClearsTheMarks) {
    Receiver rx;
    ASSERT_EQ(subscribe(rx.url("/ev")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_EQ(rx.count(), 1u);

    state_var_record* wlan = var("WLANEvent");
    ASSERT_NE(wlan, nullptr);
    EXPECT_EQ(var("WLANResponse"), nullptr);  // not evented
    EXPECT_EQ(var("wlanevent"), nullptr);

    typed_value v{};
    v.type = type_bin_base64;
    v.len = 3;
    memcpy(v.val, "ABC", 3);
    EXPECT_EQ(set_evalue(&ctx, nullptr, wlan, &v), 0);
    EXPECT_EQ(set_evalue(&ctx, service_, nullptr, &v), 0);
    EXPECT_EQ(set_evalue(&ctx, service_, wlan, &v), 1);
    event_value* ev = get_evalue(&ctx, wlan);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->valid, 1);
    EXPECT_EQ(ev->changed, 1);
    EXPECT_EQ(service_->changed, 1);
    EXPECT_EQ(ev->value.len, 3);

    // What the action path does after an action: deliver, then clear.
    gena_notify(&ctx, service_, nullptr, nullptr);
    gena_notify_complete(&ctx, service_);
    EXPECT_EQ(ev->changed, 0);
    EXPECT_EQ(service_->changed, 0);
    ASSERT_EQ(rx.count(), 2u);
    EXPECT_EQ(body_of(rx.events()[1]), PROPSET_HEAD + property("WLANEvent", "QUJD") + PROPSET_TAIL);
    EXPECT_EQ(header_value(rx.events()[1], "SEQ"), "1");

    EXPECT_EQ(set_evalue(&ctx, service_, wlan, &v), 0);  // equal: nothing stored
    EXPECT_EQ(service_->changed, 0);
    EXPECT_EQ(ev->changed, 0);

    // The largest binary value goes out whole.
    v.len = UPNP_VALUE_SIZE;
    memset(v.val, 0, UPNP_VALUE_SIZE);
    EXPECT_EQ(set_evalue(&ctx, service_, wlan, &v), 1);
    gena_notify(&ctx, service_, nullptr, nullptr);
    gena_notify_complete(&ctx, service_);
    ASSERT_EQ(rx.count(), 3u);
    EXPECT_EQ(body_of(rx.events()[2]),
              PROPSET_HEAD + property("WLANEvent", std::string(1366, 'A') + "==") + PROPSET_TAIL);
}

TEST_F(GenaTest, PostedValues) {
    Receiver rx;
    ASSERT_EQ(subscribe(rx.url("/post")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    const char* svc = "urn:schemas-wifialliance-org:service:WFAWLANConfig";
    event_value* ev = get_evalue(&ctx, var("WLANEvent"));
    auto post = [&](std::vector<std::string> lines, const char* address = nullptr, const char* name = nullptr) {
        std::vector<char*> ptrs;
        for (auto& l : lines) ptrs.push_back(l.data());
        gena_event_alarm(&ctx, name ? name : svc, static_cast<int>(ptrs.size()), ptrs.data(), address);
    };
    auto last_body = [&] { return body_of(rx.events().back()); };
    const std::string empty_set = std::string(PROPSET_HEAD) + PROPSET_TAIL;

    post({"WLANEvent=QUJD"});
    ASSERT_EQ(rx.count(), 2u);
    EXPECT_EQ(last_body(), PROPSET_HEAD + property("WLANEvent", "QUJD") + PROPSET_TAIL);
    EXPECT_EQ(ev->changed, 0);
    EXPECT_EQ(ev->valid, 1);

    // Skipped texts: no "=", not evented, unknown, not converting, too long.
    // The delivery still happens, with nothing in it, and the stored value
    // stays what it was.
    post({"WLANEvent", "APSettings=QUJD", "Nothing=1", "WLANEvent=!!!!", "WLANEvent=" + std::string(1024, 'Q')});
    ASSERT_EQ(rx.count(), 3u);
    EXPECT_EQ(last_body(), empty_set);
    EXPECT_EQ(ev->value.len, 3);
    EXPECT_EQ(memcmp(ev->value.val, "ABC", 3), 0);

    // A text of 1023 characters fits the payload with its terminator.
    post({"WLANEvent=" + std::string(1020, 'Q') + "QQQ"});
    ASSERT_EQ(rx.count(), 4u);
    EXPECT_EQ(ev->value.len, 767);

    // The last of several texts for one variable wins; one delivery.
    post({"WLANEvent=QQ==", "WLANEvent=Qg=="});
    ASSERT_EQ(rx.count(), 5u);
    EXPECT_EQ(last_body(), PROPSET_HEAD + property("WLANEvent", "Qg==") + PROPSET_TAIL);

    // Without texts every value is fetched again and sent.
    post({});
    ASSERT_EQ(rx.count(), 6u);
    EXPECT_EQ(last_body(), PROPSET_HEAD + property("STAStatus", "1") + property("APStatus", "1") +
                               property("WLANEvent", "Qg==") + PROPSET_TAIL);

    // A service name that matches nothing ends it without a delivery; so
    // does a target that is not an address, or another host's.
    post({"WLANEvent=QUJD"}, nullptr, "urn:schemas-wifialliance-org:service:WFAWLANConfig:1");
    post({"WLANEvent=QUJD"}, "127.0.0.256");
    post({"WLANEvent=QUJD"}, "127.0.0.2");
    EXPECT_EQ(rx.count(), 6u);
    post({"WLANEvent=QUJD"}, "127.0.0.1");
    ASSERT_EQ(rx.count(), 7u);
    const auto events = rx.events();
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(header_value(events[i], "SEQ"), std::to_string(i));
}

// A property set that would not fit the body buffer is not sent, but the
// subscriber's SEQ still counts it.
TEST_F(GenaTest, OversizedPropertySetIsNotSent) {
    attach_big_device();
    Receiver rx;
    const std::string reply = subscribe(rx.url("/big"), "", "/event?Big");
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_EQ(rx.count(), 1u);
    EXPECT_EQ(body_of(rx.events()[0]), PROPSET_HEAD + property("First", "") + property("Second", "") + PROPSET_TAIL);

    typed_value v{};
    v.type = type_bin_base64;
    v.len = UPNP_VALUE_SIZE;
    memset(v.val, 'x', UPNP_VALUE_SIZE);
    ASSERT_EQ(set_evalue(&ctx, big_service, &big_vars[0], &v), 1);
    ASSERT_EQ(set_evalue(&ctx, big_service, &big_vars[1], &v), 1);
    gena_notify(&ctx, big_service, nullptr, nullptr);
    gena_notify_complete(&ctx, big_service);
    EXPECT_EQ(rx.count(), 1u);

    v.len = 1;
    ASSERT_EQ(set_evalue(&ctx, big_service, &big_vars[1], &v), 1);
    gena_notify(&ctx, big_service, nullptr, nullptr);
    ASSERT_EQ(rx.count(), 2u);
    EXPECT_EQ(header_value(rx.events()[1], "SEQ"), "2");
    EXPECT_EQ(body_of(rx.events()[1]), PROPSET_HEAD + property("Second", "eA==") + PROPSET_TAIL);
}

TEST_F(GenaTest, DetachReleasesSubscribersAndValues) {
    ClosedPort closed;
    ASSERT_EQ(subscribe(closed.url("/x")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_EQ(gena_shutdown(&ctx), 0);
    EXPECT_EQ(get_subscriber_chain(&ctx, service_), nullptr);
    EXPECT_EQ(get_evalue(&ctx, var("WLANEvent")), nullptr);
    EXPECT_EQ(subscribe(closed.url("/x")), "HTTP/1.1 404 Not Found\r\n");
    // Init twice adds nothing; the event-variable list keeps table order.
    ASSERT_EQ(gena_init(&ctx), 0);
    ASSERT_EQ(gena_init(&ctx), 0);
    int chains = 0;
    for (subscriber_chain* c = service_->chains; c; c = c->next) chains += c->ifp == &ifp_;
    EXPECT_EQ(chains, 1);
    std::string names;
    for (state_var_record* v = service_->event_vars; v; v = v->event_next) {
        names += v->name;
        names += ' ';
        int values = 0;
        for (event_value* e = v->event_values; e; e = e->next) values += e->ifp == &ifp_;
        EXPECT_EQ(values, 1);
    }
    EXPECT_EQ(names, "STAStatus APStatus WLANEvent ");
}

// The variable lines of a local notify command, as the control socket hands
// them over: an empty line's LF starts the entry after it, which then names
// no variable; at most 15 lines are applied.
TEST_F(GenaTest, NotifyCommandLines) {
    const std::string head = "notify * urn:schemas-wifialliance-org:service:WFAWLANConfig\n";
    std::string sixteen = head;
    for (int i = 0; i < 15; ++i) sixteen += "WLANEvent=QUJD\n";
    sixteen += "WLANEvent=REVG\n";
    struct {
        std::string command;
        const char* bytes;  // the stored WLANEvent value
    } cases[] = {
        {head + "WLANEvent=QUJD\n\nWLANEvent=REVG", "ABC"},
        {head + "WLANEvent=QUJD\nWLANEvent=REVG\n", "DEF"},
        {head + "WLANEvent=REVG\n\n", "DEF"},
        {sixteen, "ABC"},
    };
    state_var_record* var = find_event_var(&ctx, service_, "WLANEvent");
    ASSERT_NE(var, nullptr);
    for (const auto& c : cases) {
        event_value* ev = get_evalue(&ctx, var);
        ASSERT_NE(ev, nullptr);
        ev->value.len = 0;
        ASSERT_LT(c.command.size(), sizeof ctx.msg);
        memcpy(ctx.msg, c.command.data(), c.command.size());
        ctx.msg_len = static_cast<int>(c.command.size());
        do_notify(&ctx);
        EXPECT_EQ(std::string(ev->value.val, static_cast<size_t>(ev->value.len)), c.bytes) << c.command;
    }
}

}  // namespace

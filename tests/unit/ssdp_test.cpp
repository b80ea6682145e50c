// SPDX-License-Identifier: BSD-2-Clause
// SSDP on loopback: the alive and byebye texts a device attachment sends to
// the group, and the answers (or silence) an M-SEARCH gets. The daemon side
// is an SSDP socket of the test's own on 127.0.0.1 and an interface record
// for 127.0.0.1/8; the group is received by a socket joined on loopback, so
// nothing leaves the host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "WFADevice.h"
#include "test_support.h"
#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

namespace {

const std::string kDeviceType = "urn:schemas-wifialliance-org:device:WFADevice";
const std::string kServiceType = "urn:schemas-wifialliance-org:service:WFAWLANConfig";
const std::string kDate = "Tue, 14 Nov 2023 22:13:20 GMT";  // the fixed clock below
constexpr int kIndex = 7;                                   // LAN index of the fake interface
constexpr time_t kNow = 1700000000;

struct datagram {
    std::string text;
    int ttl = -1;
};

unique_fd udp_socket(const char* addr, uint16_t port) {
    unique_fd s(socket(AF_INET, SOCK_DGRAM, 0));
    if (!s.valid()) return s;
    // Only the group listener shares its port. With SO_REUSEADDR on both
    // sides the kernel may hand an ephemeral port that another test process
    // holds, and unicast datagrams would then go to either socket.
    if (port != 0) {
        int one = 1;
        (void)setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) s.reset();
    return s;
}

sockaddr_in local_name(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa;
}

// Reads datagrams until `want` have come from `from_port` (0: any) or the wait
// runs out; then takes whatever else is already queued, so extras show.
std::vector<datagram> receive(int fd, size_t want, uint16_t from_port = 0, int wait_ms = 2000) {
    std::vector<datagram> out;
    for (;;) {
        const bool waiting = out.size() < want || (want == 0 && out.empty());
        const int timeout = waiting ? wait_ms : 50;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout) <= 0) break;
        char buf[UPNP_MSG_SIZE];
        char control[64];
        sockaddr_in from{};
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &mh, 0);
        if (n < 0) break;
        if (from_port && ntohs(from.sin_port) != from_port) continue;  // another test's traffic
        datagram d;
        d.text.assign(buf, static_cast<size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
        out.push_back(d);
    }
    return out;
}

std::vector<std::string> texts(const std::vector<datagram>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.text);
    return out;
}

// Header lines that fill a message up to a line count.
std::string pad(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) s += "X-Pad: " + std::to_string(i) + "\r\n";
    return s;
}

// An M-SEARCH; a null field leaves its line out.
std::string msearch(const char* st, const char* host = "239.255.255.250:1900", const char* man = "\"ssdp:discover\"",
                    const char* mx = "2") {
    std::string m = "M-SEARCH * HTTP/1.1\r\n";
    if (host) m += std::string("HOST: ") + host + "\r\n";
    if (man) m += std::string("MAN: ") + man + "\r\n";
    if (mx) m += std::string("MX: ") + mx + "\r\n";
    if (st) m += std::string("ST: ") + st + "\r\n";
    return m + "\r\n";
}

// A second device: a kind-2 row, a plain device row of the same type, and a
// service row with a UUID of its own.
advert_entry other_adverts[] = {
    {"urn:test:device:Other", "", 2},
    {"urn:test:device:Other", "", ADVERT_DEVICE},
    {"urn:test:service:Svc", "", ADVERT_SERVICE},
    {nullptr, "", 0},
};
device_record make_device(const char* name, advert_entry* adverts) {
    device_record d{};
    d.name = name;
    d.adverts = adverts;
    d.attach_mode = 1;
    return d;
}
device_record other_device = make_device("Other.xml", other_adverts);

class SsdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nvram_.create("ssdp"));  // the relay publishes a subscriber count

        // A hardware address of this process: parallel runs get other UUIDs.
        const unsigned pid = static_cast<unsigned>(getpid());
        snprintf(hwaddr_, sizeof hwaddr_, "lan_hwaddr=02:5a:%02x:%02x:%02x:%02x", (pid >> 24) & 255, (pid >> 16) & 255,
                 (pid >> 8) & 255, pid & 255);
        config_[0] = hwaddr_;
        upnp_config_count = 1;
        upnp_config_entries = config_;

        ctx_ = &upnp_context;
        test_support::reset_context(*ctx_);
        (void)upnp_device_renew_uuid(ctx_, &WFADevice);
        uuid_ = WFADevice_advert_table[0].uuid;
        ASSERT_EQ(uuid_.size(), 36u);
        ASSERT_EQ(uuid_, WFADevice_advert_table[1].uuid);

        // The group as a host on the loopback "LAN" hears it.
        listener_ = udp_socket(SSDP_ADDR, SSDP_PORT);
        ASSERT_TRUE(listener_.valid());
        ip_mreq mreq{};
        mreq.imr_multiaddr.s_addr = inet_addr(SSDP_ADDR);
        mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(setsockopt(listener_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
        int zero = 0, one = 1;
        (void)setsockopt(listener_.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        ASSERT_EQ(setsockopt(listener_.get(), IPPROTO_IP, IP_RECVTTL, &one, sizeof one), 0);

        ssdp_ = udp_socket("127.0.0.1", 0);
        ASSERT_TRUE(ssdp_.valid());
        // As the daemon's socket: each datagram names its arrival interface.
        ASSERT_EQ(setsockopt(ssdp_.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one), 0);
        ssdp_port_ = ntohs(local_name(ssdp_.get()).sin_port);
        ctx_->ssdp_sock = ssdp_.get();

        ifp_ = test_support::fake_interface(kIndex, "127.0.0.1", "255.0.0.0", "lo");
        test_support::serve_on(*ctx_, ifp_);
        ASSERT_EQ(upnp_device_attach(ctx_, &WFADevice), 0);
        attach_alive_ = receive(listener_.get(), 4, ssdp_port_);
    }

    void TearDown() override {
        ctx_->iflist = &ifp_;
        ctx_->focus_ifp = &ifp_;
        while (ifp_.attachments) upnp_device_detach(ctx_, ifp_.attachments->device);
        ctx_->ssdp_sock = -1;
        upnp_config_count = 0;
        upnp_config_entries = nullptr;
    }

    std::vector<datagram> group(size_t want) { return receive(listener_.get(), want, ssdp_port_); }

    // A searcher on 127.0.0.1 (or another loopback address) with its own port.
    unique_fd searcher(const char* addr = "127.0.0.1") { return udp_socket(addr, 0); }

    // One datagram from `from` to the daemon side, handled as the loop would.
    void deliver(int from, const std::string& text) {
        sockaddr_in to = local_name(ssdp_.get());
        ASSERT_EQ(sendto(from, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
        // The reader blocks: hand it the socket only once the datagram is there.
        pollfd pfd{ssdp_.get(), POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 2000), 1) << "the datagram did not arrive";
        (void)ssdp_process(ctx_, ssdp_.get());
    }

    std::vector<std::string> search(const std::string& text, size_t want) {
        unique_fd s = searcher();
        deliver(s.get(), text);
        return texts(receive(s.get(), want, ssdp_port_));
    }

    std::string alive(const std::string& location_host, int max_age, const std::string& path, const std::string& nt,
                      const std::string& usn) const {
        return "NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nCache-Control: max-age=" + std::to_string(max_age) +
               "\r\nLocation: http://" + location_host + "/" + path +
               "\r\nNTS: ssdp:alive\r\nServer: POSIX, UPnP/1.0 UPnP Stack/estimation 1.00\r\nNT: " + nt +
               "\r\nUSN: " + usn + "\r\n\r\n";
    }
    static std::string byebye(const std::string& nt, const std::string& usn) {
        return "NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\nNT: " + nt + "\r\nUSN: " + usn +
               "\r\n\r\n";
    }
    static std::string response(const std::string& path, const std::string& st, const std::string& usn) {
        return "HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nDate: " + kDate +
               "\r\nExt: \r\nLocation: http://127.0.0.1:1780/" + path +
               "\r\nServer: POSIX UPnP/1.0 UPnP Stack/estimation 1.00\r\nST: " + st + "\r\nUSN: " + usn + "\r\n\r\n";
    }
    // (NT or ST, USN) of the four targets of WFADevice, in advertisement order.
    std::vector<std::pair<std::string, std::string>> targets() const {
        const std::string u = "uuid:" + uuid_;
        return {{kDeviceType + ":1", u + "::" + kDeviceType + ":1"},
                {u, u},
                {"upnp:rootdevice", u + "::upnp:rootdevice"},
                {kServiceType + ":1", u + "::" + kServiceType + ":1"}};
    }

    engine_context* ctx_ = nullptr;
    lan_interface ifp_{};
    unique_fd listener_;
    unique_fd ssdp_;
    uint16_t ssdp_port_ = 0;
    std::string uuid_;
    std::vector<datagram> attach_alive_;
    test_support::PrivateNvram nvram_;
    test_support::FakeClock clock_{kNow};
    char hwaddr_[64] = {};
    char* config_[1] = {};
};

TEST_F(SsdpTest, AttachAndDetachAnnounceInOrder) {
    std::vector<std::string> want_alive, want_bye;
    for (const auto& [nt, usn] : targets()) {
        want_alive.push_back(alive("127.0.0.1:1780", 300, "WFADevice.xml", nt, usn));
        want_bye.push_back(byebye(nt, usn));
    }
    EXPECT_EQ(texts(attach_alive_), want_alive);
    for (const auto& d : attach_alive_) EXPECT_EQ(d.ttl, 4);

    // Attached already: nothing new is announced.
    ASSERT_EQ(upnp_device_attach(ctx_, &WFADevice), 0);
    EXPECT_TRUE(receive(listener_.get(), 0, ssdp_port_, 200).empty());

    upnp_device_detach(ctx_, &WFADevice);
    const auto bye = group(4);
    EXPECT_EQ(texts(bye), want_bye);
    for (const auto& d : bye) EXPECT_EQ(d.ttl, 4);
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(bye[0].text.find("NT:"), 65u);  // the byebye header is exactly 65 bytes
}

TEST_F(SsdpTest, AliveFollowsPortPeriodAndServerSettings) {
    struct {
        int port;
        int period;
        const char* host;
    } cases[] = {
        {80, 300, "127.0.0.1"},  // the default HTTP port needs no port in the URL
        {8080, 3, "127.0.0.1:8080"},
        {1780, 0, "127.0.0.1:1780"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ctx_->http_port = c.port;
        ctx_->adv_time = c.period;
        // An answer in progress must not divert the advertisement to its peer.
        unique_fd peer = searcher();
        ctx_->peer_addr = local_name(peer.get());
        ctx_->reply_peer = &ctx_->peer_addr;
        ssdp_timeout(ctx_);
        const auto got = group(4);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].text, alive(c.host, c.period, "WFADevice.xml", targets()[0].first, targets()[0].second));
        EXPECT_EQ(ctx_->reply_peer, nullptr);
        EXPECT_TRUE(receive(peer.get(), 0, 0, 0).empty());
    }
    strcpy(ctx_->server_name, "Router OS");
    strcpy(ctx_->server_version, "7.2");
    ssdp_alive(ctx_);
    const auto got = group(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[3].text.find("\r\nServer: POSIX, UPnP/1.0 Router OS/7.2\r\n"), std::string::npos) << got[3].text;
}

TEST_F(SsdpTest, SearchAllGetsFourResponsesInOrder) {
    std::vector<std::string> want;
    for (const auto& [st, usn] : targets()) want.push_back(response("WFADevice.xml", st, usn));
    EXPECT_EQ(search(msearch("ssdp:all"), 4), want);

    // The device's texts fit their stores: no answer of it is written per
    // search (root, uuid and type lines of its root row, the type lines of
    // its service row).
    const attachment_texts& made = ifp_.attachments->texts;
    EXPECT_NE(made.head.len, 0);
    for (int slot = 0; slot < UPNP_ST_FORMS; ++slot) EXPECT_NE(made.lines.len[0][slot], 0) << slot;
    EXPECT_NE(made.lines.len[1][UPNP_ST_FORMS - 1], 0);
}

TEST_F(SsdpTest, SearchTargets) {
    const auto t = targets();
    struct {
        std::string st;
        std::vector<size_t> answers;  // rows of targets()
    } cases[] = {
        {"upnp:rootdevice", {2}},
        {"uuid:" + uuid_, {1}},
        {kServiceType + ":1", {3}},
        {kDeviceType + ":1", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.st);
        std::vector<std::string> want;
        for (size_t i : c.answers) want.push_back(response("WFADevice.xml", t[i].first, t[i].second));
        EXPECT_EQ(search(msearch(c.st.c_str()), want.size()), want);
    }
}

// Every datagram here must go unanswered. All are handled first, then one
// wait covers them all.
TEST_F(SsdpTest, UnansweredDatagrams) {
    const std::string ok_lines = "HOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n";
    struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"type without version", msearch(kDeviceType.c_str())},
        {"version 2", msearch((kDeviceType + ":2").c_str())},
        {"service version 2", msearch((kServiceType + ":2").c_str())},
        {"type with more after :1", msearch((kDeviceType + ":10").c_str())},
        {"unknown type", msearch("urn:schemas-upnp-org:device:InternetGatewayDevice:1")},
        {"other uuid", msearch("uuid:00000000-0000-0000-0000-000000000000")},
        {"uuid with a trailing blank", msearch(("uuid:" + uuid_ + " ").c_str())},
        {"uuid target longer than any UUID", msearch(("uuid:" + uuid_ + std::string(92, 'x')).c_str())},
        {"ST in other case", msearch("SSDP:ALL")},
        {"empty ST", msearch("")},
        {"ST missing", msearch(nullptr)},
        {"HOST other port", msearch("ssdp:all", "239.255.255.250:1901")},
        {"HOST trailing blank", msearch("ssdp:all", "239.255.255.250:1900 ")},
        {"HOST without port", msearch("ssdp:all", "239.255.255.250")},
        {"HOST missing", msearch("ssdp:all", nullptr)},
        {"MAN without quotes", msearch("ssdp:all", "239.255.255.250:1900", "ssdp:discover")},
        {"MAN missing", msearch("ssdp:all", "239.255.255.250:1900", nullptr)},
        {"MX missing", msearch("ssdp:all", "239.255.255.250:1900", "\"ssdp:discover\"", nullptr)},
        {"MX empty", msearch("ssdp:all", "239.255.255.250:1900", "\"ssdp:discover\"", "")},
        {"MX 0", msearch("ssdp:all", "239.255.255.250:1900", "\"ssdp:discover\"", "0")},
        {"MX negative", msearch("ssdp:all", "239.255.255.250:1900", "\"ssdp:discover\"", "-3")},
        {"MX trailing letters", msearch("ssdp:all", "239.255.255.250:1900", "\"ssdp:discover\"", "3abc")},
        {"MX trailing blank", msearch("ssdp:all", "239.255.255.250:1900", "\"ssdp:discover\"", "3 ")},
        {"MX sign only", msearch("ssdp:all", "239.255.255.250:1900", "\"ssdp:discover\"", "+")},
        {"URI not *", "M-SEARCH / HTTP/1.1\r\n" + ok_lines + "ST: ssdp:all\r\n\r\n"},
        {"HTTP/1.0", "M-SEARCH * HTTP/1.0\r\n" + ok_lines + "ST: ssdp:all\r\n\r\n"},
        {"no version", "M-SEARCH *\r\n" + ok_lines + "ST: ssdp:all\r\n\r\n"},
        {"method in lower case", "m-search * HTTP/1.1\r\n" + ok_lines + "ST: ssdp:all\r\n\r\n"},
        {"another device's NOTIFY",
         "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
         "USN: uuid:1::upnp:rootdevice\r\nLOCATION: http://127.0.0.1/d.xml\r\n\r\n"},
        {"a search response", response("WFADevice.xml", "upnp:rootdevice", "uuid:x::upnp:rootdevice")},
        {"last line cut by the end", "M-SEARCH * HTTP/1.1\r\n" + ok_lines + "ST: ssdp:all\r\n"},
        {"header line without colon", "M-SEARCH * HTTP/1.1\r\n" + ok_lines + "ST: ssdp:all\r\nbogus\r\n\r\n"},
        {"65 lines", "M-SEARCH * HTTP/1.1\r\n" + ok_lines + "ST: ssdp:all\r\n" + pad(60) + "\r\n"},
    };
    std::vector<unique_fd> socks;
    for (const auto& c : cases) {
        socks.push_back(searcher());
        deliver(socks.back().get(), c.text);
    }
    usleep(300 * 1000);
    for (size_t i = 0; i < socks.size(); ++i) EXPECT_TRUE(receive(socks[i].get(), 0, 0, 0).empty()) << cases[i].what;

    // The reader is still sound after all that: a valid search right after.
    EXPECT_EQ(search(msearch("upnp:rootdevice"), 1).size(), 1u);
}

// What the validation lets through, as senders write it.
TEST_F(SsdpTest, AcceptedSpellings) {
    const std::string root = "ST: upnp:rootdevice";
    struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"names in lower case, values after tabs",
         "M-SEARCH * HTTP/1.1\r\nhost:\t239.255.255.250:1900\r\nman:  \"ssdp:discover\"\r\nmx: 1\r\nst: "
         "upnp:rootdevice\r\n\r\n"},
        {"bare LF lines",
         "M-SEARCH * HTTP/1.1\nHOST: 239.255.255.250:1900\nMAN: \"ssdp:discover\"\nMX: 5\n" + root + "\n\n"},
        {"MX with a sign", msearch("upnp:rootdevice", "239.255.255.250:1900", "\"ssdp:discover\"", "+7")},
        {"large MX", msearch("upnp:rootdevice", "239.255.255.250:1900", "\"ssdp:discover\"", "99999999999999999999")},
        {"no blank line, last line complete",
         "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n" + root +
             "\r\nX: y\r\n"},
        {"version text after HTTP/1.1",
         "M-SEARCH * HTTP/1.10\r\nHOST: 239.255.255.250:1900\r\nMAN: "
         "\"ssdp:discover\"\r\nMX: 1\r\n" +
             root + "\r\n\r\n"},
        {"64 lines", "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n" + root +
                         "\r\n" + pad(59) + "\r\n"},
        {"a later ST wins",
         "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\nMAN: "
         "\"ssdp:discover\"\r\nMX: 1\r\n" +
             root + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        const auto got = search(c.text, 1);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_NE(got[0].find("\r\nST: upnp:rootdevice\r\n"), std::string::npos) << c.what;
    }
}

TEST_F(SsdpTest, OnlyLanSubnetsAreAnswered) {
    struct {
        const char* mask;
        const char* from;
        size_t answers;
    } cases[] = {
        {"255.0.0.0", "127.0.0.2", 1},
        {"255.255.255.255", "127.0.0.2", 0},
        {"255.255.255.255", "127.0.0.1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " from " + c.from);
        inet_pton(AF_INET, c.mask, &ifp_.netmask);
        unique_fd s = searcher(c.from);
        ASSERT_TRUE(s.valid());
        deliver(s.get(), msearch("upnp:rootdevice"));
        EXPECT_EQ(receive(s.get(), c.answers, ssdp_port_, c.answers ? 2000 : 300).size(), c.answers);
    }
}

// The first interface whose subnet holds the sender answers, with its own
// attachments and address.
TEST_F(SsdpTest, SearchIsAnsweredOnTheSendersInterface) {
    lan_interface other{};
    strcpy(other.name, "other");
    other.http_sock = other.control_sock = -1;
    inet_pton(AF_INET, "127.0.0.5", &other.addr);
    inet_pton(AF_INET, "255.255.255.255", &other.netmask);
    other.ifindex = ifp_.ifindex;  // also on loopback
    other.next = &ifp_;
    ctx_->iflist = &other;

    unique_fd s = searcher("127.0.0.5");
    deliver(s.get(), msearch("ssdp:all"));  // nothing is attached there
    EXPECT_TRUE(receive(s.get(), 0, ssdp_port_, 300).empty());
    EXPECT_EQ(ctx_->focus_ifp, &other);

    const auto got = search(msearch("upnp:rootdevice"), 1);  // from 127.0.0.1: the /8 interface
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ctx_->focus_ifp, &ifp_);
    EXPECT_NE(got[0].find("\r\nLocation: http://127.0.0.1:1780/WFADevice.xml\r\n"), std::string::npos);
    ctx_->iflist = &ifp_;
}

// A search from a LAN's subnet that came in through another interface
// (from beyond the router, with a forged source) is not answered, nor is
// one of an interface whose index is unknown.
TEST_F(SsdpTest, SearchArrivingOnAnotherInterfaceIsNotAnswered) {
    const int lo = ifp_.ifindex;
    ASSERT_NE(lo, 0);
    for (int index : {lo + 1000, 0}) {
        SCOPED_TRACE(index);
        ifp_.ifindex = index;
        EXPECT_TRUE(search(msearch("upnp:rootdevice"), 0).empty());
    }
    ifp_.ifindex = lo;
    EXPECT_EQ(search(msearch("upnp:rootdevice"), 1).size(), 1u);
}

// Kind 2 is advertised like a root device but answers only searches that
// name it exactly; each answer's Location names its own device.
TEST_F(SsdpTest, SecondDeviceAndKindTwo) {
    const std::string other_type = "urn:test:device:Other";
    const std::string u2 = "11111111-2222-3333-4444-" + std::to_string(100000000000LL + getpid());
    strcpy(other_adverts[0].uuid, u2.c_str());
    const std::string u3 = "55555555-6666-7777-8888-" + std::to_string(100000000000LL + getpid());
    strcpy(other_adverts[1].uuid, uuid_.c_str());  // shares WFADevice's UUID
    strcpy(other_adverts[2].uuid, u3.c_str());
    ASSERT_EQ(upnp_device_attach(ctx_, &other_device), 0);

    const std::string wu = "uuid:" + uuid_;
    const std::string ku = "uuid:" + u2;
    const std::string svc = "urn:test:service:Svc:1";
    EXPECT_EQ(texts(group(6)),
              (std::vector<std::string>{
                  alive("127.0.0.1:1780", 300, "Other.xml", other_type + ":1", ku + "::" + other_type + ":1"),
                  alive("127.0.0.1:1780", 300, "Other.xml", ku, ku),
                  alive("127.0.0.1:1780", 300, "Other.xml", "upnp:rootdevice", ku + "::upnp:rootdevice"),
                  alive("127.0.0.1:1780", 300, "Other.xml", other_type + ":1", wu + "::" + other_type + ":1"),
                  alive("127.0.0.1:1780", 300, "Other.xml", wu, wu),
                  alive("127.0.0.1:1780", 300, "Other.xml", svc, "uuid:" + u3 + "::" + svc),
              }));

    // ssdp:all: the newest attachment first; nothing for the kind-2 row.
    std::vector<std::string> want = {
        response("Other.xml", other_type + ":1", wu + "::" + other_type + ":1"),
        response("Other.xml", wu, wu),
        response("Other.xml", svc, "uuid:" + u3 + "::" + svc),
    };
    for (const auto& [st, usn] : targets()) want.push_back(response("WFADevice.xml", st, usn));
    EXPECT_EQ(search(msearch("ssdp:all"), 7), want);

    EXPECT_EQ(search(msearch("upnp:rootdevice"), 1),
              (std::vector<std::string>{response("WFADevice.xml", "upnp:rootdevice", wu + "::upnp:rootdevice")}));
    EXPECT_EQ(search(msearch(("uuid:" + u2).c_str()), 1), (std::vector<std::string>{response("Other.xml", ku, ku)}));
    // Two rows carry this UUID: the first answer ends the search.
    EXPECT_EQ(search(msearch(("uuid:" + uuid_).c_str()), 1), (std::vector<std::string>{response("Other.xml", wu, wu)}));
    // The type is classified by the device row; both rows of that type answer.
    EXPECT_EQ(search(msearch((other_type + ":1").c_str()), 2),
              (std::vector<std::string>{response("Other.xml", other_type + ":1", ku + "::" + other_type + ":1"),
                                        response("Other.xml", other_type + ":1", wu + "::" + other_type + ":1")}));

    EXPECT_EQ(search(msearch(svc.c_str()), 1),
              (std::vector<std::string>{response("Other.xml", svc, "uuid:" + u3 + "::" + svc)}));

    // Unanswered: a service row's UUID, and the type once no device row
    // of it is left to classify it.
    unique_fd by_service_uuid = searcher();
    deliver(by_service_uuid.get(), msearch(("uuid:" + u3).c_str()));
    other_adverts[1].kind = ADVERT_SERVICE;
    other_adverts[1].type = "urn:test:service:Else";
    unique_fd by_kind2_type = searcher();
    deliver(by_kind2_type.get(), msearch((other_type + ":1").c_str()));
    other_adverts[1].kind = ADVERT_DEVICE;
    other_adverts[1].type = "urn:test:device:Other";
    usleep(300 * 1000);
    EXPECT_TRUE(receive(by_service_uuid.get(), 0, 0, 0).empty());
    EXPECT_TRUE(receive(by_kind2_type.get(), 0, 0, 0).empty());

    upnp_device_detach(ctx_, &other_device);
    const auto bye = texts(group(6));
    ASSERT_EQ(bye.size(), 6u);
    EXPECT_EQ(bye[2], byebye("upnp:rootdevice", ku + "::upnp:rootdevice"));
}

// The answers' texts are made at attach, for the interface's address and
// the UUIDs of then: a new address or a UUID renewal is seen at the next
// search.
TEST_F(SsdpTest, AnswersFollowAnAddressChangeAndAUuidRenewal) {
    inet_pton(AF_INET, "127.0.0.9", &ifp_.addr);
    auto got = search(msearch("upnp:rootdevice"), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("\r\nLocation: http://127.0.0.9:1780/WFADevice.xml\r\n"), std::string::npos) << got[0];
    inet_pton(AF_INET, "127.0.0.1", &ifp_.addr);

    const std::string old_uuid = uuid_;
    hwaddr_[sizeof "lan_hwaddr=02" - 1] = '6';  // another hardware address
    (void)upnp_device_renew_uuid(ctx_, &WFADevice);
    uuid_ = WFADevice_advert_table[0].uuid;
    ASSERT_NE(uuid_, old_uuid);
    std::vector<std::string> want;
    for (const auto& [st, usn] : targets()) want.push_back(response("WFADevice.xml", st, usn));
    EXPECT_EQ(search(msearch("ssdp:all"), 4), want);
}

// Rows beyond those made ahead, lines too long for the store and a head too
// long for its own are written per search, to the same bytes.
std::string long_name = std::string(200, 'n') + ".xml";
std::string long_type = "urn:test:device:" + std::string(300, 't');
advert_entry many_adverts[] = {
    {"urn:test:device:R0", "", ADVERT_ROOT_DEVICE},
    {"urn:test:service:S1", "", ADVERT_SERVICE},
    {long_type.c_str(), "", ADVERT_DEVICE},
    {"urn:test:service:S3", "", ADVERT_SERVICE},
    {"urn:test:service:S4", "", ADVERT_SERVICE},
    {"urn:test:device:D5", "", ADVERT_DEVICE},
    {nullptr, "", 0},
};
device_record many_device = make_device(long_name.c_str(), many_adverts);

TEST_F(SsdpTest, AnswersBeyondTheTextsMadeAhead) {
    static_assert(UPNP_MAX_ADVERTS < 6, "the table reaches beyond the rows made ahead");
    const std::string u = "99999999-8888-7777-6666-" + std::to_string(100000000000LL + getpid());
    for (advert_entry* e = many_adverts; e->type; ++e) strcpy(e->uuid, u.c_str());
    ASSERT_EQ(upnp_device_attach(ctx_, &many_device), 0);
    ASSERT_EQ(group(10).size(), 10u);  // its alive messages

    const std::string uu = "uuid:" + u;
    std::vector<std::string> want;
    for (const advert_entry* e = many_adverts; e->type; ++e) {
        const std::string t = std::string(e->type) + ":1";
        want.push_back(response(long_name, t, uu + "::" + t));
        if (e->kind == ADVERT_SERVICE) continue;
        want.push_back(response(long_name, uu, uu));
        if (e->kind == ADVERT_ROOT_DEVICE)
            want.push_back(response(long_name, "upnp:rootdevice", uu + "::upnp:rootdevice"));
    }
    for (const auto& [st, usn] : targets()) want.push_back(response("WFADevice.xml", st, usn));
    EXPECT_EQ(search(msearch("ssdp:all"), want.size()), want);
    const std::string d5 = "urn:test:device:D5:1";
    EXPECT_EQ(search(msearch(d5.c_str()), 1), (std::vector<std::string>{response(long_name, d5, uu + "::" + d5)}));
    upnp_device_detach(ctx_, &many_device);
    EXPECT_EQ(group(10).size(), 10u);
}

}  // namespace

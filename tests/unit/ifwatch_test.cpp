// SPDX-License-Identifier: BSD-2-Clause
// The interface watch's decoder, fed datagrams laid out as the kernel's
// routing socket sends them: which interface each notice names, and what.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "upnp_osl.h"

namespace {

struct seen {
    std::string name;
    int event;
    std::string addr;
    bool operator==(const seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const seen& s) { return os << s.name << "/" << s.event << "/" << s.addr; }

// One datagram under construction: messages appended whole, each with its
// fixed part and attributes, aligned as the kernel aligns them.
class datagram {
public:
    // Starts a message; returns its offset for end().
    size_t begin(uint16_t type) {
        const size_t at = bytes_.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        put(&h, sizeof h);
        return at;
    }
    template <typename T>
    void fixed(const T& part) {
        put(&part, sizeof part);
        pad();
    }
    void attr(uint16_t type, const void* payload, size_t len) {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
        put(&a, sizeof a);
        put(payload, len);
        pad();
    }
    void text(uint16_t type, const char* s) { attr(type, s, strlen(s) + 1); }
    void end(size_t at) {
        const auto len = static_cast<uint32_t>(bytes_.size() - at);
        memcpy(bytes_.data() + at, &len, sizeof len);  // nlmsg_len comes first
    }
    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    void put(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size())); }
    std::vector<unsigned char> bytes_;
};

void link(datagram& d, uint16_t type, const char* name) {
    const size_t at = d.begin(type);
    ifinfomsg ifi{};
    ifi.ifi_index = 7;
    d.fixed(ifi);
    const uint32_t mtu = 1500;
    d.attr(IFLA_MTU, &mtu, sizeof mtu);
    if (name) d.text(IFLA_IFNAME, name);
    d.end(at);
}

void addr(datagram& d, uint16_t type, int family, const char* label, const char* local, const char* address) {
    const size_t at = d.begin(type);
    ifaddrmsg ifa{};
    ifa.ifa_family = static_cast<unsigned char>(family);
    ifa.ifa_prefixlen = 24;
    ifa.ifa_index = 0x7fffffff;  // names no interface: the label must do
    d.fixed(ifa);
    in_addr a{};
    if (address && inet_pton(AF_INET, address, &a) == 1) d.attr(IFA_ADDRESS, &a, sizeof a);
    if (local && inet_pton(AF_INET, local, &a) == 1) d.attr(IFA_LOCAL, &a, sizeof a);
    if (label) d.text(IFA_LABEL, label);
    d.end(at);
}

int decode(std::vector<unsigned char>& bytes, std::vector<seen>& out) {
    return upnp_osl_ifwatch_decode(
        bytes.data(), bytes.size(),
        [](void* arg, const upnp_if_notice& n) {
            char text[INET_ADDRSTRLEN] = "";
            if (n.event == IFWATCH_ADDR || n.event == IFWATCH_ADDR_GONE) inet_ntop(AF_INET, &n.addr, text, sizeof text);
            static_cast<std::vector<seen>*>(arg)->push_back({n.ifname, n.event, text});
        },
        &out);
}

TEST(InterfaceWatch, NoticesOfLinksAndIpv4Addresses) {
    datagram d;
    link(d, RTM_NEWLINK, "br-lan");
    link(d, RTM_DELLINK, "lan1");
    addr(d, RTM_NEWADDR, AF_INET, "br-lan", "192.168.1.1", "192.168.1.1");
    addr(d, RTM_DELADDR, AF_INET, "br-lan:1", "10.0.0.1", "10.0.0.9");  // an alias: the interface is br-lan
    addr(d, RTM_DELADDR, AF_INET, "lan2", nullptr, "10.0.2.1");         // no IFA_LOCAL: IFA_ADDRESS
    addr(d, RTM_NEWADDR, AF_INET6, "br-lan", nullptr, nullptr);         // not an IPv4 address
    link(d, RTM_NEWLINK, nullptr);                                      // no name: nothing to follow
    link(d, RTM_NEWLINK, "fifteen-chars-1");
    link(d, RTM_NEWLINK, "sixteen-chars-12");  // longer than an interface name can be
    {
        const size_t at = d.begin(RTM_NEWROUTE);  // not asked for
        rtmsg rt{};
        d.fixed(rt);
        d.end(at);
    }
    std::vector<seen> out;
    EXPECT_EQ(decode(d.bytes(), out), 0);
    const std::vector<seen> expected = {
        {"br-lan", IFWATCH_LINK, ""},
        {"lan1", IFWATCH_LINK_GONE, ""},
        {"br-lan", IFWATCH_ADDR, "192.168.1.1"},
        {"br-lan", IFWATCH_ADDR_GONE, "10.0.0.1"},
        {"lan2", IFWATCH_ADDR_GONE, "10.0.2.1"},
        {"fifteen-chars-1", IFWATCH_LINK, ""},
    };
    EXPECT_EQ(out, expected);
}

// A datagram that ends inside a message says so; what came before it counts.
TEST(InterfaceWatch, CutDatagramsAndBrokenAttributes) {
    datagram whole;
    link(whole, RTM_NEWLINK, "lan0");
    link(whole, RTM_DELLINK, "lan1");
    const size_t first = NLMSG_ALIGN(whole.bytes().size() / 2);
    for (size_t cut : {first + 4, first + sizeof(nlmsghdr), whole.bytes().size() - 1}) {
        SCOPED_TRACE(cut);
        std::vector<unsigned char> bytes(whole.bytes().begin(), whole.bytes().begin() + static_cast<long>(cut));
        std::vector<seen> out;
        EXPECT_EQ(decode(bytes, out), -1);
        EXPECT_EQ(out, (std::vector<seen>{{"lan0", IFWATCH_LINK, ""}}));
    }

    // A message length below its header, and an attribute that runs past
    // its message: nothing is read beyond them.
    for (uint32_t bad : {0u, 15u}) {
        std::vector<unsigned char> bytes = whole.bytes();
        memcpy(bytes.data(), &bad, sizeof bad);
        std::vector<seen> out;
        EXPECT_EQ(decode(bytes, out), -1);
        EXPECT_TRUE(out.empty());
    }
    datagram d;
    link(d, RTM_NEWLINK, "lan0");
    std::vector<unsigned char>& bytes = d.bytes();
    // The name attribute is the last one: make it claim more than is left.
    const size_t name_attr = bytes.size() - RTA_ALIGN(RTA_LENGTH(5));
    const uint16_t long_len = 200;
    memcpy(bytes.data() + name_attr, &long_len, sizeof long_len);
    std::vector<seen> out;
    EXPECT_EQ(decode(bytes, out), 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace

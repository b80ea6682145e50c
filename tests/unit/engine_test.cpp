// SPDX-License-Identifier: BSD-2-Clause
// The spine: configuration snapshot and lookup, settings, UUIDs, attachment,
// host texts, the timer pass and the published subscriber count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "WFADevice.h"
#include "nvram.h"
#include "test_support.h"
#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

namespace {

// A private NVRAM store per test, and the snapshot taken from it. The
// context starts zeroed, not with the defaults: loading them is under test.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nvram_.create("engine"));
        memset(&upnp_context, 0, sizeof upnp_context);
    }
    void TearDown() override {
        upnp_config_count = 0;
        upnp_config_entries = nullptr;
    }
    static void set(const char* name, const char* value) { ASSERT_EQ(nvram_set(name, value), 0) << name; }
    static void snapshot() {
        upnp_osl_load_config();
        upnp_config_count = upnp_osl_config.count;
        upnp_config_entries = upnp_osl_config.entries;
    }
    static std::string lookup(const char* name) {
        const char* v = upnp_get_config(name);
        return v ? std::string(v) : std::string("<null>");
    }
    ino_t store_inode() const {
        struct stat st {};
        return stat(nvram_.path().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    test_support::PrivateNvram nvram_;
};

TEST_F(StoreTest, LookupRules) {
    set("lan_ifname", "br0");
    set("lan1_ifname", "eth1");
    set("lan10_ifname", "eth10");
    set("os_name", "");
    set("os_version", "2.0\nlan2_ifname=injected");
    set("upnp_port", "a=b");
    snapshot();

    EXPECT_EQ(lookup("lan0_ifname"), "br0");  // read under lan_ifname, kept as lan0_ifname
    EXPECT_EQ(lookup("lan_ifname"), "<null>");
    EXPECT_EQ(lookup("lan1_ifname"), "eth1");  // not lan10's value
    EXPECT_EQ(lookup("lan10_ifname"), "eth10");
    EXPECT_EQ(lookup("os_name"), "");            // empty, not missing
    EXPECT_EQ(lookup("os_version"), "2.0");      // cut at the line feed
    EXPECT_EQ(lookup("lan2_ifname"), "<null>");  // and the rest is no setting of its own
    EXPECT_EQ(lookup("upnp_port"), "a=b");       // a value may hold '='
    EXPECT_EQ(lookup("upnp_ad_time"), "<null>");
    EXPECT_EQ(upnp_get_config(nullptr), nullptr);
    // Fixed keys first, in their order, then the interfaces by index.
    ASSERT_EQ(upnp_osl_config.count, 6);
    EXPECT_STREQ(upnp_osl_config.entries[0], "os_name=");
    EXPECT_STREQ(upnp_osl_config.entries[3], "lan0_ifname=br0");
    EXPECT_STREQ(upnp_osl_config.entries[5], "lan10_ifname=eth10");
}

TEST_F(StoreTest, OverflowingLinesAreLeftOutWhole) {
    // 40 interfaces of 14-character names: far more than 512 bytes of lines.
    for (int n = 1; n <= 40; ++n) {
        std::string key = "lan" + std::to_string(n) + "_ifname";
        set(key.c_str(), ("ifname" + std::to_string(n) + "-abcdef").c_str());
    }
    set("lan_hwaddr", "00:11:22:33:44:55");
    snapshot();

    ASSERT_GT(upnp_osl_config.count, 10);
    size_t bytes = 0;
    for (int i = 0; i < upnp_osl_config.count; ++i) {
        const char* e = upnp_osl_config.entries[i];
        bytes += strlen(e) + 1;
        const char* eq = strchr(e, '=');
        ASSERT_NE(eq, nullptr) << e;
        // Every entry is a whole setting as stored.
        std::string key(e, static_cast<size_t>(eq - e));
        const char* stored = key == "lan0_ifname" ? nvram_get("lan_ifname") : nvram_get(key.c_str());
        ASSERT_NE(stored, nullptr) << key;
        EXPECT_STREQ(eq + 1, stored) << key;
    }
    EXPECT_LE(bytes, static_cast<size_t>(UPNP_CONFIG_TEXT));
    EXPECT_EQ(lookup("lan_hwaddr"), "00:11:22:33:44:55");  // the fixed keys come first
    EXPECT_EQ(lookup("lan40_ifname"), "<null>");
}

TEST_F(StoreTest, SettingsDefaultsAndConversions) {
    snapshot();
    upnp_load_settings(&upnp_context);
    EXPECT_EQ(upnp_context.http_port, 1780);
    EXPECT_EQ(upnp_context.adv_time, 300);
    EXPECT_EQ(upnp_context.sub_timeout, 300);
    EXPECT_STREQ(upnp_context.server_name, "UPnP Stack");
    EXPECT_STREQ(upnp_context.server_version, "estimation 1.00");

    set("upnp_port", "abc");
    set("upnp_ad_time", "  42xyz");
    set("upnp_sub_timeout", "99999999999");
    set("os_name", std::string(40, 'N').c_str());
    set("os_version", "");
    snapshot();
    upnp_load_settings(&upnp_context);
    EXPECT_EQ(upnp_context.http_port, 0);  // not a number: the kernel picks the port
    EXPECT_EQ(upnp_context.adv_time, 42);
    EXPECT_EQ(upnp_context.sub_timeout, INT_MAX);  // clamped to 32 bits
    EXPECT_EQ(std::string(upnp_context.server_name), std::string(31, 'N'));
    EXPECT_STREQ(upnp_context.server_version, "");

    set("upnp_sub_timeout", "-99999999999");
    snapshot();
    upnp_load_settings(&upnp_context);
    EXPECT_EQ(upnp_context.sub_timeout, INT_MIN);
}

// Expected UUIDs computed outside this code: MD5 over the six address bytes
// and the device type, shown 8-4-4-4-12.
TEST_F(StoreTest, UuidOfTheHardwareAddress) {
    const char* type = "urn:schemas-wifialliance-org:device:WFADevice:1";
    char uuid[UPNP_UUID_LEN + 1];

    snapshot();
    upnp_gen_uuid(uuid, type);
    EXPECT_STREQ(uuid, "4d73c5c2-7e6b-5243-d644-0aab1719670b");  // no lan_hwaddr: all-zero address

    set("lan_hwaddr", "00:11:22:33:44:55");
    snapshot();
    upnp_gen_uuid(uuid, type);
    EXPECT_STREQ(uuid, "937f4ada-995a-ae31-ffd5-7958848ccf72");

    set("lan_hwaddr", "0a:1B:2c:3D:4e:5F");
    snapshot();
    upnp_gen_uuid(uuid, type);
    EXPECT_STREQ(uuid, "8ed138d0-4fb4-adc0-0d7d-89e2d2cec77c");

    set("lan_hwaddr", "not an address");
    snapshot();
    upnp_gen_uuid(uuid, type);
    EXPECT_STREQ(uuid, "4d73c5c2-7e6b-5243-d644-0aab1719670b");
}

TEST_F(StoreTest, RenewalWritesTheDescriptionAndAdvertisements) {
    set("lan_hwaddr", "00:11:22:33:44:55");
    snapshot();
    ASSERT_EQ(upnp_device_renew_uuid(&upnp_context, &WFADevice), 0);
    const char* expected = "937f4ada-995a-ae31-ffd5-7958848ccf72";
    EXPECT_NE(strstr(xml_WFADevice, "<UDN>uuid:937f4ada-995a-ae31-ffd5-7958848ccf72</UDN>\r\n"), nullptr);
    EXPECT_STREQ(WFADevice_advert_table[0].uuid, expected);
    EXPECT_STREQ(WFADevice_advert_table[1].uuid, expected);  // the service shares the device's UUID
    EXPECT_EQ(strlen(xml_WFADevice), 998u);

    // Another router, another UUID; the same router, the same one again.
    set("lan_hwaddr", "0a:1b:2c:3d:4e:5f");
    snapshot();
    ASSERT_EQ(upnp_device_renew_uuid(&upnp_context, &WFADevice), 0);
    EXPECT_STREQ(WFADevice_advert_table[0].uuid, "8ed138d0-4fb4-adc0-0d7d-89e2d2cec77c");
    set("lan_hwaddr", "00:11:22:33:44:55");
    snapshot();
    ASSERT_EQ(upnp_device_renew_uuid(&upnp_context, &WFADevice), 0);
    EXPECT_STREQ(WFADevice_advert_table[1].uuid, expected);
}

// A device of the test's own, with counting callbacks.
int opens;
int open_result;
int closes;
int timeouts;
int count_open(engine_context*) {
    ++opens;
    return open_result;
}
int count_close(engine_context*) {
    ++closes;
    return 0;
}
int count_timeout(engine_context*, time_t) {
    ++timeouts;
    return 0;
}

char doc_35[] =
    "<root><device><deviceType>urn:test:device:T:1</deviceType>"
    "<UDN>uuid:00000000-0000-0000-0000-00000000000</UDN>"  // 35 characters
    "<serviceList><serviceType>urn:test:service:S:1</serviceType></serviceList></device></root>";
char doc_ok[] =
    "<root><device><deviceType>urn:test:device:T:1</deviceType>"
    "<UDN>uuid:00000000-0000-0000-0000-000000000000</UDN>"
    "<serviceList><serviceType>urn:test:service:S:1</serviceType></serviceList></device></root>";
description_entry test_docs[] = {{"/T.xml", doc_ok}, {nullptr, nullptr}};
advert_entry test_adverts[] = {
    {"urn:test:device:T", "placeholder", ADVERT_ROOT_DEVICE},
    {"urn:test:service:S", "placeholder", ADVERT_SERVICE},
    {nullptr, "", 0},
};
service_record test_services[] = {
    {"/control?S", "/event?S", "urn:test:service:S", "S1", nullptr, nullptr, 0, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
};
device_record test_device = {nullptr,     "T.xml", test_services, test_adverts, test_docs, nullptr, count_open,
                             count_close, nullptr, count_timeout, nullptr,      1,         0};
device_record bare_device = {nullptr, "B.xml", nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, 1,       0};

TEST_F(StoreTest, RenewalRefusesAShortUdn) {
    snapshot();
    test_docs[0].document = doc_35;
    const std::string before = doc_35;
    EXPECT_EQ(upnp_device_renew_uuid(&upnp_context, &test_device), -1);
    EXPECT_EQ(before, doc_35);
    EXPECT_STREQ(test_adverts[0].uuid, "placeholder");
    EXPECT_STREQ(test_adverts[1].uuid, "placeholder");

    test_docs[0].document = doc_ok;
    EXPECT_EQ(upnp_device_renew_uuid(&upnp_context, &test_device), 0);
    EXPECT_EQ(strlen(test_adverts[0].uuid), 36u);
    EXPECT_STREQ(test_adverts[0].uuid, test_adverts[1].uuid);
    EXPECT_NE(strstr(doc_ok, test_adverts[0].uuid), nullptr);

    EXPECT_EQ(upnp_device_renew_uuid(&upnp_context, &bare_device), -1);  // no description
}

TEST_F(StoreTest, PublishingTheSameCountTwiceWritesOnce) {
    upnp_osl_update_wfa_subc_num(0, 3);
    EXPECT_STREQ(nvram_get("lan_upnp_wfa_subc_num"), "3");
    const ino_t first = store_inode();
    upnp_osl_update_wfa_subc_num(0, 3);
    EXPECT_EQ(store_inode(), first);  // every write replaces the file
    upnp_osl_update_wfa_subc_num(0, 0);
    EXPECT_STREQ(nvram_get("lan_upnp_wfa_subc_num"), "0");
    EXPECT_NE(store_inode(), first);

    upnp_osl_update_wfa_subc_num(1, 2);
    EXPECT_STREQ(nvram_get("lan1_upnp_wfa_subc_num"), "2");
    upnp_osl_update_wfa_subc_num(254, 16);
    EXPECT_STREQ(nvram_get("lan254_upnp_wfa_subc_num"), "16");
}

// A socket bound to a port of its own choosing must not carry SO_REUSEADDR:
// with it, the kernel may give it a port that another socket of the daemon
// holds with the option (a relay answer port), and that socket's datagrams
// then reach this one. Fixed ports keep it, so that a restart binds at once.
TEST(OpenSocket, OnlyFixedPortsAreReusable) {
    const in_addr_t lo = htonl(INADDR_LOOPBACK);
    struct {
        bool udp;
        uint16_t port;
        int reusable;
    } cases[] = {{true, 0, 0}, {false, 0, 0}, {true, 40931, 1}, {false, 40931, 1}};
    for (const auto& c : cases) {
        unique_fd s(c.udp ? upnp_open_udp_socket(lo, c.port) : upnp_open_tcp_socket(lo, c.port));
        ASSERT_TRUE(s.valid()) << c.udp << " " << c.port << ": " << strerror(errno);
        int on = -1;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
        EXPECT_EQ(on != 0, c.reusable != 0) << (c.udp ? "udp" : "tcp") << " port " << c.port;
    }
}

TEST(HostAddr, DottedWithPortUnless80) {
    struct {
        const char* addr;
        uint16_t port;
        const char* text;
    } cases[] = {
        {"192.168.1.1", 80, "192.168.1.1"},
        {"192.168.1.1", 1780, "192.168.1.1:1780"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"10.0.0.2", 0, "10.0.0.2:0"},
    };
    for (const auto& c : cases) {
        in_addr a{};
        ASSERT_EQ(inet_aton(c.addr, &a), 1);
        char out[UPNP_HOST_ADDR_SIZE];
        upnp_host_addr(out, a, c.port);
        EXPECT_STREQ(out, c.text);
    }
}

// An interface record of the test's own; nothing of it reaches the kernel.
class AttachTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_context(upnp_context);
        ifp_ = test_support::fake_interface(0);
        test_support::serve_on(upnp_context, ifp_);
        opens = closes = timeouts = 0;
        open_result = 0;
    }
    void TearDown() override {
        upnp_context.focus_ifp = &ifp_;
        while (ifp_.attachments) upnp_device_detach(&upnp_context, ifp_.attachments->device);
    }
    lan_interface ifp_;
};

TEST_F(AttachTest, AttachOnceDetachOnce) {
    ASSERT_EQ(upnp_device_attach(&upnp_context, &test_device), 0);
    ASSERT_EQ(upnp_device_attach(&upnp_context, &test_device), 0);
    EXPECT_EQ(opens, 1);
    ASSERT_NE(ifp_.attachments, nullptr);
    EXPECT_EQ(ifp_.attachments->next, nullptr);
    EXPECT_EQ(ifp_.attachments->ifp, &ifp_);
    EXPECT_EQ(ifp_.focus, ifp_.attachments);

    upnp_device_detach(&upnp_context, &bare_device);  // not attached: nothing happens
    EXPECT_EQ(closes, 0);
    upnp_device_detach(&upnp_context, &test_device);
    upnp_device_detach(&upnp_context, &test_device);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ifp_.attachments, nullptr);
}

TEST_F(AttachTest, RefusedOpenUndoesTheAttachment) {
    ASSERT_EQ(upnp_device_attach(&upnp_context, &bare_device), 0);
    open_result = -1;
    EXPECT_EQ(upnp_device_attach(&upnp_context, &test_device), -1);
    EXPECT_EQ(ifp_.attachments->device, &bare_device);
    EXPECT_EQ(ifp_.attachments->next, nullptr);
    EXPECT_EQ(ifp_.focus, ifp_.attachments);  // the previous head is current again
}

TEST_F(AttachTest, ServiceLookups) {
    EXPECT_EQ(upnp_get_service_by_control_url(&upnp_context, "/control?S"), nullptr);  // nothing attached
    ASSERT_EQ(upnp_device_attach(&upnp_context, &test_device), 0);
    ASSERT_EQ(upnp_device_attach(&upnp_context, &bare_device), 0);  // no service table: passed over
    EXPECT_EQ(ifp_.focus->device, &bare_device);

    EXPECT_EQ(upnp_get_service_by_control_url(&upnp_context, "/control?S"), &test_services[0]);
    EXPECT_EQ(ifp_.focus->device, &test_device);  // the owner became current
    ifp_.focus = ifp_.attachments;
    EXPECT_EQ(upnp_get_service_by_control_url(&upnp_context, "/control?s"), nullptr);
    EXPECT_EQ(upnp_get_service_by_control_url(&upnp_context, "/control"), nullptr);
    EXPECT_EQ(ifp_.focus->device, &bare_device);  // no match leaves the focus alone
    EXPECT_EQ(upnp_get_service_by_event_url(&upnp_context, "/event?S"), &test_services[0]);
    EXPECT_EQ(upnp_get_service_by_event_url(&upnp_context, "/control?S"), nullptr);
    EXPECT_EQ(upnp_get_service_by_name(&upnp_context, "urn:test:service:S"), &test_services[0]);
    EXPECT_EQ(upnp_get_service_by_name(&upnp_context, "urn:test:service:S:1"), nullptr);

    EXPECT_EQ(upnp_find_device(&upnp_context, "WFADevice.xml"), &WFADevice);
    EXPECT_EQ(upnp_find_device(&upnp_context, "WFADevice"), nullptr);
    EXPECT_EQ(upnp_find_device(&upnp_context, "wfadevice.xml"), nullptr);
}

TEST_F(AttachTest, TimerPassUsesUnsignedDifferences) {
    test_support::FakeClock clock(0);
    ASSERT_EQ(upnp_device_attach(&upnp_context, &test_device), 0);
    struct step {
        int adv_time;
        time_t now;
        time_t adv_stamp_after;
        time_t expiry_stamp_after;
    };
    upnp_context.adv_time = 300;
    upnp_context.adv_stamp = upnp_context.expiry_stamp = upnp_context.pass_stamp = 1000000;
    const step steps[] = {
        {300, 1000298, 1000000, 1000298},  // 298 s: expiry is due, advertising not yet
        {300, 1000299, 1000299, 1000298},  // the period minus one second
        {300, 1000328, 1000299, 1000328},
        {300, 1000329, 1000299, 1000328},
        {300, 999000, 999000, 999000},   // clock set backwards: both due at once
        {0, 1099000, 999000, 1099000},   // period 0: never advertises
        {1, 1099000, 1099000, 1099000},  // period 1: every pass
        {1, 1099000, 1099000, 1099000},
        // The ends of the range: the limit is taken without signed overflow.
        {INT_MIN, 1100000, 1099000, 1100000},  // limit 2^31 - 1: not due
        {INT_MAX, 1100001, 1099000, 1100000},  // limit 2^31 - 2: not due
        {INT_MIN, 1000, 1000, 1000},           // clock set backwards: due at once
    };
    int passes = 0;
    for (const step& s : steps) {
        upnp_context.adv_time = s.adv_time;
        test_support::FakeClock::now = s.now;
        upnp_timeout(&upnp_context);
        ++passes;
        EXPECT_EQ(upnp_context.adv_stamp, s.adv_stamp_after) << "now " << s.now;
        EXPECT_EQ(upnp_context.expiry_stamp, s.expiry_stamp_after) << "now " << s.now;
        EXPECT_EQ(upnp_context.pass_stamp, s.now);
    }
    EXPECT_EQ(timeouts, passes);  // the device timer runs on every pass
}

}  // namespace

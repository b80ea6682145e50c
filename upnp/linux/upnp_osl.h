// SPDX-License-Identifier: BSD-2-Clause
// Platform layer: configuration snapshot, interface queries, socket openers,
// the published subscriber count.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

inline constexpr int UPNP_CONFIG_ENTRIES = 64;
inline constexpr int UPNP_CONFIG_TEXT = 512;

// Settings taken from NVRAM before every engine run, as lines "name=value".
struct upnp_config_snapshot {
    int count;
    char* entries[UPNP_CONFIG_ENTRIES];
    char text[UPNP_CONFIG_TEXT];
    char* pos;  // where the next line is appended
};

extern upnp_config_snapshot upnp_osl_config;

void upnp_osl_load_config();
[[gnu::cold]] char* upnp_get_config(const char* name);

// What the kernel says of an interface.
struct upnp_if_info {
    in_addr addr;
    in_addr netmask;
    unsigned char hwaddr[6];
    unsigned flags;  // IFF_UP, IFF_RUNNING, ...
    int ifindex;     // the kernel's index of the interface: what IP_PKTINFO names for a datagram
};
// The queries of an interface, on one socket; -1 when one fails (errno tells why).
[[nodiscard, gnu::cold]] int upnp_osl_ifinfo(const char* ifname, upnp_if_info* out);

// address in network byte order (0 for any), port in host byte order.
[[nodiscard, gnu::cold]] int upnp_open_udp_socket(in_addr_t address, uint16_t port);
[[nodiscard, gnu::cold]] int upnp_open_tcp_socket(in_addr_t address, uint16_t port);

void upnp_osl_update_wfa_subc_num(int index, int count);

// The interface watch: kernel notices of links and IPv4 addresses that
// appear, change or go away, so that the engine follows its LAN interfaces.
enum upnp_if_event : int {
    IFWATCH_LINK,       // a link appeared or changed (its flags, its name, its master)
    IFWATCH_LINK_GONE,  // a link went away
    IFWATCH_ADDR,       // an IPv4 address was added
    IFWATCH_ADDR_GONE,  // an IPv4 address was removed
};
struct upnp_if_notice {
    const char* ifname;  // valid during the call only
    int event;           // upnp_if_event
    in_addr addr;        // the address of IFWATCH_ADDR and IFWATCH_ADDR_GONE
};
using upnp_if_notice_fn = void (*)(void* arg, const upnp_if_notice& notice);

// The watch socket, non-blocking, or -1 (errno tells why).
[[nodiscard, gnu::cold]] int upnp_osl_ifwatch_open();
// Reads what waits on the watch socket (a bounded number of datagrams) and
// hands each notice to fn. 0, or -1 when notices were lost (the kernel's
// queue ran over, or one was cut): then any interface may have changed.
[[gnu::cold]] int upnp_osl_ifwatch_read(int sock, upnp_if_notice_fn fn, void* arg);
// The notices of one datagram from the kernel; -1 when it ends inside a message.
[[gnu::cold]] int upnp_osl_ifwatch_decode(const unsigned char* data, size_t len, upnp_if_notice_fn fn, void* arg);

// len unpredictable bytes, without ever waiting (also at early boot, before
// the kernel's pool is ready); false when the system has no source of them.
[[nodiscard]] bool upnp_osl_random(unsigned char* out, size_t len);

// One line of the daemon's own to a standard stream (STDOUT_FILENO,
// STDERR_FILENO), formatted by strbuf (its subset of printf) and written
// with one write: whole lines as they happen, nothing buffered to flush
// before the fork of daemon mode or to lose at exit, and no stdio in the
// daemon. A line longer than 1023 bytes is not written.
[[gnu::cold]] void upnp_osl_say(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Start-up diagnostics: why the engine did not come up, or left something
// out, one line each on standard error. They name the step, the interface
// and the system's error text, since "UPnP init failed" alone tells an
// integrator nothing.
enum upnp_start_step {
    STEP_SETTINGS_SNAPSHOT,
    STEP_INTERFACE_PROBE,
    STEP_SSDP_SOCKET,
    STEP_HTTP_SOCKET,
    STEP_MULTICAST_JOIN,
    STEP_CONTROL_SOCKET,
    STEP_INTERFACE_WATCH,
};

// ifname null: the step concerns no interface. err is an errno value.
[[gnu::cold]] void upnp_osl_report_failure(upnp_start_step step, const char* ifname, int index, int err);
// The same with a reason of the daemon's own instead of the system's error text.
[[gnu::cold]] void upnp_osl_report_failure_text(upnp_start_step step, const char* ifname, int index,
                                                const char* reason);
// An interface the engine leaves out; err 0: why alone, else why and the error text.
[[gnu::cold]] void upnp_osl_report_skip(const char* ifname, int index, const char* why, int err);
// A setting the engine cannot use as it is, and what it does instead.
[[gnu::cold]] void upnp_osl_report_setting(const char* name, const char* why, const char* instead);
// A LAN that was served is no longer (its interface went away or lost its
// address), and served again at addr.
[[gnu::cold]] void upnp_osl_report_lan_gone(const char* ifname, int index, const char* why, int err);
[[gnu::cold]] void upnp_osl_report_lan_served(const char* ifname, int index, in_addr addr);

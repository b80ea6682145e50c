// Platform layer: configuration snapshot, interface queries, socket openers,
// the published subscriber count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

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
char* upnp_get_config(const char* name);

[[nodiscard]] int upnp_osl_ifaddr(const char* ifname, in_addr* out);
[[nodiscard]] int upnp_osl_netmask(const char* ifname, in_addr* out);
[[nodiscard]] int upnp_osl_hwaddr(const char* ifname, unsigned char* out);

// address in network byte order (0 for any), port in host byte order.
[[nodiscard]] int upnp_open_udp_socket(in_addr_t address, uint16_t port);
[[nodiscard]] int upnp_open_tcp_socket(in_addr_t address, uint16_t port);

void upnp_osl_update_wfa_subc_num(int index, int count);

// len unpredictable bytes, without ever waiting (also at early boot, before
// the kernel's pool is ready).
void upnp_osl_random(unsigned char* out, size_t len);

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
};

// ifname null: the step concerns no interface. err is an errno value.
void upnp_osl_report_failure(upnp_start_step step, const char* ifname, int index, int err);
// The same with a reason of the daemon's own instead of the system's error text.
void upnp_osl_report_failure_text(upnp_start_step step, const char* ifname, int index, const char* reason);
// An interface the engine leaves out; err 0: why alone, else why and the error text.
void upnp_osl_report_skip(const char* ifname, int index, const char* why, int err);
// A setting the engine cannot use as it is, and what it does instead.
void upnp_osl_report_setting(const char* name, const char* why, const char* instead);

// SPDX-License-Identifier: BSD-2-Clause
// Platform layer: the configuration snapshot taken from NVRAM, interface
// queries, socket openers, the published subscriber count and random bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "nvram.h"
#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

upnp_config_snapshot upnp_osl_config;

void upnp_osl_say(int fd, const char* fmt, ...) {
    char line[1024];
    strbuf b(line);
    va_list ap;
    va_start(ap, fmt);
    const bool whole = b.vprintf(fmt, ap);
    va_end(ap);
    if (!whole) return;
    const ssize_t ignored = write(fd, b.data, b.len);
    (void)ignored;
}

namespace {

// A line that does not fit (text or entries) is left out whole, so the
// snapshot never holds a partial setting. A value is taken up to its first
// line feed: the rest could otherwise stand as a line of its own.
void append_config_line(const char* name, const char* value) {
    if (!name || !value) return;
    upnp_config_snapshot& cfg = upnp_osl_config;
    const size_t name_len = strlen(name);
    const char* lf = strchr(value, '\n');
    const size_t value_len = lf ? static_cast<size_t>(lf - value) : strlen(value);
    const size_t used = static_cast<size_t>(cfg.pos - cfg.text);
    // name '=' value '\n', and room for the NUL that ends the text
    const size_t need = name_len + 1 + value_len + 1;
    if (need + 1 > sizeof cfg.text - used || cfg.count >= UPNP_CONFIG_ENTRIES) {
        // The snapshot is rebuilt before every engine run, so this is said
        // once per start.
        upnp_osl_say(STDERR_FILENO,
                     "zavupnp: setting %s left out: the settings snapshot is full (%d bytes, %d entries)\n", name,
                     UPNP_CONFIG_TEXT, UPNP_CONFIG_ENTRIES);
        return;
    }
    memcpy(cfg.pos, name, name_len);
    cfg.pos[name_len] = '=';
    memcpy(cfg.pos + name_len + 1, value, value_len);
    cfg.pos[name_len + 1 + value_len] = '\n';
    cfg.pos += need;
    *cfg.pos = '\0';
    ++cfg.count;  // lines appended so far; recounted by the split
}

constexpr const char* fixed_keys[] = {
    "os_name", "os_version", "upnp_port", "upnp_ad_time", "upnp_sub_timeout", "lan_hwaddr",
};

int open_socket(int type, in_addr_t address, uint16_t port) {
    unique_fd s(socket(AF_INET, type, 0));
    if (!s.valid()) return -1;
    // SO_REUSEADDR lets a restart bind its fixed ports again at once. Not on
    // a socket that takes any port: with it, the kernel may hand it a port
    // another socket of the daemon holds with the same option (the relay's
    // answer port), and datagrams meant for that one then go to this one.
    if (port != 0) {
        int one = 1;
        (void)setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        (type == SOCK_STREAM && listen(s.get(), UPNP_HTTP_BACKLOG) < 0)) {
        const int err = errno;  // the caller reports it; close must not change it
        s.reset();
        errno = err;
        return -1;
    }
    return s.release();
}

}  // namespace

void upnp_osl_load_config() {
    upnp_config_snapshot& cfg = upnp_osl_config;
    cfg.pos = cfg.text;
    cfg.text[0] = '\0';
    cfg.count = 0;

    for (const char* key : fixed_keys) append_config_line(key, nvram_get(key));
    for (int n = 0; n < UPNP_MAX_LAN; ++n) {
        char key[24];
        strbuf k(key);
        if (n == 0)
            k.puts("lan_ifname");
        else
            k.printf("lan%d_ifname", n);
        const char* value = nvram_get(key);
        if (!value) continue;
        char name[24];
        strbuf nm(name);
        nm.printf("lan%d_ifname", n);
        append_config_line(name, value);
    }

    // Split the text at its line feeds in place.
    cfg.count = 0;
    char* line = cfg.text;
    for (char* p = cfg.text; p < cfg.pos; ++p) {
        if (*p != '\n') continue;
        *p = '\0';
        cfg.entries[cfg.count++] = line;
        line = p + 1;
    }
}

char* upnp_get_config(const char* name) {
    if (!name) return nullptr;
    const size_t len = strlen(name);
    for (int i = 0; i < upnp_config_count; ++i) {
        char* entry = upnp_config_entries[i];
        char* eq = strchr(entry, '=');
        if (!eq) continue;
        if (strncmp(entry, name, len) == 0) return eq + 1;
    }
    return nullptr;
}

int upnp_osl_ifinfo(const char* ifname, upnp_if_info* out) {
    unique_fd s(socket(AF_INET, SOCK_DGRAM, 0));
    if (!s.valid()) {
        upnp_osl_say(STDERR_FILENO, "socket: %s\n", strerror(errno));
        return -1;
    }
    enum { ADDR, NETMASK, HWADDR, FLAGS, INDEX, QUERIES };
    static constexpr unsigned long requests[QUERIES] = {SIOCGIFADDR, SIOCGIFNETMASK, SIOCGIFHWADDR, SIOCGIFFLAGS,
                                                        SIOCGIFINDEX};
    ifreq answers[QUERIES];
    for (int i = 0; i < QUERIES; ++i) {
        memset(&answers[i], 0, sizeof answers[i]);
        memcpy(answers[i].ifr_name, ifname, strnlen(ifname, sizeof answers[i].ifr_name - 1));
        if (ioctl(s.get(), requests[i], &answers[i]) < 0) {
            const int err = errno;  // the caller reports it; close must not change it
            s.reset();
            errno = err;
            return -1;
        }
    }
    sockaddr_in sin;
    memcpy(&sin, &answers[ADDR].ifr_addr, sizeof sin);
    out->addr = sin.sin_addr;
    memcpy(&sin, &answers[NETMASK].ifr_netmask, sizeof sin);
    out->netmask = sin.sin_addr;
    memcpy(out->hwaddr, answers[HWADDR].ifr_hwaddr.sa_data, sizeof out->hwaddr);
    out->flags = static_cast<unsigned short>(answers[FLAGS].ifr_flags);
    out->ifindex = answers[INDEX].ifr_ifindex;
    return 0;
}

int upnp_open_udp_socket(in_addr_t address, uint16_t port) { return open_socket(SOCK_DGRAM, address, port); }

int upnp_open_tcp_socket(in_addr_t address, uint16_t port) { return open_socket(SOCK_STREAM, address, port); }

void upnp_osl_update_wfa_subc_num(int index, int count) {
    char key[32];   // at most 31 characters
    char value[8];  // at most 7
    strbuf k(key);
    if (index == 0)
        k.puts("lan_upnp_wfa_subc_num");
    else
        k.printf("lan%d_upnp_wfa_subc_num", index);
    if (const char* current = nvram_get(key); current && upnp_atoi(current) == count) return;
    strbuf v(value);
    if (!v.printf("%d", count)) return;
    (void)nvram_set(key, value);
}

namespace {

// Fixed-width rows, not pointers: nothing for the loader to relocate.
constexpr char step_names[][sizeof "settings snapshot"] = {
    "settings snapshot", "interface probe", "SSDP socket",     "HTTP socket",
    "multicast join",    "control socket",  "interface watch",
};

}  // namespace

void upnp_osl_report_failure_text(upnp_start_step step, const char* ifname, int index, const char* reason) {
    const char* what = step_names[step];
    if (ifname)
        upnp_osl_say(STDERR_FILENO, "zavupnp: %s failed on %s (LAN %d): %s\n", what, ifname, index, reason);
    else
        upnp_osl_say(STDERR_FILENO, "zavupnp: %s failed: %s\n", what, reason);
}

void upnp_osl_report_failure(upnp_start_step step, const char* ifname, int index, int err) {
    // The kernel counts memberships per socket, and the one SSDP socket
    // joins once per LAN: past the limit the join fails with ENOBUFS.
    if (step == STEP_MULTICAST_JOIN && err == ENOBUFS) {
        char reason[160];
        strbuf r(reason);
        r.printf("%s; the kernel allows net.ipv4.igmp_max_memberships joins per socket (20 by default)", strerror(err));
        upnp_osl_report_failure_text(step, ifname, index, reason);
        return;
    }
    upnp_osl_report_failure_text(step, ifname, index, strerror(err));
}

void upnp_osl_report_setting(const char* name, const char* why, const char* instead) {
    upnp_osl_say(STDERR_FILENO, "zavupnp: setting %s %s: %s\n", name, why, instead);
}

namespace {

// ": " and the system's text of err, or nothing when err is 0.
const char* reason_separator(int err) { return err != 0 ? ": " : ""; }
const char* reason_text(int err) { return err != 0 ? strerror(err) : ""; }

}  // namespace

void upnp_osl_report_lan_gone(const char* ifname, int index, const char* why, int err) {
    upnp_osl_say(STDERR_FILENO, "zavupnp: LAN %d (%s) not served: %s%s%s; served again when it is back\n", index,
                 ifname, why, reason_separator(err), reason_text(err));
}

void upnp_osl_report_lan_served(const char* ifname, int index, in_addr addr) {
    char text[UPNP_HOST_ADDR_SIZE];
    upnp_host_addr(text, addr, 80);  // the address alone
    upnp_osl_say(STDERR_FILENO, "zavupnp: LAN %d (%s) now served at %s\n", index, ifname, text);
}

void upnp_osl_report_skip(const char* ifname, int index, const char* why, int err) {
    upnp_osl_say(STDERR_FILENO, "zavupnp: LAN %d (%s) skipped: %s%s%s\n", index, ifname, why, reason_separator(err),
                 reason_text(err));
}

namespace {

// Whatever getrandom gave, then /dev/urandom: neither ever waits.
size_t kernel_random(unsigned char* out, size_t len) {
    size_t got = 0;
    while (got < len) {
        // GRND_NONBLOCK: before the kernel's pool is ready (early boot) this
        // fails with EAGAIN instead of holding the loop.
        const ssize_t n = getrandom(out + got, len - got, GRND_NONBLOCK);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;  // EAGAIN, or ENOSYS on a kernel older than 3.17
        }
    }
    if (got == len) return got;
    unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    while (fd.valid() && got < len) {
        const ssize_t n = read(fd.get(), out + got, len - got);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    return got;
}

}  // namespace

bool upnp_osl_random(unsigned char* out, size_t len) {
    if (kernel_random(out, len) == len) return true;
    // Only without both (a chroot without /dev on a kernel older than 3.17).
    static bool said;
    if (!said) {
        said = true;
        upnp_osl_say(STDERR_FILENO, "zavupnp: no random source (getrandom, /dev/urandom): subscriptions are refused\n");
    }
    return false;
}

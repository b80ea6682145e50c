// Set-up shared by the fuzz targets: a process of its own (private network,
// private NVRAM store), an engine clock that never stalls, and the trace on
// for half the inputs; with the engine fixture the unit tests use too
// (tests/support: the context, interfaces, attachment by hand, one HTTP
// connection served). Each target takes the pieces it needs before its
// first input; a failed set-up step ends the process like a finding does.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_support.h"
#include "upnp.h"

namespace fuzz {

// A broken invariant: named on stderr with the target, then the abort that
// libFuzzer reports with the input that caused it.
[[noreturn]] inline void fail(const char* what) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    abort();
}

inline void check(bool ok, const char* what = "check failed") {
    if (!ok) fail(what);
}

// A network namespace of the process's own, loopback up: nothing an input
// makes the engine send (callbacks, relay datagrams, advertisements) leaves
// it, and the fixed control and relay ports are the target's alone. Without
// the privilege the target stops, unless ZAVUPNP_FUZZ_HOST_NET is set.
inline void private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        if (getenv("ZAVUPNP_FUZZ_HOST_NET")) return;
        fprintf(stderr, "%s: unshare(CLONE_NEWNET): %s (needs root; ZAVUPNP_FUZZ_HOST_NET=1 to run anyway)\n",
                program_invocation_short_name, strerror(errno));
        exit(1);
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    memcpy(ifr.ifr_name, "lo", 3);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("loopback flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("loopback up");
    close(s);
}

// Inputs of odd size run with the trace on, written to /dev/null, the others
// with it off: both paths see the inputs, and an input reproduces alone.
inline void trace_by_size(size_t size) {
    static const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    check(null_fd >= 0, "/dev/null");
    if (size % 2)
        upnp_trace_to_fd(null_fd);
    else
        upnp_trace_init(nullptr);
}

inline char nvram_dir[64];

// The store and what it keeps beside it (lock, temporary file).
inline void remove_nvram() {
    if (DIR* d = opendir(nvram_dir)) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            char path[sizeof nvram_dir + 256];
            snprintf(path, sizeof path, "%s/%s", nvram_dir, e->d_name);
            unlink(path);
        }
        closedir(d);
    }
    rmdir(nvram_dir);
}

// A private NVRAM store, /dev/shm/zavupnp-fuzz-<target>.XXXXXX/nvram, gone at
// exit. Subscriptions and attachments write the subscriber count: on tmpfs
// its fsync costs nothing, so a busy disk cannot stall the fuzzer.
inline void private_nvram() {
    const char* name = program_invocation_short_name;
    if (strncmp(name, "fuzz_", 5) == 0) name += 5;
    snprintf(nvram_dir, sizeof nvram_dir, "/dev/shm/zavupnp-fuzz-%.24s.XXXXXX", name);
    if (!mkdtemp(nvram_dir)) fail("mkdtemp");
    char file[sizeof nvram_dir + 8];
    snprintf(file, sizeof file, "%s/nvram", nvram_dir);
    setenv("NVRAM_FILE", file, 1);
    atexit(remove_nvram);
}

// What every target that runs the engine's network paths starts with. The
// daemon ignores SIGPIPE too: a peer that went away must not end it.
inline void private_process() {
    signal(SIGPIPE, SIG_IGN);
    private_network();
    private_nvram();
}

// Every reading is ten seconds later: waits on the engine clock end at once
// instead of stalling the fuzzer.
inline time_t fast_clock() {
    static time_t now = 1700000000;
    return now += 10;
}

// The same for the monotonic clock of the relay's deadline.
inline int64_t fast_wait_clock() {
    static int64_t now = 1000000;
    return now += 10000;
}

inline void use_fast_clock() {
    upnp_clock = fast_clock;
    upnp_wait_clock = fast_wait_clock;
}

}  // namespace fuzz

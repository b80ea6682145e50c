// SPDX-License-Identifier: BSD-2-Clause
// Process entry: the single-instance guard, command line, signals, daemon
// mode, and the run loop that restarts the engine on a fresh snapshot.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

namespace {

// Diagnostics from signal context go through write(2): stdio is not safe
// there (strbuf only writes into the buffer it is given).
void write_reaped(pid_t pid) {
    char line[32];
    strbuf b(line);
    b.put("Reaped ", 7);
    b.put_decimal(pid < 0 ? 0u : static_cast<unsigned>(pid));
    b.put("\n", 1);
    ssize_t ignored = write(STDOUT_FILENO, b.data, b.len);
    (void)ignored;
}

void reap_handler(int sig) {
    if (sig != SIGCHLD) return;  // SIGPIPE: a send to a closed peer fails with EPIPE instead
    int saved = errno;
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) write_reaped(pid);
    errno = saved;
}

void install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;   // and an empty mask: all zero bits
    sa.sa_flags = SA_RESTART;  // a pass in progress finishes; select still wakes with EINTR
    sigaction(sig, &sa, nullptr);
}

// The pid file, held locked for the process's life: a start tells a running
// instance by its lock, not by the id in the file, which a process killed
// by SIGKILL or a crash leaves naming nobody (or, once the id is reused,
// another program).
int pid_fd = -1;

// Opening and locking are two steps: a file that a stopping instance
// removed between them is opened anew, a bounded number of times.
constexpr int PID_FILE_OPENS = 4;

enum class pid_claim { ours, running, failed };

// Says what a file left behind named, once it is ours.
[[gnu::cold]] void report_stale(int fd) {
    char text[24];  // a process id and its line feed, with room to spare
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    text[n > 0 ? n : 0] = '\0';
    char* end = nullptr;
    const long pid = strtol(text, &end, 10);
    if (end != text && pid > 0 && (*end == '\n' || *end == '\0'))
        upnp_osl_say(STDERR_FILENO, "zavupnp: pid file %s names no running zavupnp (pid %ld): taken over\n",
                     UPNP_PID_FILE, pid);
    else
        upnp_osl_say(STDERR_FILENO, "zavupnp: pid file %s names no running zavupnp: taken over\n", UPNP_PID_FILE);
}

pid_claim claim_pid_file() {
    for (int n = 0; n < PID_FILE_OPENS; ++n) {
        bool left_behind = false;
        unique_fd fd(open(UPNP_PID_FILE, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd.valid() && errno == EEXIST) {
            left_behind = true;
            fd.reset(open(UPNP_PID_FILE, O_RDWR | O_CLOEXEC));
            if (!fd.valid() && errno == ENOENT) continue;
        }
        if (!fd.valid()) return pid_claim::failed;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? pid_claim::running : pid_claim::failed;
        struct stat held {};
        struct stat named {};
        if (fstat(fd.get(), &held) != 0) return pid_claim::failed;
        if (stat(UPNP_PID_FILE, &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) continue;
        if (left_behind) report_stale(fd.get());
        pid_fd = fd.release();
        return pid_claim::ours;
    }
    errno = EAGAIN;
    return pid_claim::failed;
}

bool write_pid_file() {
    char text[24];
    strbuf t(text);
    t.printf("%d\n", static_cast<int>(getpid()));
    if (ftruncate(pid_fd, 0) != 0) return false;
    return pwrite(pid_fd, t.data, t.len, 0) == static_cast<ssize_t>(t.len);
}

// An option of one letter, given in either case ("-D" or "-d").
bool is_option(const char* arg, char letter) { return arg[0] == '-' && (arg[1] | 0x20) == letter && arg[2] == '\0'; }

}  // namespace

int main(int argc, char** argv) {
    const pid_claim claim = claim_pid_file();
    if (claim == pid_claim::running) {
        upnp_osl_say(STDERR_FILENO, "%s: UPnP has been started\n", "upnp/linux/linux_main");
        return -1;
    }
    if (claim == pid_claim::failed || !write_pid_file()) {
        int err = errno;
        if (claim == pid_claim::ours) unlink(UPNP_PID_FILE);
        upnp_osl_say(STDERR_FILENO, "pidfile: %s\n", strerror(err));
        exit(err);
    }

    bool daemonize = false;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        if (is_option(argv[i], 'd')) {
            daemonize = true;
        } else if (is_option(argv[i], 'w')) {
            if (i + 1 < argc) ++i;  // its value is accepted and ignored
        } else {
            usage = true;
        }
    }
    if (usage) upnp_osl_say(STDERR_FILENO, "usage: %.255s -D\n", argv[0]);
    // Read once: the trace stays as it was asked for across engine restarts.
    upnp_trace_init(getenv("ZAVUPNP_TRACE"));

    install(SIGCHLD, reap_handler);
    install(SIGPIPE, reap_handler);
    install(SIGUSR1, upnp_restart_handler);
    install(SIGINT, upnp_stop_handler);
    install(SIGTERM, upnp_stop_handler);

    if (daemonize && daemon(1, 1) == -1) {
        int err = errno;
        unlink(UPNP_PID_FILE);
        upnp_osl_say(STDERR_FILENO, "daemon: %s\n", strerror(err));
        exit(err);
    }
    // Now the file names the process that runs (the daemon's after the fork).
    if (!write_pid_file()) upnp_osl_say(STDERR_FILENO, "pidfile: %s\n", strerror(errno));

    int result;
    do {
        upnp_osl_load_config();
        result = upnp_mainloop(upnp_osl_config.count, upnp_osl_config.entries);
    } while (result & UPNP_FLAG_RESTART);

    // Removed while still locked: a start that opened it meanwhile opens anew.
    unlink(UPNP_PID_FILE);
    close(pid_fd);
    // A supervisor restarts a daemon whose engine did not come up, not one
    // that was told to stop.
    return (result & UPNP_RESULT_FAILED) ? 1 : 0;
}

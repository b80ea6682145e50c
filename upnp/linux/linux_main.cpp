// Process entry: the single-instance guard, command line, signals, daemon
// mode, and the run loop that restarts the engine on a fresh snapshot.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include "upnp.h"
#include "upnp_osl.h"

namespace {

// Diagnostics from signal context go through write(2): stdio is not safe there.
void write_reaped(pid_t pid) {
    char line[32] = "Reaped ";
    char digits[16];
    int n = 0;
    unsigned v = pid < 0 ? 0u : static_cast<unsigned>(pid);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < static_cast<int>(sizeof digits));
    int len = 7;
    while (n > 0) line[len++] = digits[--n];
    line[len++] = '\n';
    ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(len));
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
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // a pass in progress finishes; select still wakes with EINTR
    sigaction(sig, &sa, nullptr);
}

bool write_pid_file() {
    FILE* fp = fopen(UPNP_PID_FILE, "w");
    if (!fp) return false;
    fprintf(fp, "%d\n", static_cast<int>(getpid()));
    fclose(fp);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The daemon's diagnostics are whole lines; make them visible as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (FILE* fp = fopen(UPNP_PID_FILE, "r")) {
        fprintf(stderr, "%s: UPnP has been started\n", "upnp/linux/linux_main");
        fclose(fp);
        return -1;
    }
    if (!write_pid_file()) {
        int err = errno;
        perror("pidfile");
        exit(err);
    }

    bool daemonize = false;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "-D") == 0) {
            daemonize = true;
        } else if (strcasecmp(argv[i], "-W") == 0) {
            if (i + 1 < argc) ++i;  // its value is accepted and ignored
        } else {
            usage = true;
        }
    }
    if (usage) fprintf(stderr, "usage: %s -D\n", argv[0]);
    // Read once: the trace stays as it was asked for across engine restarts.
    upnp_trace_init(getenv("ZAVUPNP_TRACE"));

    install(SIGCHLD, reap_handler);
    install(SIGPIPE, reap_handler);
    install(SIGUSR1, upnp_restart_handler);
    fflush(stdout);
    install(SIGINT, upnp_stop_handler);
    install(SIGTERM, upnp_stop_handler);

    if (daemonize && daemon(1, 1) == -1) {
        int err = errno;
        unlink(UPNP_PID_FILE);
        errno = err;
        perror("daemon");
        exit(err);
    }
    // Now the file names the process that runs (the daemon's after the fork).
    if (!write_pid_file()) perror("pidfile");

    int result;
    do {
        upnp_osl_load_config();
        result = upnp_mainloop(upnp_osl_config.count, upnp_osl_config.entries);
    } while (result & UPNP_FLAG_RESTART);

    unlink(UPNP_PID_FILE);
    return 0;
}

# SPDX-License-Identifier: BSD-2-Clause
"""The soak run: the daemon under a long, bounded mix of every request kind,
in a namespace lab of its own with two LANs, with its memory and descriptors
sampled at quiet points along the way.

    python3 tests/soak/soak.py [--count N] [--build DIR] [--memcheck] ...

The load comes from soak_client (C++, built here with g++ into
BUILD/soak/): several registrars per LAN in the client namespace, an event
receiver per LAN, notify posts and detach/attach cycles on the control
sockets in the router namespace. The stand-in WPS process answers PutMessage
(echo) and GetDeviceInfo (fixed bytes) at once.

At every checkpoint the client has stopped and closed its subscriptions and
the daemon is idle, attached on both LANs; there the daemon's RSS,
Private_Dirty and anonymous memory (/proc/PID/smaps_rollup) and its open
descriptors are read. The verdict: no client error, descriptors exactly as
at the start, RSS and anonymous memory flat after the first segment (the
warm-up) within a small tolerance, a clean stop on SIGTERM.

With --memcheck the daemon runs under valgrind's memcheck (leak check at
exit, error exit code); the memory figures are then valgrind's and only the
descriptors are held to the start.

Also imported by tests/integration/test_soak.py.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))

# The subscriber count is written to NVRAM at every SUBSCRIBE and UNSUBSCRIBE,
# each write with an fsync: keep the lab's store on tmpfs, so the disk does
# not set the pace.
if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
    tempfile.tempdir = "/dev/shm"

import http_support as H  # noqa: E402
import lab as L  # noqa: E402

CLIENT_SOURCE = os.path.join(HERE, "soak_client.cpp")
DEVICE_INFO = bytes(range(0x10, 0x30))  # what the stand-in answers to GetDeviceInfo

# Flat means: after the warm-up segment, RSS and Private_Dirty rise by no
# more than this over the rest of the run (a few pages of lazily touched
# code or a malloc arena high-water mark, not a per-request leak: 10^6
# requests leaking even 1 byte each would show as about 1 MB).
RSS_TOLERANCE_KB = 256
ANONYMOUS_TOLERANCE_KB = 64

VALGRIND_ERROR_EXIT = 97


def build_client(build_dir):
    """Compile soak_client into BUILD/soak/ unless it is newer than its source."""
    out_dir = os.path.join(build_dir, "soak")
    exe = os.path.join(out_dir, "soak_client")
    if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(CLIENT_SOURCE):
        return exe
    os.makedirs(out_dir, exist_ok=True)
    cxx = os.environ.get("SOAK_CXX", "g++")
    tmp = exe + ".tmp"
    subprocess.run([cxx, "-std=c++20", "-O2", "-pthread", "-Wall", "-Wextra", "-Werror", "-o", tmp, CLIENT_SOURCE],
                   check=True)
    os.replace(tmp, exe)
    return exe


def sanitized_build(build_dir):
    """Whether the build directory was configured with the sanitizers."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            return re.search(r"^ZAVUPNP_SANITIZE:BOOL=(ON|1|TRUE|YES)$", f.read(), re.M | re.I) is not None
    except OSError:
        return False


class Sample:
    def __init__(self, label, requests, elapsed, memory, fds, subc, cpu):
        self.label, self.requests, self.elapsed, self.cpu = label, requests, elapsed, cpu
        self.rss_kb, self.private_dirty_kb, self.anonymous_kb = memory
        self.fds, self.subc = fds, subc
        self.mappings = {}


def read_cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_memory(pid):
    """(Rss, Private_Dirty, Anonymous) in kB from smaps_rollup.

    Private_Dirty also counts the pages of the binary and its libraries that
    are still dirty in the page cache (a binary built a few minutes ago, on a
    machine that writes back late), so it rises whenever the run first
    touches more of that code. Anonymous counts only memory the daemon owns:
    heap, stack, data and copied-on-write pages. Flatness is judged on it."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0] in ("Rss:", "Private_Dirty:", "Anonymous:"):
                values[parts[0][:-1]] = int(parts[1])
    return values["Rss"], values["Private_Dirty"], values["Anonymous"]


def read_dirty_by_mapping(pid):
    """Private_Dirty in kB of each mapping, keyed by its start address and name."""
    result = {}
    key = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if parts and "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                name = os.path.basename(parts[5]) if len(parts) > 5 else "anon"
                key = f"{parts[0].split('-')[0]} {name} {parts[1]}"
            elif parts and parts[0] == "Private_Dirty:" and key is not None:
                result[key] = int(parts[1])
    return result


def _set_sysctls(lab):
    # The daemon's fixed UDP ports (WPS relay 40000+i and 40040+i, control
    # 40100+i) must never be handed out as ephemeral ports in the router
    # namespace, or a re-attach could find its relay port taken.
    lab.run_in_router(["sysctl", "-q", "-w", "net.ipv4.ip_local_reserved_ports=1780,1900,40000-40354"])


class Result:
    def __init__(self):
        self.samples = []
        self.client_lines = []
        self.kinds = {}
        self.errors = []
        self.requests = 0
        self.client_errors = None
        self.elapsed = None
        self.client_status = None
        self.daemon_status = None
        self.daemon_stderr = ""
        self.valgrind_log = ""
        self.problems = []  # reasons the run failed
        self.memory_judged = False

    @property
    def ok(self):
        return not self.problems


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def run(build_dir, count, memcheck=False, workers=4, segments=10, timeout=None, max_seconds=None, seed=1,
        log=print, daemon_env=None):
    """Runs one soak and returns a Result (never raises for a failed run;
    lab errors propagate). daemon_env: extra environment of the daemon."""
    build_dir = os.path.abspath(build_dir)
    os.environ["ZAVUPNP_BUILD"] = build_dir
    L.BUILD = build_dir
    client = build_client(build_dir)
    daemon_exe = L.find_binary("zavupnp")
    standin = L.find_binary("wps-standin")
    if timeout is None:
        timeout = 120.0 if memcheck else 20.0
    if max_seconds is None:
        max_seconds = max(600.0, count / (20.0 if memcheck else 1000.0))
    res = Result()

    with L.Lab(lans=2) as lab:
        _set_sysctls(lab)
        if memcheck:
            vg_log = os.path.join(lab.dir, "valgrind.log")
            args = ["--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
                    "--errors-for-leak-kinds=definite,indirect,possible",
                    f"--error-exitcode={VALGRIND_ERROR_EXIT}", "--track-fds=yes", "--num-callers=30",
                    f"--log-file={vg_log}", daemon_exe]
            daemon = lab.start_daemon(args, binary=shutil.which("valgrind") or "valgrind", detach=False,
                                      timeout=180, env=daemon_env)
        else:
            daemon = lab.start_daemon(env=daemon_env)
        standin_out = os.path.join(lab.dir, "standin.out")
        with open(standin_out, "wb") as out:
            lab.popen_in_router([standin, "serve", "-i", ",".join(str(x.index) for x in lab.lans),
                                 "--answer", "2=echo", "--answer", f"3=hex:{DEVICE_INFO.hex()}",
                                 "--timeout", str(int(max_seconds) + 600)],
                                stdout=out, stderr=subprocess.STDOUT)
        L.wait_until(lambda: b"ready " in _read(standin_out), 30, message="wps-standin ready")
        for lan in lab.lans:
            L.control_send(lab, lan.index, "attach WFADevice.xml")
            H.wait_served(lab, lan.index, True, timeout=timeout * 3)

        argv = [client, "--router-ns", f"/run/netns/{lab.router_ns}", "--client-ns", f"/run/netns/{lab.client_ns}",
                "--uuid", H.device_uuid(L.DEFAULT_HWADDR), "--device-info-hex", DEVICE_INFO.hex(),
                "--count", str(count), "--workers", str(workers), "--segments", str(segments),
                "--timeout", str(timeout), "--max-seconds", str(max_seconds), "--seed", str(seed)]
        for lan in lab.lans:
            argv += ["--lan", f"{lan.index},{lan.ip},{lan.peer_ip}"]
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        deadline = time.monotonic() + max_seconds + 120
        try:
            for line in proc.stdout:
                line = line.rstrip("\n")
                res.client_lines.append(line)
                if line.startswith("checkpoint "):
                    fields = dict(f.split("=", 1) for f in line.split()[2:])
                    n = int(line.split()[1])
                    if not daemon.alive():
                        res.problems.append(f"daemon died before checkpoint {n}")
                        break
                    memory = read_memory(daemon.pid)
                    subc = [lab.nvram_get("lan_upnp_wfa_subc_num" if x.index == 0 else
                                          f"lan{x.index}_upnp_wfa_subc_num") for x in lab.lans]
                    s = Sample("start" if n == 0 else f"seg {n}", int(fields["requests"]), float(fields["elapsed"]),
                               memory, len(daemon.open_fds()), subc, read_cpu_seconds(daemon.pid))
                    s.mappings = read_dirty_by_mapping(daemon.pid)
                    res.samples.append(s)
                    log(_format_sample(s) if len(res.samples) > 1 else _HEADER + "\n" + _format_sample(s))
                    proc.stdin.write("go\n")
                    proc.stdin.flush()
                if time.monotonic() > deadline:
                    res.problems.append("the client overran its time bound")
                    break
        except BaseException:
            proc.kill()  # interrupted: no waiting for the rest of the load
            raise
        finally:
            if res.problems and proc.poll() is None:
                proc.kill()
            if proc.poll() is None:
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            proc.stdin.close()
            proc.stdout.close()
        res.client_status = proc.returncode

        for line in res.client_lines:
            if line.startswith("done "):
                fields = dict(f.split("=", 1) for f in line.split()[1:])
                res.requests = int(fields["requests"])
                res.client_errors = int(fields["errors"])
                res.elapsed = float(fields["elapsed"])
            elif line.startswith("kind "):
                _, name, n = line.split()
                res.kinds[name] = int(n)
            elif line.startswith("error "):
                res.errors.append(line[6:])

        if daemon.alive():
            try:
                res.daemon_status = daemon.stop(timeout=300 if memcheck else L.STOP_TIMEOUT)
            except L.WaitTimeout:
                res.problems.append("the daemon did not stop on SIGTERM")
        else:
            res.daemon_status = daemon.returncode
            res.problems.append(f"the daemon died during the run (status {res.daemon_status})")
        res.daemon_stderr = daemon.stderr
        if memcheck and os.path.exists(vg_log):
            with open(vg_log, errors="replace") as f:
                res.valgrind_log = f.read()

    _judge(res, memcheck, sanitized_build(build_dir), count)
    return res


_HEADER = (f"{'point':>8} {'requests':>10} {'elapsed s':>10} {'daemon CPU s':>12} {'RSS kB':>8} "
           f"{'Private_Dirty kB':>16} {'Anonymous kB':>12} {'fds':>4}  NVRAM subscriber counts")


def _format_sample(s):
    return (f"{s.label:>8} {s.requests:>10} {s.elapsed:>10.1f} {s.cpu:>12.1f} {s.rss_kb:>8} {s.private_dirty_kb:>16} "
            f"{s.anonymous_kb:>12} {s.fds:>4}  {','.join(str(x) for x in s.subc)}")


def _judge(res, memcheck, sanitized, count):
    p = res.problems
    if res.client_status != 0:
        p.append(f"the client exited with {res.client_status}")
    if res.client_errors:
        p.append(f"{res.client_errors} request errors")
    if res.client_errors is None:
        p.append("the client gave no summary")
    elif res.requests < count:
        p.append(f"only {res.requests} of {count} requests done")
    if len(res.samples) < 2:
        p.append("fewer than two samples")
        return
    base = res.samples[0]
    for s in res.samples:
        if s.fds != base.fds:
            p.append(f"descriptors at {s.label}: {s.fds}, at the start {base.fds}")
        if any(x not in (None, "0") for x in s.subc):
            p.append(f"subscriber counts at {s.label}: {s.subc}")
    warm = res.samples[1]
    later = res.samples[1:]
    res.rss_growth_kb = max(s.rss_kb for s in later) - warm.rss_kb
    res.private_dirty_growth_kb = max(s.private_dirty_kb for s in later) - warm.private_dirty_kb
    res.anonymous_growth_kb = max(s.anonymous_kb for s in later) - warm.anonymous_kb
    # Valgrind's own heap and an ASan quarantine both grow by design.
    res.memory_judged = not memcheck and not sanitized
    if res.memory_judged:
        if res.rss_growth_kb > RSS_TOLERANCE_KB:
            p.append(f"RSS grew {res.rss_growth_kb} kB after the warm-up (tolerance {RSS_TOLERANCE_KB})")
        if res.anonymous_growth_kb > ANONYMOUS_TOLERANCE_KB:
            p.append(f"anonymous memory grew {res.anonymous_growth_kb} kB after the warm-up "
                     f"(tolerance {ANONYMOUS_TOLERANCE_KB})")
    err = res.daemon_stderr
    if "Sanitizer" in err or "runtime error:" in err:
        p.append("sanitizer report on the daemon's stderr")
    if memcheck:
        vg = res.valgrind_log
        if res.daemon_status == VALGRIND_ERROR_EXIT:
            p.append("valgrind found errors")
        elif res.daemon_status != 0:
            p.append(f"the daemon under valgrind exited with {res.daemon_status}")
        m = re.search(r"ERROR SUMMARY: (\d+) errors", vg)
        if not m or m.group(1) != "0":
            p.append(f"valgrind: {m.group(0) if m else 'no error summary'}")
        for kind in ("definitely", "indirectly", "possibly"):
            m = re.search(rf"{kind} lost: ([\d,]+) bytes", vg)
            if m and m.group(1) != "0":
                p.append(f"valgrind: {kind} lost {m.group(1)} bytes")
        # Descriptors the daemon opened itself and never closed; the log
        # file valgrind writes is one inherited from it.
        for fd, where in re.findall(r"Open file descriptor (\d+): .*\n==\d+==\s+(\S.*)", vg):
            if where != "<inherited from parent>":
                p.append(f"valgrind: descriptor {fd} left open ({where})")
    elif res.daemon_status != 0:
        p.append(f"the daemon exited with {res.daemon_status}")


def report(res, memcheck=False, out=print, series=False):
    if series and res.samples:
        out(_HEADER)
        for s in res.samples:
            out(_format_sample(s))
    out("")
    if res.elapsed:
        out(f"requests: {res.requests} in {res.elapsed:.1f} s ({res.requests / res.elapsed:.0f}/s), "
            f"errors: {res.client_errors}")
    if res.kinds:
        out("  " + ", ".join(f"{k} {v}" for k, v in res.kinds.items()))
    for e in res.errors:
        out(f"  error: {e}")
    if len(res.samples) >= 2:
        s0, s1, sn = res.samples[0], res.samples[1], res.samples[-1]
        out(f"RSS kB: start {s0.rss_kb}, after warm-up {s1.rss_kb}, end {sn.rss_kb}, "
            f"max rise after warm-up {res.rss_growth_kb}")
        out(f"Private_Dirty kB: start {s0.private_dirty_kb}, after warm-up {s1.private_dirty_kb}, "
            f"end {sn.private_dirty_kb}, max rise after warm-up {res.private_dirty_growth_kb}")
        out(f"Anonymous kB: start {s0.anonymous_kb}, after warm-up {s1.anonymous_kb}, "
            f"end {sn.anonymous_kb}, max rise after warm-up {res.anonymous_growth_kb}")
        grown = [(k, sn.mappings.get(k, 0) - s1.mappings.get(k, 0)) for k in sorted(set(s1.mappings) | set(sn.mappings))]
        grown = [f"{k} {d:+d}" for k, d in grown if d]
        if grown:
            out("Private_Dirty kB by mapping, end minus warm-up: " + ", ".join(grown))
        out(f"descriptors: start {s0.fds}, end {sn.fds}")
        if res.requests:
            out(f"daemon CPU: {sn.cpu - s0.cpu:.1f} s, {1e6 * (sn.cpu - s0.cpu) / res.requests:.0f} us per request")
    out(f"daemon exit status: {res.daemon_status}")
    if memcheck:
        for line in res.valgrind_log.splitlines():
            if re.search(r"ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|"
                         r"in use at exit|total heap usage|FILE DESCRIPTORS|All heap blocks", line):
                out("  valgrind: " + line.split("== ", 1)[-1])
    if not res.ok:
        verdict = "FAILED: " + "; ".join(res.problems)
    elif memcheck:
        verdict = "CLEAN under memcheck, no request errors"
    elif res.memory_judged:
        verdict = "FLAT, no request errors"
    else:
        verdict = "no request errors, descriptors flat (memory not judged: sanitizer build)"
    out("verdict: " + verdict)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("count", nargs="?", type=int, default=1000000, help="requests in all (default 10^6)")
    ap.add_argument("--build", default=os.environ.get("ZAVUPNP_BUILD", os.path.join(TOP, "build-soak")))
    ap.add_argument("--memcheck", action="store_true", help="run the daemon under valgrind memcheck")
    ap.add_argument("--workers", type=int, default=4, help="registrars per LAN (default 4)")
    ap.add_argument("--segments", type=int, default=10, help="checkpoints after the start (default 10)")
    ap.add_argument("--timeout", type=float, help="seconds per request (default 20, 120 with --memcheck)")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    if a.count < 1 or a.segments < 2 or a.workers < 1:
        ap.error("count and workers must be positive, segments at least 2")
    print(f"soak: {a.count} requests, {a.workers} registrars on each of 2 LANs, "
          f"{'under memcheck, ' if a.memcheck else ''}build {a.build}", flush=True)
    try:
        res = run(a.build, a.count, memcheck=a.memcheck, workers=a.workers, segments=a.segments,
                  timeout=a.timeout, seed=a.seed, log=lambda s: print(s, flush=True))
    except unittest.SkipTest as e:
        print(f"soak: {e}", file=sys.stderr)
        return 2
    report(res, a.memcheck)
    return 0 if res.ok else 1


if __name__ == "__main__":
    sys.exit(main())

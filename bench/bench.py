#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Performance and footprint benchmark of zavupnp (run it through bench/run.sh).

Everything runs inside a lab of network namespaces (tests/integration/lab.py):
the daemon, the stand-in WPS process and the floor server in the router
namespace, the load client and the event listener in the client namespace.

Figures:
- instructions per request: the daemon under callgrind; its counters are
  zeroed, N requests are sent, the counters are dumped; the cost of the same
  wall time of idling (measured in an idle window of its own) is subtracted
  and the rest divided by N. User-space instructions of the daemon alone.
- requests per second and latency: the native daemon, pinned to one CPU,
  against the floor server pinned to the same CPU, serving a fixed reply of
  the same size from the same namespace with the same listen backlog; the
  load client runs on the other CPUs.
- instructions per advertisement pass at 1, 8 and 20 LANs: the daemon under
  callgrind advertising every second; a window's count over its passes.
- footprint: stripped size, NEEDED libraries, RSS and Private_Dirty from
  smaps_rollup, open descriptors, context switches while idle; and in the
  full run the stripped Release size (file, text, data, bss) and NEEDED
  libraries for x86-64, mips, mipsel and armhf, each also with 4 KiB
  segment alignment.

A figure never fails the run: a request that did not get the expected answer
makes its row say what it got. Only a broken run (lab, build, daemon start)
exits non-zero.
"""

import argparse
import base64
import datetime
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

COUNTS = {
    # cg: requests per callgrind row; idle: seconds of the idle windows;
    # tput: requests per throughput run; ssdp: searches in the M-SEARCH
    # series; mixed: mixed requests in all, sampled after mixed_first too.
    # tput_rounds: daemon and floor runs alternate this many times and the
    # median round counts; peer: seconds per miniupnpd run.
    # adv: seconds of each advertisement window (one pass a second).
    "full": dict(cg=2000, cg_warm=50, idle=10.0, tput=20000, tput_warm=500, tput_rounds=3, ssdp=2000,
                 mixed=100000, mixed_first=1000, wake=10.0, peer=10.0, adv=10.0),
    "quick": dict(cg=20, cg_warm=3, idle=2.0, tput=300, tput_warm=20, tput_rounds=1, ssdp=20,
                  mixed=2000, mixed_first=1000, wake=3.0, peer=2.0, adv=3.0),
}

CONCURRENCY = 16
ADV_LANS = (1, 8, 20)
ADV_MESSAGES = 4  # alive messages of WFADevice per LAN and pass
# Footprint targets: name, GNU triplet of the Debian cross toolchain (None:
# this machine's), toolchain file. Each is built in Release with the
# toolchain's segment alignment and with ZAVUPNP_MAX_PAGE_SIZE=PAGE_4K.
SIZE_TARGETS = (("x86-64", None), ("mips", "mips-linux-gnu"), ("mipsel", "mipsel-linux-gnu"),
                ("armhf", "arm-linux-gnueabihf"))
PAGE_4K = "0x1000"
FLOOR_PORT = 18080
FLOOR_RELAY_INDEX = 1  # the relay port pair of the floor server; the daemon serves LAN 0
MINIUPNPD_PORT = 18081
LISTEN_PORT = 18090
WIDE_BACKLOG = 128

DEVICE_URN = "urn:schemas-wifialliance-org:service:WFAWLANConfig"
EVENT_PATH = "/event?WFAWLANConfig"
CONTROL_PATH = "/control?WFAWLANConfig"
DEVINFO = b"DeviceInfo"

TARGETS = {
    "get": "≤ 1,600",
    "getapsettings": "≤ 15,000",
    "relay": "≤ 12,300",
    "msearch": "≤ 5,300",
    "idle": "≤ 2,000",
    "seq": "≥ 95% of floor",
    "conc": "≥ 90% of floor",
    "size": "≤ 100 KiB",
    "needed": "libc only",
    "dirty": "≤ 160 KiB",
    "growth": "no growth",
    "fds": "back to idle count",
    "wake": "1 per second",
    "adv": "per interface within 10% of each other",
}


# The figures of the last release, which the table shows the change against:
# a run's summary() (results.json) with the release's version added.
RELEASE_FILE = os.path.join(HERE, "last_release.json")


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def fmt_int(n):
    return f"{int(round(n)):,}"


def kib(n_bytes):
    return f"{n_bytes / 1024:,.1f} KiB"


# --------------------------------------------------------------------------
# Requests


def soap_request(host, action, args, urn=DEVICE_URN + ":1"):
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in args)
    body = ('<?xml version="1.0"?>\r\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            f'<s:Body><u:{action} xmlns:u="{urn}">{inner}</u:{action}></s:Body></s:Envelope>\r\n')
    sa = f"{urn}#{action}"
    head = (f"POST {CONTROL_PATH} HTTP/1.1\r\nHost: {host}\r\n"
            'Content-Type: text/xml; charset="utf-8"\r\n'
            f'SOAPAction: "{sa}"\r\nContent-Length: {len(body.encode())}\r\n\r\n')
    return (head + body).encode()


def query_request(host, var):
    body = ('<?xml version="1.0"?>\r\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            '<s:Body><u:QueryStateVariable xmlns:u="urn:schemas-upnp-org:control-1-0">'
            f'<u:varName>{var}</u:varName></u:QueryStateVariable></s:Body></s:Envelope>\r\n')
    head = (f"POST {CONTROL_PATH} HTTP/1.1\r\nHost: {host}\r\n"
            'Content-Type: text/xml; charset="utf-8"\r\n'
            'SOAPAction: "urn:schemas-upnp-org:control-1-0#QueryStateVariable"\r\n'
            f"Content-Length: {len(body.encode())}\r\n\r\n")
    return (head + body).encode()


def get_request(host, path):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()


B64 = "AQIDBAUGBwg="  # eight bytes, a WPS message as far as the relay knows
SAMPLE = base64.b64encode(b"Sample Binary").decode()

# Every action of the service with arguments that convert, and what its
# response must carry.
ACTIONS = [
    ("DelAPSettings", [("NewAPSettings", B64)], None),
    ("DelSTASettings", [("NewSTASettings", B64)], None),
    ("GetAPSettings", [("NewMessage", B64)], f"<NewAPSettings>{SAMPLE}</NewAPSettings>"),
    ("GetDeviceInfo", [], f"<NewDeviceInfo>{base64.b64encode(DEVINFO).decode()}</NewDeviceInfo>"),
    ("GetSTASettings", [("NewMessage", B64)], f"<NewSTASettings>{SAMPLE}</NewSTASettings>"),
    ("PutMessage", [("NewInMessage", B64)], f"<NewOutMessage>{B64}</NewOutMessage>"),
    ("PutWLANResponse", [("NewMessage", B64), ("NewWLANEventType", "2"),
                         ("NewWLANEventMAC", "02:00:00:00:00:02")], None),
    ("RebootAP", [("NewAPSettings", B64)], None),
    ("RebootSTA", [("NewSTASettings", B64)], None),
    ("ResetAP", [("NewMessage", B64)], None),
    ("ResetSTA", [("NewMessage", B64)], None),
    ("SetAPSettings", [("NewAPSettings", B64)], None),
    ("SetSTASettings", [], f"<NewSTASettings>{SAMPLE}</NewSTASettings>"),
    ("SetSelectedRegistrar", [("NewMessage", B64)], None),
]


# --------------------------------------------------------------------------
# Process helpers


def read_line(pipe, timeout):
    """One line from a child's stdout pipe, or None after timeout."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = pipe.fileno()
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            break
        ch = os.read(fd, 1)
        if not ch:
            break
        if ch == b"\n":
            return buf.decode(errors="replace")
        buf += ch
    return None


def smaps(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            m = re.match(r"^(\w+):\s+(\d+) kB", line)
            if m:
                out[m.group(1)] = int(m.group(2)) * 1024
    return out


def dirty_by_mapping(pid):
    """Private_Dirty bytes per mapping name (file and permissions, or
    [heap], [stack], anon), largest first."""
    totals = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = re.match(r"^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if head:
                perms, path = head.group(1), head.group(2).strip()
                if not path:
                    name = "anon"
                elif path.startswith("["):
                    name = path
                else:
                    name = f"{os.path.basename(path)} {perms}"
                continue
            m = re.match(r"^Private_Dirty:\s+(\d+) kB", line)
            if m and name:
                totals[name] = totals.get(name, 0) + int(m.group(1)) * 1024
    return sorted(((k, v) for k, v in totals.items() if v), key=lambda kv: -kv[1])


def listen_drops(pid):
    """TcpExt ListenDrops of the network namespace that pid lives in."""
    with open(f"/proc/{pid}/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table.get("ListenDrops", 0))
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def ctxt_switches(pid):
    v = n = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                v = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                n = int(line.split()[1])
    return v, n


def pin(pid, cpu):
    try:
        os.sched_setaffinity(pid, {cpu})
    except OSError:
        pass


def pin_away(pid, cpu):
    cpus = os.sched_getaffinity(0)
    rest = cpus - {cpu}
    if rest:
        try:
            os.sched_setaffinity(pid, rest)
        except OSError:
            pass


# --------------------------------------------------------------------------
# The benchmark


class Bench:
    def __init__(self, args, L):
        self.args = args
        self.L = L
        self.mode = "quick" if args.quick else "full"
        self.n = COUNTS[self.mode]
        self.tools = args.bench_build
        self.loadgen = os.path.join(self.tools, "loadgen")
        self.floor = os.path.join(self.tools, "floor_server")
        self.zavupnp = L.find_binary("zavupnp")
        self.standin = L.find_binary("wps-standin")
        self.out = args.results
        self.reqdir = os.path.join(self.out, "requests")
        cpus = sorted(os.sched_getaffinity(0))
        self.server_cpu = cpus[1] if len(cpus) > 1 else cpus[0]
        self.results = {}
        self.notes = []
        self.lab = None
        self.daemon = None

    # -- lab plumbing

    def write_requests(self, ip, port):
        os.makedirs(self.reqdir, exist_ok=True)
        host = f"{ip}:{port}"
        reqs = {
            "get_device": get_request(host, "/WFADevice.xml"),
            "get_scpd": get_request(host, "/x_wfawlanconfig.xml"),
            "query": query_request(host, "APStatus"),
        }
        for action, args, _ in ACTIONS:
            reqs[f"action_{action}"] = soap_request(host, action, args)
        self.req = {}
        for name, data in reqs.items():
            path = os.path.join(self.reqdir, f"{name}.http")
            with open(path, "wb") as f:
                f.write(data)
            self.req[name] = path

    def step_args(self, name):
        """loadgen step options for one request of the daemon."""
        if name == "get_device":
            return ["--http", self.req[name], "--name", "GET /WFADevice.xml",
                    "--expect-body", "<deviceType>urn:schemas-wifialliance-org:device:WFADevice:1"]
        if name == "get_scpd":
            return ["--http", self.req[name], "--name", "GET /x_wfawlanconfig.xml",
                    "--expect-body", "</scpd>"]
        if name == "query":
            return ["--http", self.req[name], "--name", "QueryStateVariable APStatus",
                    "--expect-body", "<return>1</return>"]
        if name == "gena":
            return ["--gena", EVENT_PATH]
        if name == "msearch":
            return ["--msearch", "ssdp:all", "--responses", "4"]
        action = name[len("action_"):]
        body = next(b for a, _, b in ACTIONS if a == action)
        out = ["--http", self.req[name], "--name", f"POST {action}",
               "--expect-body", f"<u:{action}Response"]
        if body:
            out += ["--expect-body", body]
        return out

    def run_load(self, steps, count, concurrency=1, target=None, time_limit=120.0, io_timeout=5.0,
                 max_bad=1, drop_after=0, ssdp_to=None):
        """Run the load client in the client namespace; its JSON result."""
        target = target or f"{self.ip}:{self.port}"
        argv = [self.loadgen, "--target", target, "--listen", f"{self.client_ip}:{LISTEN_PORT}",
                "--ssdp-from", self.client_ip, *(["--ssdp-to", ssdp_to] if ssdp_to else []),
                "--count", str(count), "--concurrency", str(concurrency),
                "--time-limit", str(time_limit), "--io-timeout", str(io_timeout),
                "--max-bad", str(max_bad), "--drop-after", str(drop_after),
                "--avoid-cpu", str(self.server_cpu)]
        for s in steps:
            argv += s
        res = self.lab.client_run(argv, timeout=time_limit + io_timeout * 3 + 30)
        if res.returncode != 0:
            raise RuntimeError(f"loadgen failed ({res.returncode}): {res.stderr.strip()}")
        return json.loads(res.stdout)

    @staticmethod
    def failure(r):
        """None when every request got its expected answer, else the row text."""
        for s in r["steps"]:
            if s["bad"]:
                return f"n/a: {s['first_bad'] or 'failed'}"
        if r["ok"] == 0:
            return "n/a: no request completed"
        return None

    def start_standin(self):
        out = os.path.join(self.lab.dir, "wps-standin.out")
        f = open(out, "wb")
        # Index 1 answers the floor server's relay (FLOOR_RELAY_INDEX).
        p = self.lab.popen_in_router(
            [self.standin, "serve", "-i", f"0,{FLOOR_RELAY_INDEX}", "--answer", "2=echo",
             "--answer", f"3=hex:{DEVINFO.hex()}", "--timeout", "3600"],
            stdout=f, stderr=subprocess.STDOUT)
        f.close()
        self.L.wait_until(lambda: "ready" in open(out, errors="replace").read(), 10,
                          message="wps-standin ready")
        pin_away(p.pid, self.server_cpu)
        # It lives in the router namespace for the whole run: its /proc entry
        # shows that namespace's TCP counters.
        self.standin_pid = p.pid
        return p

    def attach(self, timeout):
        res = self.lab.run_in_router([self.standin, "attach"])
        if res.returncode != 0:
            raise RuntimeError(f"wps-standin attach failed: {res.stderr.strip()}")
        # The device is served once the description answers.
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            r = self.run_load([self.step_args("get_device")], 1, io_timeout=timeout)
            last = self.failure(r)
            if last is None:
                return True
            time.sleep(0.2)
        self.notes.append(f"The device did not answer GET /WFADevice.xml after attach ({last}).")
        return False

    def start_daemon(self, callgrind=False, env=None, keep_dumps=False):
        if callgrind:
            cg_out = os.path.join(self.out, "callgrind")
            os.makedirs(cg_out, exist_ok=True)
            for f in os.listdir(cg_out) if not keep_dumps else ():
                os.unlink(os.path.join(cg_out, f))
            self.cg_dir = cg_out
            d = self.lab.start_daemon(
                ["--tool=callgrind", f"--callgrind-out-file={cg_out}/callgrind.out.%p", self.zavupnp],
                binary=shutil.which("valgrind"), timeout=120, env=env)
        else:
            d = self.lab.start_daemon()
            pin(d.pid, self.server_cpu)
        self.daemon = d
        return d

    def listen_backlog(self):
        for s in self.lab.tcp_listeners():
            if s.local_ip == self.ip and s.local_port == self.port:
                return s.backlog
        return WIDE_BACKLOG  # not seen: no second floor, no note

    # -- static footprint

    def footprint_static(self):
        # A binary the linker has just written sits in dirty page-cache pages
        # until writeback; mapped by the daemon alone they would count as its
        # Private_Dirty. Write it out first, as a router's flash image is.
        fd = os.open(self.zavupnp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        tmp = tempfile.mkdtemp(prefix="zavbench-")
        try:
            copy = os.path.join(tmp, "zavupnp")
            shutil.copy(self.zavupnp, copy)
            subprocess.run(["strip", copy], check=True)
            size = os.path.getsize(copy)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        dyn = subprocess.run(["readelf", "-d", self.zavupnp], capture_output=True, text=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn)
        prog = subprocess.run(["readelf", "-l", self.zavupnp], capture_output=True, text=True).stdout
        m = re.search(r"Requesting program interpreter: ([^\]]+)\]", prog)
        self.results["size"] = size
        self.results["needed"] = needed
        self.results["interp"] = m.group(1) if m else None

    # -- stripped size per target

    def target_size(self, name, triplet, page):
        """Stripped Release size of the daemon for one target and alignment:
        dict(file, text, data, bss, needed) or dict(error)."""
        prefix = f"{triplet}-" if triplet else ""
        if triplet and not shutil.which(f"{triplet}-g++"):
            return dict(error=f"n/a: g++-{triplet} not installed (scripts/cross-test.sh installs it)")
        if not triplet and not page:
            binary = self.zavupnp  # the Release build the bench measures
        else:
            # The target's preset (what ships), in a tree of the bench's own.
            build = os.path.join(self.tools, "sizes", name + ("-4k" if page else ""))
            argv = ["cmake", "-S", ROOT, "--preset", name if triplet else "release", "-B", build, "-DZAVUPNP_TESTS=OFF",
                    "-DZAVUPNP_STANDINS=OFF", f"-DZAVUPNP_MAX_PAGE_SIZE={page or ''}"]
            for cmd in (argv, ["cmake", "--build", build, "--target", "zavupnp", "-j", str(os.cpu_count() or 2)]):
                res = subprocess.run(cmd, capture_output=True, text=True)
                if res.returncode != 0:
                    return dict(error=f"n/a: build failed: {(res.stderr or res.stdout).strip()[-200:]}")
            binary = os.path.join(build, "zavupnp")
        tmp = tempfile.mkdtemp(prefix="zavbench-")
        try:
            copy = os.path.join(tmp, "zavupnp")
            subprocess.run([f"{prefix}strip", "-o", copy, binary], check=True)
            size = os.path.getsize(copy)
            berkeley = subprocess.run([f"{prefix}size", copy], capture_output=True, text=True,
                                      check=True).stdout.splitlines()[1].split()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        dyn = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
        loads = subprocess.run(["readelf", "-lW", binary], capture_output=True, text=True).stdout
        align = {int(m, 16) for m in re.findall(r"^\s*LOAD\s.*\s(0x[0-9a-f]+)$", loads, re.M)}
        return dict(file=size, text=int(berkeley[0]), data=int(berkeley[1]), bss=int(berkeley[2]),
                    needed=re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn),
                    align=max(align) if align else None)

    # Cross builds take minutes: only the full run makes them.
    def footprint_targets(self):
        rows = []
        for name, triplet in SIZE_TARGETS:
            for page in (None, PAGE_4K):
                if self.mode == "quick" and (triplet or page):
                    continue
                log(f"size: {name}{', ' + page + ' alignment' if page else ''}")
                rows.append((name, page, self.target_size(name, triplet, page)))
        self.results["sizes"] = rows

    # -- native daemon: idle, throughput, SSDP, mixed

    def phase_native(self):
        d = self.start_daemon()
        self.attach(10)
        pid = d.pid
        self.backlog = self.listen_backlog()
        time.sleep(1.0)
        self.results["idle_mem"] = smaps(pid)
        self.results["idle_fds"] = fd_count(pid)

        # Wake-ups: context switches over an idle window.
        w = self.n["wake"]
        c0 = ctxt_switches(pid)
        t0 = time.monotonic()
        time.sleep(w)
        c1 = ctxt_switches(pid)
        t1 = time.monotonic()
        self.results["wake"] = ((c1[0] - c0[0]) + (c1[1] - c0[1]), t1 - t0)
        self.results["syscalls"] = self.strace_window(pid, lambda: time.sleep(w))
        # System calls per request, counted over a short series of each.
        for key, step in (("get", "get_device"), ("getapsettings", "action_GetAPSettings")):
            n = min(200, self.n["tput"])
            self.results[f"syscalls_{key}"] = self.strace_window(
                pid, lambda st=step: self.run_load([self.step_args(st)], n, io_timeout=10))

        self.phase_throughput()
        self.phase_miniupnpd()
        self.phase_ssdp()
        self.phase_mixed(pid)
        d.stop()
        self.daemon = None

    def strace_window(self, pid, action):
        """System calls of the daemon while action() runs (strace -c):
        (calls, seconds, [(name, calls)...]), or None without strace."""
        strace = shutil.which("strace")
        if not strace:
            return None
        out = os.path.join(self.lab.dir, "strace.out")
        if os.path.exists(out):
            os.unlink(out)
        p = subprocess.Popen([strace, "-q", "-c", "-p", str(pid), "-o", out],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached by then
        t0 = time.monotonic()
        result = action()
        secs = time.monotonic() - t0
        self.stop_helper(p, signal.SIGINT)
        try:
            text = open(out).read()
        except OSError:
            return None
        calls = None
        names = []
        for line in text.splitlines():
            tok = line.split()
            if tok and tok[-1] == "total" and len(tok) >= 4:
                calls = int(tok[3])
            elif len(tok) >= 5 and re.match(r"^\d+\.\d+$", tok[0]):
                names.append((tok[-1], int(tok[3])))
        return (calls, secs, names, result) if calls is not None else None

    def floor_run(self, size, port=FLOOR_PORT, backlog=None):
        p = self.lab.popen_in_router(
            [self.floor, "--listen", f"{self.ip}:{port}", "--size", str(size),
             "--backlog", str(backlog or self.backlog), "--time-limit", "900"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = read_line(p.stdout, 10)
        if line != "ready":
            raise RuntimeError(f"floor server did not start: {line!r}")
        pin(p.pid, self.server_cpu)
        return p

    def stop_helper(self, p, sig=signal.SIGTERM):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(10)

    def throughput_pair(self, key, step, floor_size):
        """Sequential and concurrent runs of one request: the daemon, the floor
        with the daemon's backlog and, when that backlog is below the number
        of clients, a floor with a backlog that holds them all. The servers
        take turns, round after round, so a drift of the machine's load
        falls on all of them; each keeps its median round."""
        n, warm, rounds = self.n["tput"], self.n["tput_warm"], self.n["tput_rounds"]
        floor_step = ["--http", self.req[step], "--name", "floor", "--expect", "HTTP/1.1 200 "]
        wide = self.backlog < CONCURRENCY
        fp = self.floor_run(floor_size)
        fw = self.floor_run(floor_size, FLOOR_PORT + 1, WIDE_BACKLOG) if wide else None
        servers = [("zavupnp", self.step_args(step), None),
                   ("floor", floor_step, f"{self.ip}:{FLOOR_PORT}")]
        if wide:
            servers.append(("wide", floor_step, f"{self.ip}:{FLOOR_PORT + 1}"))
        rows = {}
        try:
            for conc in (1, CONCURRENCY):
                runs = {name: [] for name, _, _ in servers}
                for name, st, target in servers:
                    self.run_load([st], warm, conc, target=target, max_bad=0)
                failed = set()
                for _ in range(rounds):
                    for name, st, target in servers:
                        if (name == "wide" and conc == 1) or name in failed:
                            continue
                        before = listen_drops(self.standin_pid)
                        # Room for three SYN retries (at 1, 3 and 7 s) before a connect counts as failed.
                        r = self.run_load([st], n, conc, target=target, time_limit=120, io_timeout=10)
                        r["listen_drops"] = listen_drops(self.standin_pid) - before
                        runs[name].append(r)
                        if self.failure(r):
                            failed.add(name)  # one wrong answer makes the row n/a
                rows[conc] = {name: median_run(rs) for name, rs in runs.items() if rs}
        finally:
            self.stop_helper(fp)
            if fw:
                self.stop_helper(fw)
        self.results[f"tput_{key}"] = rows

    def phase_throughput(self):
        for key, step in (("get", "get_device"), ("getapsettings", "action_GetAPSettings")):
            probe = self.run_load([self.step_args(step)], 1)
            # Without a good answer there is no size to copy: a nominal one.
            size = probe["steps"][0]["reply_bytes"] or 1024
            self.results[f"size_{key}"] = size
            log(f"throughput: {key} (reply {size} bytes)")
            self.throughput_pair(key, step, size)

    def phase_ssdp(self):
        log("M-SEARCH series")
        self.run_load([self.step_args("msearch")], min(10, self.n["ssdp"]), io_timeout=1.0, max_bad=1)
        self.results["ssdp"] = self.run_load([self.step_args("msearch")], self.n["ssdp"], io_timeout=1.0,
                                             time_limit=120, max_bad=3)

    def mixed_steps(self):
        names = ["get_device", "get_scpd"] + [f"action_{a}" for a, _, _ in ACTIONS] + \
                ["query", "gena", "msearch"]
        return [self.step_args(n) for n in names]

    def phase_mixed(self, pid):
        total, first = self.n["mixed"], self.n["mixed_first"]
        log(f"mixed requests: {total}")
        steps = self.mixed_steps()
        kw = dict(io_timeout=2.0, max_bad=0, drop_after=3, time_limit=900)
        r1 = self.run_load(steps, first, **kw)
        time.sleep(0.5)
        mem1, fds1 = smaps(pid), fd_count(pid)
        r2 = self.run_load(steps, total - first, **kw)
        time.sleep(1.5)
        mem2, fds2 = smaps(pid), fd_count(pid)
        self.results["mixed"] = dict(r1=r1, r2=r2, mem1=mem1, mem2=mem2, fds1=fds1, fds2=fds2,
                                     dirty=dirty_by_mapping(pid))

    # -- miniupnpd, where installed

    def phase_miniupnpd(self):
        prog = shutil.which("miniupnpd") or ("/usr/sbin/miniupnpd" if os.path.exists("/usr/sbin/miniupnpd")
                                             else None)
        if not prog:
            self.results["miniupnpd"] = "miniupnpd: not installed"
            return
        try:
            self.results["miniupnpd"] = self.run_miniupnpd(prog)
        except Exception as e:  # a peer that fails is a row, not a broken run
            self.results["miniupnpd"] = f"miniupnpd: n/a: {e}"

    def run_miniupnpd(self, prog):
        lab = self.lab
        # An external interface of its own inside the router namespace; it
        # leads nowhere
        # (a veth pair with both ends in the router: this kernel has no dummy links).
        lab.ip(lab.router_ns, "link", "add", "zbwan0", "type", "veth", "peer", "name", "zbwan1")
        lab.ip(lab.router_ns, "link", "set", "zbwan1", "up")
        lab.ip(lab.router_ns, "addr", "add", "192.0.2.1/24", "dev", "zbwan0")
        lab.ip(lab.router_ns, "link", "set", "zbwan0", "up")
        conf = os.path.join(lab.dir, "zavbench-miniupnpd.conf")
        lan = lab.lan(0)
        with open(conf, "w") as f:
            f.write(f"ext_ifname=zbwan0\nlistening_ip={lan.name}\nhttp_port={MINIUPNPD_PORT}\n"
                    "enable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
                    "system_uptime=yes\nnotify_interval=900\nclean_ruleset_interval=0\n"
                    "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                    "allow 1024-65535 192.168.10.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n")
        log_path = os.path.join(lab.dir, "miniupnpd.log")
        logf = open(log_path, "wb")
        p = lab.popen_in_router([prog, "-f", conf, "-d"], stdout=logf, stderr=subprocess.STDOUT)
        logf.close()
        try:
            host = f"{self.ip}:{MINIUPNPD_PORT}"
            get_path = os.path.join(self.reqdir, "mini_get.http")
            with open(get_path, "wb") as f:
                f.write(get_request(host, "/rootDesc.xml"))
            get_step = ["--http", get_path, "--name", "miniupnpd GET /rootDesc.xml"]
            deadline = time.monotonic() + 10
            probe = None
            while time.monotonic() < deadline:
                if p.poll() is not None:
                    raise RuntimeError(f"exited with {p.returncode}: "
                                       f"{open(log_path, errors='replace').read()[-300:]!r}")
                probe = self.run_load([get_step], 1, target=host, io_timeout=2)
                if self.failure(probe) is None:
                    break
                time.sleep(0.2)
            else:
                raise RuntimeError(f"root description not served ({self.failure(probe)})")
            pin(p.pid, self.server_cpu)
            desc = self.lab_get(host, "/rootDesc.xml")
            m = re.search(r"<serviceType>urn:schemas-upnp-org:service:WANIPConnection:(\d)</serviceType>"
                          r".*?<controlURL>([^<]+)</controlURL>", desc, re.S)
            if not m:
                raise RuntimeError("no WANIPConnection control URL in its description")
            urn = f"urn:schemas-upnp-org:service:WANIPConnection:{m.group(1)}"
            data = soap_request(host, "GetConnectionTypeInfo", [], urn=urn).replace(
                CONTROL_PATH.encode(), m.group(2).encode(), 1)
            soap_path = os.path.join(self.reqdir, "mini_soap.http")
            with open(soap_path, "wb") as f:
                f.write(data)
            soap_step = ["--http", soap_path, "--name", "miniupnpd GetConnectionTypeInfo",
                         "--expect-body", "GetConnectionTypeInfoResponse"]
            out = {}
            n, warm = self.n["tput"], self.n["tput_warm"]
            for key, st in (("get", get_step), ("getapsettings", soap_step)):
                out[key] = {}
                for conc in (1, CONCURRENCY):
                    self.run_load([st], min(warm, 50), conc, target=host, max_bad=0, time_limit=self.n["peer"])
                    before = listen_drops(self.standin_pid)
                    out[key][conc] = self.run_load([st], n, conc, target=host, max_bad=0,
                                                   time_limit=self.n["peer"], io_timeout=10)
                    out[key][conc]["listen_drops"] = listen_drops(self.standin_pid) - before
            self.notes.append("miniupnpd runs in the router namespace with a configuration of the bench's "
                              "own (lab interface only) in the foreground with -d, its debug mode, which "
                              "logs every request; its runs are bound by time "
                              f"({self.n['peer']:g} s each).")
            return out
        finally:
            self.stop_helper(p)
            lab.ip(lab.router_ns, "link", "del", "zbwan0", check=False)

    def lab_get(self, host, path):
        ip, port = host.split(":")
        raw = self.L.http_request(self.lab, ip, int(port), get_request(host, path))
        return raw.decode("utf-8", "replace")

    # -- callgrind: instructions per request

    def cg_files(self):
        return {f for f in os.listdir(self.cg_dir) if re.match(r"callgrind\.out\.\d+\.\d+$", f)}

    def cg_control(self, flag, pid=None):
        t0 = time.monotonic()
        before = self.cg_files()
        pid = pid or self.daemon.pid
        res = subprocess.run(["callgrind_control", flag, str(pid)], capture_output=True,
                             text=True, timeout=60)
        t1 = time.monotonic()
        if res.returncode != 0 or "OK" not in res.stdout:
            raise RuntimeError(f"callgrind_control {flag}: {res.stdout.strip()} {res.stderr.strip()}")
        new = None
        if flag == "-d":
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                fresh = self.cg_files() - before
                if fresh:
                    new = os.path.join(self.cg_dir, sorted(fresh, key=lambda s: int(s.rsplit(".", 1)[1]))[-1])
                    break
                time.sleep(0.05)
            if not new:
                raise RuntimeError("callgrind dump file did not appear")
        return (t0 + t1) / 2, new

    @staticmethod
    def cg_total(path):
        with open(path) as f:
            for line in f:
                if line.startswith("summary:"):
                    return int(line.split()[1])
        raise RuntimeError(f"no summary in {path}")

    def cg_window(self, action, pid=None):
        """Zero the counters, run action(), dump: (instructions, seconds, dump, action's result)."""
        tz, _ = self.cg_control("-z", pid)
        result = action()
        td, dump = self.cg_control("-d", pid)
        return self.cg_total(dump), td - tz, dump, result

    # Instructions per request. The daemon runs under callgrind for the whole
    # phase; callgrind_control zeroes its counters (-z) and dumps them (-d)
    # around each window, so every dump holds the user-space instructions of
    # the daemon alone in that window. A first window sends nothing: its
    # count over its wall time is the idle rate (the one-second select
    # timeouts and timer passes). A request window holds N requests sent one
    # after another (after a few warm-up requests outside the window, so
    # one-time costs stay out); the idle rate times the window's wall time
    # is subtracted and the rest divided by the N requests that got their
    # expected answer. The window's time runs from the middle of the zero
    # command to the middle of the dump command; the idle share is tiny
    # beside the requests either way.
    def cg_per_request(self, key, step, idle_rate, pid=None, **load):
        """Instructions per request of one load step under callgrind, the
        idle cost of the same time taken off: its row of the table. step is
        a request name or a step's options; load goes to run_load (the
        floor's target)."""
        n, warm = self.n["cg"], self.n["cg_warm"]
        st = self.step_args(step) if isinstance(step, str) else step
        why = self.failure(self.run_load([st], 1, io_timeout=10, **load))
        if why:
            return dict(error=why)
        self.run_load([st], warm, io_timeout=10, max_bad=0, **load)
        ir, secs, dump, r = self.cg_window(lambda: self.run_load([st], n, io_timeout=10, time_limit=600, **load),
                                           pid)
        why = self.failure(r)
        if not why and step == "gena" and r["notifies"] < r["ok"]:
            why = f"n/a: got {r['notifies']} of {r['ok']} initial events"
        if why:
            return dict(error=why)
        per = (ir - idle_rate * secs) / r["ok"]
        log(f"callgrind {key}: {per:.0f} instructions per request ({r['ok']} in {secs:.2f} s)")
        return dict(value=per, ir=ir, secs=secs, n=r["ok"], dump=dump, reply_bytes=r["steps"][0]["reply_bytes"])

    def phase_callgrind(self):
        if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
            self.results["cg"] = "n/a: valgrind not installed"
            return
        self.start_daemon(callgrind=True)
        self.attach(60)
        time.sleep(1.0)
        ir, secs, dump, _ = self.cg_window(lambda: time.sleep(self.n["idle"]))
        idle_rate = ir / secs
        rows = {"idle": dict(value=idle_rate, ir=ir, secs=secs, dump=dump)}
        log(f"callgrind idle: {ir} instructions in {secs:.2f} s")
        for key, step in (("get", "get_device"), ("scpd", "get_scpd"),
                          ("getapsettings", "action_GetAPSettings"),
                          ("getdeviceinfo", "action_GetDeviceInfo"), ("putmessage", "action_PutMessage"),
                          ("query", "query"), ("gena", "gena"), ("msearch", "msearch")):
            rows[key] = self.cg_per_request(key, step, idle_rate)
        self.phase_floor_cg(rows)
        self.daemon.stop(timeout=30)
        # The same GET with the trace on: what a line per request costs. Its
        # lines go to the daemon's standard error file in the lab.
        self.start_daemon(callgrind=True, env={"ZAVUPNP_TRACE": "stderr"}, keep_dumps=True)
        self.attach(60)
        rows["get_trace"] = self.cg_per_request("get_trace", "get_device", idle_rate)
        self.results["cg"] = rows
        self.daemon.stop(timeout=30)
        self.daemon = None
        self.write_profiles(rows)

    # The floor server under callgrind, serving the daemon's reply sizes:
    # what the kernel interface alone costs in user space for a GET, a
    # relayed action (one datagram to the WPS process and its answer) and an
    # M-SEARCH ssdp:all (one datagram in, four out). Its idle cost (a
    # one-second receive time-out) is taken off the same way.
    def phase_floor_cg(self, rows):
        floors = {}
        for key, size_of, extra, step in (
                ("get", lambda r: r["reply_bytes"], [], "get_device"),
                ("putmessage", lambda r: r["reply_bytes"], ["--relay", str(FLOOR_RELAY_INDEX)], "action_PutMessage"),
                ("msearch", lambda r: r["reply_bytes"] // 4, ["--udp", "4"], "msearch")):
            if "error" in rows.get(key, {"error": ""}):
                floors[key] = dict(error="n/a: the daemon's row failed")
                continue
            argv = [shutil.which("valgrind"), "--tool=callgrind",
                    f"--callgrind-out-file={self.cg_dir}/callgrind.out.%p", self.floor,
                    "--listen", f"{self.ip}:{FLOOR_PORT}", "--size", str(size_of(rows[key])),
                    "--backlog", str(self.backlog), "--time-limit", "900", *extra]
            p = self.lab.popen_in_router(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                line = read_line(p.stdout, 60)
                if line != "ready":
                    floors[key] = dict(error=f"n/a: floor server did not start: {line!r}")
                    continue
                ir, secs, _, _ = self.cg_window(lambda: time.sleep(min(3.0, self.n["idle"])), p.pid)
                if step == "msearch":
                    st, load = self.step_args(step), dict(ssdp_to=f"{self.ip}:{FLOOR_PORT}")
                else:
                    st = ["--http", self.req[step], "--name", "floor", "--expect", "HTTP/1.1 200 "]
                    load = dict(target=f"{self.ip}:{FLOOR_PORT}")
                floors[key] = self.cg_per_request(f"floor {key}", st, ir / secs, p.pid, **load)
            finally:
                self.stop_helper(p)
        self.results["cg_floor"] = floors

    def write_profiles(self, rows):
        """Top functions of the GET, GetAPSettings, PutMessage and M-SEARCH windows, self and inclusive."""
        annotate = shutil.which("callgrind_annotate")
        if not annotate:
            return
        text = []
        for key, title in (("get", "GET /WFADevice.xml"), ("getapsettings", "POST GetAPSettings"),
                           ("putmessage", "POST PutMessage"), ("msearch", "M-SEARCH ssdp:all")):
            row = rows.get(key, {})
            if "dump" not in row:
                continue
            text.append(f"## {title}: {row['n']:,} requests, {row['ir']:,} instructions in the window "
                        f"({row['value']:,.0f} per request after the idle share)")
            for inclusive in ("no", "yes"):
                res = subprocess.run([annotate, f"--inclusive={inclusive}", "--threshold=100", row["dump"]],
                                     capture_output=True, text=True)
                entries = []
                for ln in res.stdout.splitlines():
                    m = re.match(r"^\s*([\d,]+) \(\s*([\d.]+)%\)\s+(.*)$", ln)
                    if not m or "PROGRAM TOTALS" in ln:
                        continue
                    # The frames that were on the stack when the counters were
                    # zeroed carry the whole window; they say nothing.
                    if inclusive == "no" and float(m.group(2)) >= 99.99:
                        continue
                    where = m.group(3)
                    obj = re.search(r" \[([^\]]*)\]$", where)
                    where = where[:obj.start()] if obj else where
                    where = where.split(":", 1)[1] if ":" in where.split("(", 1)[0] else where
                    # main holds the dispatch loop once the link has inlined it:
                    # its own cost is shown, its whole window is not.
                    if where == "(below main)" or where.startswith(("__libc_start", "0x")):
                        continue
                    if where == "main" and inclusive == "yes":
                        continue
                    if obj and not obj.group(1).endswith("/zavupnp"):
                        where += f" ({os.path.basename(obj.group(1)).split('.so')[0]})"
                    entries.append(f"{int(m.group(1).replace(',', '')) / row['n']:10,.0f} {m.group(2):>6}%  {where}")
                label = "self" if inclusive == "no" else "inclusive"
                text.append(f"\n{label} cost per request (instructions, share of the window):")
                text.extend(entries[:self.args.profile_lines])
            text.append("")
        path = os.path.join(self.out, "profile.txt")
        with open(path, "w") as f:
            f.write("\n".join(text) + "\n")
        self.profile_path = path

    # -- callgrind: the advertisement pass at 1, 8 and 20 LANs

    @staticmethod
    def cg_calls(path, function):
        """Calls of `function` (its name up to the parameter list) in a dump."""
        names, current, calls = {}, None, 0
        with open(path) as f:
            for line in f:
                m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
                if m:
                    if m.group(3):
                        names[m.group(2)] = m.group(3)
                    name = names.get(m.group(2), "")
                    current = m.group(1) == "cfn" and name.split("(", 1)[0] == function
                    continue
                if current and line.startswith("calls="):
                    calls += int(line[6:].split()[0])
                    current = False
        return calls

    # Instructions per advertisement pass. A lab of its own with N LANs, the
    # device attached on each, and "upnp_ad_time" 2, so that every one-second
    # timer pass advertises; the daemon runs under callgrind. A window of a
    # few seconds holds a few passes: its instructions divided by the number
    # of passes (the calls of sendto, the C library's, so that no inlining of
    # the daemon's own functions hides one: ADV_MESSAGES per interface and
    # pass, divided by N; an edge of the window may cut a pass). The window
    # includes everything the pass causes: the 4 messages per interface,
    # reading back the daemon's own multicast copies, and the timer and select
    # work of the turns in between.
    def phase_adv(self):
        if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
            self.results["adv"] = "n/a: valgrind not installed"
            return
        rows = {}
        for lans in ADV_LANS:
            with self.L.Lab(lans=lans, nvram={"upnp_ad_time": "2"}) as lab:
                # The kernel's join limit is per socket and per namespace.
                lab.router_sysctl("net.ipv4.igmp_max_memberships", lans + 20)
                self.lab = lab
                self.start_daemon(callgrind=True)
                res = lab.run_in_router([self.standin, "attach", "-i", ",".join(map(str, range(lans)))])
                if res.returncode != 0:
                    raise RuntimeError(f"wps-standin attach failed: {res.stderr.strip()}")
                for i in range(lans):
                    host = f"{lab.router_ip(i)}:{self.L.DEFAULT_HTTP_PORT}"
                    self.L.wait_until(lambda h=host: " 200 OK" in self.lab_get(h, "/WFADevice.xml")[:20],
                                      60, message=f"LAN {i} attached")
                time.sleep(2.0)  # the attach passes are over
                ir, secs, dump, _ = self.cg_window(lambda: time.sleep(self.n["adv"]))
                calls = self.cg_calls(dump, "sendto")
                passes = calls / ADV_MESSAGES / lans
                if not calls:
                    rows[lans] = dict(error="n/a: no advertisement in the window")
                else:
                    rows[lans] = dict(per_pass=ir / passes, per_lan=ir / passes / lans, passes=passes,
                                      ir=ir, secs=secs)
                    log(f"callgrind advertisement pass, {lans} LANs: {ir / passes:.0f} instructions "
                        f"({passes:.2f} passes in {secs:.1f} s)")
                self.daemon.stop(timeout=30)
                self.daemon = None
                self.lab = None
        self.results["adv"] = rows

    # -- the whole run

    def run(self):
        L = self.L
        self.footprint_static()
        self.footprint_targets()
        with L.Lab() as lab:
            self.lab = lab
            self.ip, self.port = lab.router_ip(0), L.DEFAULT_HTTP_PORT
            self.client_ip = lab.client_ip(0)
            self.write_requests(self.ip, self.port)
            self.start_standin()
            log("native daemon")
            self.phase_native()
            log("daemon under callgrind")
            self.phase_callgrind()
        self.lab = None
        log("advertisement pass under callgrind")
        self.phase_adv()


# --------------------------------------------------------------------------
# The table


def ratio(d, f):
    if not f or not f.get("rps"):
        return "n/a"
    return f"{100.0 * d['rps'] / f['rps']:.0f}%"


def median_run(runs):
    """The run with the median requests per second (the lower middle one)."""
    bad = [r for r in runs if Bench.failure(r)]
    if bad:
        return bad[0]
    return sorted(runs, key=lambda r: r["rps"])[(len(runs) - 1) // 2]


def tput_cells(r, partial=False):
    """Requests/s, p50, p99 and SYN-drop cells. partial: a peer's failures
    are counted beside its figures instead of replacing them."""
    why = Bench.failure(r)
    if why and not (partial and r["ok"]):
        return [why, "", "", ""]
    note = ""
    if r.get("timed_out"):
        note = f" ({r['ok'] + r['bad']:,} requests in {r['elapsed_s']:.0f} s)"
    if why:
        note += f"; {r['bad']:,} failed, first: {why[5:]}"
    return [fmt_int(r["rps"]) + note, f"{r['p50_us']:,.0f}", f"{r['p99_us']:,.0f}",
            fmt_int(r.get("listen_drops", 0))]


def summary(b, started):
    """The run's figures, keyed as the table names them: the form of
    RELEASE_FILE. A row that failed is left out."""
    R = b.results
    rev = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                         text=True).stdout.strip() or "unknown"
    out = dict(source=rev, date=started.strftime("%Y-%m-%d"), mode=b.mode)
    for name in ("cg", "cg_floor"):
        rows = R.get(name)
        if isinstance(rows, dict):
            out[name] = {k: round(v["value"]) for k, v in rows.items() if "value" in v}
    adv = R.get("adv")
    if isinstance(adv, dict):
        out["adv"] = {str(k): round(v["per_pass"]) for k, v in adv.items() if "per_pass" in v}
    tput = {}
    for key in ("get", "getapsettings"):
        for conc, row in R.get(f"tput_{key}", {}).items():
            d, f = row["zavupnp"], row["floor"]
            if not Bench.failure(d) and f.get("rps"):
                tput[f"{key} {conc}"] = dict(rps=round(d["rps"]), ratio=round(100.0 * d["rps"] / f["rps"]))
    out["tput"] = tput
    ss = R.get("ssdp")
    if ss and not Bench.failure(ss):
        out["ssdp"] = dict(p50_us=round(ss["p50_us"]), rps=round(ss["rps"]))
    fp = dict(size=R["size"])
    if R.get("mixed"):
        fp["dirty_end"] = R["mixed"]["mem2"]["Private_Dirty"]
    if R.get("idle_mem"):
        fp["dirty_idle"] = R["idle_mem"]["Private_Dirty"]
    out["footprint"] = fp
    out["sizes"] = {f"{name} {page or 'default'}": dict(file=row["file"], text=row["text"], data=row["data"],
                                                         bss=row["bss"])
                    for name, page, row in R.get("sizes", []) if "file" in row}
    return out


def load_release():
    try:
        with open(RELEASE_FILE) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def change(now, then):
    """The change from the release's figure, in per cent; blank without one."""
    if now is None or not then:
        return ""
    pct = 100.0 * (now - then) / then
    return f"{pct:+.1f}%"


def render(b, command, started, elapsed):
    R = b.results
    n = b.n
    out = []
    rel = load_release()
    version = rel.get("version", "last release")
    cpu_model = ""
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.+)$", f.read(), re.M)
            cpu_model = m.group(1).strip() if m else ""
    except OSError:
        pass
    rev = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                         text=True).stdout.strip() or "unknown"
    out.append("## zavupnp benchmark")
    out.append("")
    out.append(f"- Date: {started.strftime('%Y-%m-%d %H:%M UTC')}; run took {elapsed:.0f} s")
    out.append(f"- Machine: {os.cpu_count()} cores{', ' + cpu_model if cpu_model else ''}; "
               f"servers pinned to CPU {b.server_cpu}, load client on the others")
    binary = os.path.relpath(b.zavupnp, ROOT)
    binary = b.zavupnp if binary.startswith("..") else binary
    out.append(f"- Command: `{command}` ({b.mode} counts); binary `{binary}` (Release), source {rev}")
    out.append("")

    out.append("### CPU per request (user-space instructions of the daemon, callgrind)")
    out.append("")
    out.append(f"{n['cg']:,} requests per row after {n['cg_warm']} warm-up requests; the cost of the "
               f"same time idling ({n['idle']:g} s idle window) is subtracted.")
    out.append("")
    out.append("The floor is the bench's floor server under callgrind, answering with the daemon's reply "
               "sizes: accept, receive, send, close for a GET; the same with one datagram to the WPS "
               "process and its answer for a relayed action; one datagram in and four out for a search.")
    out.append("")
    out.append(f"| Request | Instructions per request | Floor | {version} | Change since {version} | Target |")
    out.append("|---|---:|---:|---:|---:|---|")
    cg = R.get("cg")
    floor = R.get("cg_floor") or {}
    cg_rows = [("get", "GET /WFADevice.xml", "get"),
               ("get_trace", "GET /WFADevice.xml, ZAVUPNP_TRACE=stderr", None),
               ("scpd", "GET /x_wfawlanconfig.xml", None),
               ("getapsettings", "POST GetAPSettings", "getapsettings"),
               ("putmessage", "POST PutMessage (relayed, a message each way)", "relay"),
               ("getdeviceinfo", "POST GetDeviceInfo (relayed, an answer only)", None),
               ("query", "POST QueryStateVariable (APStatus)", None),
               ("gena", "SUBSCRIBE + UNSUBSCRIBE (initial event to a listener)", None),
               ("msearch", "M-SEARCH ssdp:all (4 responses)", "msearch"),
               ("idle", "One idle second", "idle")]
    for key, title, tkey in cg_rows:
        then = rel.get("cg", {}).get(key)
        if isinstance(cg, str):
            cell, now = cg, None
        else:
            row = (cg or {}).get(key, {"error": "n/a: not measured"})
            cell, now = row.get("error") or fmt_int(row["value"]), row.get("value")
        f = floor.get(key)
        fcell = (f.get("error") or fmt_int(f["value"])) if f else ""
        out.append(f"| {title} | {cell} | {fcell} | {fmt_int(then) if then else ''} | {change(now, then)} | "
                   f"{TARGETS[tkey] if tkey else '—'} |")
    out.append("")

    out.append("### Advertisement pass (user-space instructions of the daemon, callgrind)")
    out.append("")
    out.append(f"The device attached on every LAN, \"upnp_ad_time\" 2 (a pass every second), a "
               f"{n['adv']:g} s window: its instructions over the passes in it. A pass sends 4 messages "
               f"per LAN and reads their multicast copies back.")
    out.append("")
    out.append(f"| LANs | Instructions per pass | Per LAN | Per LAN against 1 LAN | {version} per pass | Change | "
               "Target |")
    out.append("|---:|---:|---:|---:|---:|---:|---|")
    adv = R.get("adv")
    base = None
    for lans in ADV_LANS:
        if isinstance(adv, str):
            out.append(f"| {lans} | {adv} | | | | | |")
            continue
        row = (adv or {}).get(lans, {"error": "n/a: not measured"})
        if "error" in row:
            out.append(f"| {lans} | {row['error']} | | | | | |")
            continue
        base = base or row["per_lan"]
        then = rel.get("adv", {}).get(str(lans))
        out.append(f"| {lans} | {fmt_int(row['per_pass'])} | {fmt_int(row['per_lan'])} | "
                   f"{100.0 * row['per_lan'] / base - 100:+.1f}% | {fmt_int(then) if then else ''} | "
                   f"{change(row['per_pass'], then)} | {TARGETS['adv'] if lans == 1 else ''} |")
    out.append("")

    rounds = n["tput_rounds"]
    out.append(f"### Requests per second and latency ({n['tput']:,} requests per run"
               f"{f', median of {rounds} alternating rounds' if rounds > 1 else ''})")
    out.append("")
    out.append(f"The floor is the bench's own accept/recv/send/close server: same namespace, same CPU, "
               f"a fixed reply of the daemon's size, listen backlog {getattr(b, 'backlog', '?')} "
               f"like the daemon's. Requests/s counts the part of a run in which every client was "
               f"busy; latency is connect to EOF, in microseconds, over every answered request; SYN drops are "
               f"the router namespace's ListenDrops during the run.")
    out.append("")
    out.append(f"| Request | Clients | Server | Requests/s | p50 µs | p99 µs | SYN drops | Ratio to floor | "
               f"{version}: ratio | Target |")
    out.append("|---|---:|---|---:|---:|---:|---:|---:|---:|---|")
    mini = R.get("miniupnpd")
    for key, title in (("get", "GET /WFADevice.xml"), ("getapsettings", "POST GetAPSettings")):
        rows = R.get(f"tput_{key}", {})
        size = R.get(f"size_{key}", "?")
        for conc in (1, CONCURRENCY):
            if conc not in rows:
                continue
            d, f, w = rows[conc]["zavupnp"], rows[conc]["floor"], rows[conc].get("wide")
            target = TARGETS["seq" if conc == 1 else "conc"] if key == "get" else "—"
            dfail = Bench.failure(d)
            then = rel.get("tput", {}).get(f"{key} {conc}", {}).get("ratio")
            out.append(f"| {title} | {conc} | zavupnp | " + " | ".join(tput_cells(d)) +
                       f" | {'n/a' if dfail else ratio(d, f)} | {f'{then}%' if then else ''} | {target} |")
            out.append(f"| {title} | {conc} | floor ({size}-byte reply) | " + " | ".join(tput_cells(f)) +
                       " | 100% | | |")
            if w:
                out.append(f"| {title} | {conc} | floor, backlog {WIDE_BACKLOG} | " +
                           " | ".join(tput_cells(w)) + " | — | | |")
            if isinstance(mini, dict):
                mtitle = "GET /rootDesc.xml" if key == "get" else "POST GetConnectionTypeInfo"
                m = mini[key][conc]
                out.append(f"| {mtitle} | {conc} | miniupnpd ({m['steps'][0]['reply_bytes']}-byte reply) | " +
                           " | ".join(tput_cells(m, partial=True)) + " | — | | |")
            else:
                out.append(f"| — | {conc} | {mini} | | | | | | | |")
    out.append("")
    if getattr(b, "backlog", CONCURRENCY) < CONCURRENCY:
        out.append(f"The daemon listens with a backlog of {b.backlog}, below {CONCURRENCY} clients: "
                   f"connections beyond the accept queue have their SYN dropped and retried by the "
                   f"client after 1 s, which sets the concurrent p99. The floor with backlog "
                   f"{WIDE_BACKLOG} shows the same server without that limit.")
        out.append("")

    out.append("### M-SEARCH ssdp:all")
    out.append("")
    out.append(f"| Figure | Value | {version} |")
    out.append("|---|---:|---:|")
    s = R.get("ssdp")
    why = Bench.failure(s) if s else "n/a: not measured"
    then = rel.get("ssdp", {})
    then_p50 = f"{then['p50_us']:,} µs" if "p50_us" in then else ""
    then_rps = fmt_int(then["rps"]) if "rps" in then else ""
    if why:
        out.append(f"| Time to the 4th response, median | {why} | |")
        out.append(f"| Searches per second, sequential | {why} | |")
    else:
        out.append(f"| Time to the 4th response, median of {s['ok']:,} | {s['p50_us']:,.0f} µs "
                   f"(p99 {s['p99_us']:,.0f} µs) | {then_p50} |")
        out.append(f"| Searches per second, sequential series of {s['ok']:,} | {fmt_int(s['rps'])} | {then_rps} |")
    out.append("")

    out.append("### Footprint")
    out.append("")
    out.append("| Figure | Value | Target |")
    out.append("|---|---|---|")
    size = R["size"]
    fp = rel.get("footprint", {})

    def was(key, text):
        return f"; {version}: {text(fp[key])}" if key in fp else ""
    out.append(f"| Stripped binary (x86-64) | {size:,} bytes ({kib(size)}){was('size', lambda v: f'{v:,}')} | "
               f"{TARGETS['size']} |")
    needed = ", ".join(R["needed"]) or "none"
    interp = f"; loader {R['interp']}" if R.get("interp") else ""
    out.append(f"| Libraries needed at run time (NEEDED) | {needed}{interp} | {TARGETS['needed']} |")
    im = R.get("idle_mem")
    mx = R.get("mixed")
    if im:
        out.append(f"| RSS / Private_Dirty, idle | {kib(im['Rss'])} / {kib(im['Private_Dirty'])}"
                   f"{was('dirty_idle', lambda v: f'Private_Dirty {kib(v)}')} | |")
    if mx:
        m1, m2 = mx["mem1"], mx["mem2"]
        out.append(f"| RSS / Private_Dirty after {n['mixed_first']:,} mixed requests | "
                   f"{kib(m1['Rss'])} / {kib(m1['Private_Dirty'])} | |")
        out.append(f"| RSS / Private_Dirty after {n['mixed']:,} mixed requests | "
                   f"{kib(m2['Rss'])} / {kib(m2['Private_Dirty'])}{was('dirty_end', lambda v: f'Private_Dirty {kib(v)}')}"
                   f" | {TARGETS['dirty']} (Private_Dirty) |")
        grow_rss = m2["Rss"] - m1["Rss"]
        grow_pd = m2["Private_Dirty"] - m1["Private_Dirty"]
        verdict = "no growth" if grow_rss <= 0 and grow_pd <= 0 else "grew"
        out.append(f"| Growth after the first {n['mixed_first']:,} | {verdict}: RSS {grow_rss / 1024:+,.1f} KiB, "
                   f"Private_Dirty {grow_pd / 1024:+,.1f} KiB | {TARGETS['growth']} |")
        parts = ", ".join(f"{k} {v // 1024} KiB" for k, v in mx["dirty"])
        out.append(f"| Private_Dirty by mapping at the end | {parts} | |")
        out.append(f"| Mixed requests answered as expected | {mixed_summary(mx)} | |")
        out.append(f"| Open descriptors: idle / after {n['mixed_first']:,} / after {n['mixed']:,} | "
                   f"{R['idle_fds']} / {mx['fds1']} / {mx['fds2']} | {TARGETS['fds']} |")
    wk = R.get("wake")
    if wk:
        switches, secs = wk
        out.append(f"| Wake-ups when idle (context switches) | {switches / secs:.1f} per second "
                   f"({switches} in {secs:.0f} s) | {TARGETS['wake']} |")
    sc = R.get("syscalls")
    if sc:
        calls, secs, names, _ = sc
        detail = f"; {', '.join(f'{k} {v}' for k, v in names)}" if names else ""
        out.append(f"| System calls when idle (strace -c) | {calls / secs:.1f} per second "
                   f"({calls} in {secs:.0f} s{detail}) | |")
    for key, title in (("get", "GET /WFADevice.xml"), ("getapsettings", "POST GetAPSettings")):
        sc = R.get(f"syscalls_{key}")
        if not sc:
            continue
        calls, secs, names, r = sc
        why = Bench.failure(r)
        if why:
            out.append(f"| System calls per {title} (strace -c) | {why} | |")
            continue
        per = ", ".join(f"{k} {v / r['ok']:.2g}" for k, v in names)
        out.append(f"| System calls per {title} (strace -c) | {calls / r['ok']:.1f} ({per}; "
                   f"{r['ok']} requests) | |")
    out.append("")

    out.append("### Stripped Release size per target")
    out.append("")
    out.append(f"Segment alignment: the toolchain's (its maximum page size), or {PAGE_4K} "
               f"(-DZAVUPNP_MAX_PAGE_SIZE={PAGE_4K}, for kernels with 4 KiB pages). Sizes in bytes; "
               f"text, data and bss as `size` counts them.")
    out.append("")
    out.append(f"| Target | Alignment | File | text | data | bss | {version}: file | Change | "
               "Libraries needed at run time |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---|")
    for name, page, row in R.get("sizes", []):
        if "error" in row:
            out.append(f"| {name} | {page or 'default'} | {row['error']} | | | | | | |")
            continue
        align = page or (f"default ({row['align']:#x})" if row.get("align") else "default")
        then = rel.get("sizes", {}).get(f"{name} {page or 'default'}", {}).get("file")
        out.append(f"| {name} | {align} | {row['file']:,} | {row['text']:,} | {row['data']:,} | "
                   f"{row['bss']:,} | {f'{then:,}' if then else ''} | {change(row['file'], then)} | "
                   f"{', '.join(row['needed']) or 'none'} |")
    if b.mode == "quick":
        out.append("| others | | n/a: the cross builds run in the full bench only | | | | | | |")
    out.append("")
    for note in b.notes:
        out.append(f"Note: {note}")
    if b.notes:
        out.append("")
    return "\n".join(out)


def mixed_summary(mx):
    """How many mixed requests got their expected answer, and which steps
    did not, grouped by what they got."""
    ok = mx["r1"]["ok"] + mx["r2"]["ok"]
    total = ok + mx["r1"]["bad"] + mx["r2"]["bad"]
    problems = {}
    for r in (mx["r1"], mx["r2"]):
        for s in r["steps"]:
            if s["bad"] or s["dropped"]:
                p = problems.setdefault(s["name"], dict(bad=0, dropped=False, first=s["first_bad"]))
                p["bad"] += s["bad"]
                p["dropped"] |= s["dropped"]
    text = f"{ok:,} of {total:,}"
    groups = {}
    for name, p in problems.items():
        what = p["first"] or "failed"
        # The step's name already says SUBSCRIBE: group its 404 with the others.
        if what.startswith("SUBSCRIBE got "):
            what = what[len("SUBSCRIBE "):]
        groups.setdefault(what, []).append((name, p))
    parts = []
    for what, members in groups.items():
        names = ", ".join(name for name, _ in members)
        bad = sum(p["bad"] for _, p in members)
        left = "; left out of the mix after 3 in a row" if any(p["dropped"] for _, p in members) else ""
        parts.append(f"{what} for {names} ({bad:,} requests{left})")
    if parts:
        text += "; n/a: " + "; ".join(parts)
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="tiny counts: check that the bench runs")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--bench-build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--results", default=None, help="directory for dumps and the table")
    ap.add_argument("--profile", action="store_true", help="print the callgrind profiles after the table")
    ap.add_argument("--profile-lines", type=int, default=20)
    ap.add_argument("--command", default="bench/run.sh")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.bench_build = os.path.abspath(args.bench_build)
    args.results = os.path.abspath(args.results or os.path.join(args.bench_build, "results"))
    os.makedirs(args.results, exist_ok=True)
    os.environ["ZAVUPNP_BUILD"] = args.build
    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    import lab as L  # noqa: E402  (reads ZAVUPNP_BUILD when imported)

    import unittest  # noqa: E402  (the lab says "cannot run here" with SkipTest)

    started = datetime.datetime.now(datetime.timezone.utc)
    t0 = time.monotonic()
    b = Bench(args, L)
    try:
        b.run()
    except unittest.SkipTest as e:
        print(f"bench: cannot run here: {e}", file=sys.stderr)
        return 1
    table = render(b, args.command, started, time.monotonic() - t0)
    print(table)
    with open(os.path.join(args.results, "table.md"), "w") as f:
        f.write(table + "\n")
    # The form of RELEASE_FILE: at a release, this file with its version
    # added becomes the next comparison.
    with open(os.path.join(args.results, "results.json"), "w") as f:
        json.dump(summary(b, started), f, indent=1, sort_keys=True)
        f.write("\n")
    prof = getattr(b, "profile_path", None)
    if prof:
        if args.profile:
            print()
            print(open(prof).read())
        log(f"callgrind profiles: {prof}")
    log(f"table: {os.path.join(args.results, 'table.md')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

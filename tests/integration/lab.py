"""Network-namespace lab for the integration tests of zavupnp.

A Lab is a router namespace and a client namespace joined by one veth pair
per LAN, a private NVRAM store and a private /var for the pid file. A LAN
with more than one host is a bridge in the router namespace instead, with a
veth port per host; its first host is the client namespace, the others get
namespaces of their own. The daemon runs inside the router namespace;
tests talk to it from the client namespace, in-process (setns on the
calling thread) or through external tools. Everything a lab creates carries a per-process, per-lab name, so
test files can run in parallel, and everything is removed again on every
exit path: close(), the context manager, unittest cleanups, atexit and
SIGTERM/SIGHUP (turned into KeyboardInterrupt).

Python 3 standard library only. Nothing here knows the daemon's code: the
protocol helpers are written from the wire formats.
"""

import atexit
import contextlib
import ctypes
import fcntl
import ipaddress
import itertools
import os
import re
import secrets
import shlex
import shutil
import struct
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The build tree of the checkout this file is in, unless ZAVUPNP_BUILD names one.
BUILD = os.environ.get("ZAVUPNP_BUILD", os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build"))

# A cross build runs its binaries through an emulator, e.g.
# ZAVUPNP_EMULATOR="qemu-mips -L /usr/mips-linux-gnu"; every binary of BUILD
# that the lab starts gets it in front (target_argv).
EMULATOR = shlex.split(os.environ.get("ZAVUPNP_EMULATOR", ""))
# The relay header's integers are in the byte order of the machine the
# daemon runs on: pack and unpack them with RELAY_ORDER ("<" or ">").
# ZAVUPNP_TARGET_ENDIAN is "little" or "big", default this machine's.
RELAY_ORDER = {"little": "<", "big": ">"}[os.environ.get("ZAVUPNP_TARGET_ENDIAN") or sys.byteorder]
RELAY_HEADER = struct.Struct(RELAY_ORDER + "I16sI")  # type, dotted address, length

READY = "UPnP daemon is ready to run"
INIT_FAILED = "UPnP init failed"
PID_FILE = "/var/zavupnp.pid"
DEFAULT_HTTP_PORT = 1780
SSDP_PORT = 1900
SSDP_GROUP = "239.255.255.250"
CONTROL_PORT_BASE = 40100
DEFAULT_HWADDR = "02:00:00:00:00:01"

# The WAN side of Lab(wan=True): router interface and address, the WAN host's.
WAN_IFNAME = "wan0"
WAN_PEER_IFNAME = "w0"
WAN_MAC = "02:00:00:00:fe:01"
WAN_PEER_MAC = "02:00:00:00:fe:02"
WAN_ADDR = "10.77.0.1/24"
WAN_HOST_ADDR = "10.77.0.2/24"

# Generous waits: they bound a hung daemon, they never measure it.
START_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0

_NS_PREFIX = "zvlab"
_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36

_libc = ctypes.CDLL(None, use_errno=True)
_counter = itertools.count(1)
_counter_lock = threading.Lock()
_live_labs = []
_process_setup_done = False


class LabError(RuntimeError):
    """The lab itself could not be set up or torn down."""


class WaitTimeout(AssertionError):
    """Something the test waited for did not happen in time."""

    def __init__(self, message, partial=None):
        super().__init__(message)
        self.partial = partial


# --------------------------------------------------------------------------
# Small utilities


def find_binary(name):
    """Path of a built binary below ZAVUPNP_BUILD."""
    for sub in ("", "tools", "platform", "upnp"):
        path = os.path.join(BUILD, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise LabError(f"{name} not found below {BUILD} (set ZAVUPNP_BUILD to the build directory)")


def target_argv(argv):
    """argv with the emulator in front when argv[0] is a binary of BUILD."""
    argv = list(argv)
    if EMULATOR and argv:
        build = os.path.realpath(BUILD) + os.sep
        if os.path.realpath(argv[0]).startswith(build):
            return [*EMULATOR, *argv]
    return argv


def end_process(popen, timeout=STOP_TIMEOUT):
    """SIGTERM to a process this test started, SIGKILL if it does not end
    within timeout; its exit status."""
    if popen.poll() is None:
        popen.send_signal(signal.SIGTERM)
        try:
            popen.wait(timeout)
        except subprocess.TimeoutExpired:
            popen.kill()
            popen.wait(STOP_TIMEOUT)
    return popen.returncode


def wait_until(predicate, timeout=10.0, interval=0.05, message=None):
    """Poll predicate until it returns a true value; return that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            what = message() if callable(message) else message
            raise WaitTimeout(f"timed out after {timeout:g}s waiting for {what or predicate}")
        time.sleep(interval)


def _run(argv, check=True, timeout=30, **kw):
    res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=timeout, **kw)
    if check and res.returncode != 0:
        raise LabError(f"{' '.join(argv)} failed ({res.returncode}): {res.stderr.strip()}")
    return res


def _pid_alive(pid):
    # A zombie counts as dead: its namespaces and files are nobody's now.
    return _proc_state(pid) not in (None, "Z", "X")


def _proc_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat.rsplit(")", 1)[1].split()[0]


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


def _is_zero_mac(mac):
    return mac is not None and all(int(b, 16) == 0 for b in mac.split(":"))


# --------------------------------------------------------------------------
# Process-wide setup: cleanup hooks, stale leftovers, subreaper


def _cleanup_all():
    for lab in list(_live_labs):
        lab.close()


def _on_fatal_signal(signum, frame):
    # unittest re-raises KeyboardInterrupt (and only that), so the run ends
    # and the labs are torn down by the context managers and atexit.
    raise KeyboardInterrupt(f"signal {signum}")


def _sweep_stale():
    """Remove namespaces and temp dirs of lab processes that no longer exist
    (a test process killed by SIGKILL cannot clean up after itself)."""
    pat = re.compile(rf"^{_NS_PREFIX}(\d+)-\d+-[0-9a-f]+-(r|w|c\d*)$")
    res = _run(["ip", "netns", "list"], check=False)
    for line in res.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = pat.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _run(["ip", "netns", "del", name], check=False)
    tmp = tempfile.gettempdir()
    dpat = re.compile(rf"^{_NS_PREFIX}(\d+)-\d+-")
    for entry in os.listdir(tmp):
        m = dpat.match(entry)
        if m and not _pid_alive(int(m.group(1))):
            shutil.rmtree(os.path.join(tmp, entry), ignore_errors=True)


def _process_setup():
    global _process_setup_done
    if _process_setup_done:
        return
    _process_setup_done = True
    atexit.register(_cleanup_all)
    if threading.current_thread() is threading.main_thread():
        for sig in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(sig) in (signal.SIG_DFL, None):
                signal.signal(sig, _on_fatal_signal)
    # A daemon started with -D is reparented to us, so we can wait for it
    # and read its exit status like any other child.
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    _sweep_stale()


# --------------------------------------------------------------------------
# LAN description


class Lan:
    """One LAN of the router.

    index       LAN index as the daemon sees it (NVRAM lan_ifname / lanN_ifname)
    name        router-side interface name (default lanN)
    peer_name   client-side interface name (default cN)
    mac         router-side MAC; all-zero makes the LAN a layer-3 tun device
                (the kernel refuses a zero MAC on an ethernet link), which has
                its address but no hardware address and no client peer
    addr        router address with prefix, None for no address
    peer_addr   client address with prefix, None for no address
    mcast_route route 224.0.0.0/4 in the client namespace via this LAN's peer
                (default: LAN 0 only)
    missing     the router knows only the name: NVRAM names it, no link exists
    nvram       whether the default NVRAM seed names this LAN
    hosts       LAN hosts; above 1 the router side is a bridge named `name`
                with the MAC and address, and host k (1-based) has peer_name
                in its own namespace, MAC ...:k+1 and the k-th address from
                peer_addr on (host 1 is the client namespace)
    """

    def __init__(self, index, name=None, peer_name=None, mac=None, addr="default",
                 peer_addr="default", mcast_route=None, missing=False, nvram=True, hosts=1):
        self.index = index
        self.name = name or f"lan{index}"
        self.peer_name = peer_name or f"c{index}"
        self.mac = mac if mac is not None else f"02:00:00:00:{index:02x}:01"
        self.peer_mac = f"02:00:00:00:{index:02x}:02"
        self.addr = f"192.168.{10 + index}.1/24" if addr == "default" else addr
        self.peer_addr = f"192.168.{10 + index}.2/24" if peer_addr == "default" else peer_addr
        self.mcast_route = (index == 0) if mcast_route is None else mcast_route
        self.missing = missing
        self.nvram = nvram
        self.hosts = hosts

    @property
    def zero_mac(self):
        return _is_zero_mac(self.mac)

    @property
    def has_peer(self):
        return not self.missing and not self.zero_mac

    @property
    def ip(self):
        """Router address without prefix, or None."""
        return str(ipaddress.ip_interface(self.addr).ip) if self.addr else None

    @property
    def peer_ip(self):
        return str(ipaddress.ip_interface(self.peer_addr).ip) if self.peer_addr else None

    @property
    def bridged(self):
        return self.hosts > 1

    def host_mac(self, k):
        return self.peer_mac if k == 1 else f"02:00:00:00:{self.index:02x}:{k + 1:02x}"

    def host_addr(self, k):
        """Address with prefix of host k, or None."""
        if not self.peer_addr:
            return None
        iface = ipaddress.ip_interface(self.peer_addr)
        return f"{iface.ip + (k - 1)}/{iface.network.prefixlen}"

    def port_name(self, k):
        """Router-side bridge port of host k."""
        return f"{self.name}p{k}"

    @property
    def nvram_key(self):
        return "lan_ifname" if self.index == 0 else f"lan{self.index}_ifname"

    def __repr__(self):
        return f"Lan({self.index}, {self.name}, mac={self.mac}, addr={self.addr})"


class Host:
    """One host on a LAN: a namespace with the LAN's peer interface in it.
    Host 1 of every LAN is the client namespace."""

    def __init__(self, lab, lan, k):
        self.lab, self.lan, self.k = lab, lan, k
        self.ns = lab.client_ns if k == 1 else lab.host_ns(k)
        self.ifname = lan.peer_name
        self.mac = lan.host_mac(k)
        addr = lan.host_addr(k)
        self.ip = str(ipaddress.ip_interface(addr).ip) if addr else None

    def run(self, argv, timeout=30, check=False):
        """Run an external tool in the host's namespace (text output)."""
        return self.lab.ns_run(self.ns, argv, timeout, check)

    def popen(self, argv, **kw):
        """Start a process in the host's namespace; killed when the lab closes."""
        return self.lab.ns_popen(self.ns, argv, **kw)

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
        return self.lab.ns_socket(self.ns, family, type, proto)

    def __repr__(self):
        return f"Host({self.ns}, {self.ifname}, {self.ip})"


def _make_lans(lans):
    if lans is None:
        lans = 1
    if isinstance(lans, int):
        return [Lan(i) for i in range(lans)]
    out = []
    for pos, spec in enumerate(lans):
        if isinstance(spec, Lan):
            out.append(spec)
        else:
            spec = dict(spec)
            out.append(Lan(spec.pop("index", pos), **spec))
    return out


# --------------------------------------------------------------------------
# The lab


class Lab:
    """Router and client namespaces, NVRAM store and /var of one test.

    Use as a context manager, or lab = Lab.for_test(testcase, ...) which sets
    up and registers close() as a cleanup of the test case.

    wan=True adds the router's WAN side: a namespace of its own (wan_ns)
    joined to the router by a veth pair, the router at WAN_ADDR, one host
    at WAN_HOST_ADDR that routes every LAN subnet through the router. The
    router does no reverse-path filtering there, so a datagram with a
    forged LAN source reaches the daemon: what it then does is its own.
    """

    def __init__(self, lans=None, nvram=None, seed=True, wan=False):
        self.lans = _make_lans(lans)
        self.extra_nvram = dict(nvram or {})
        self.seed = seed
        self.wan = wan
        with _counter_lock:
            n = next(_counter)
        tag = f"{_NS_PREFIX}{os.getpid()}-{n}-{secrets.token_hex(2)}"
        self.router_ns = f"{tag}-r"
        self.client_ns = f"{tag}-c"
        self.wan_ns = f"{tag}-w" if wan else None
        self._tag = tag
        self.dir = None
        self.var_dir = None
        self.nvram_file = None
        self.daemons = []
        self._procs = []
        self._ns_made = []
        self._closed = False
        self._started = False
        self._daemon_seq = itertools.count(1)

    # -- lifecycle

    @classmethod
    def for_test(cls, testcase, **kw):
        lab = cls(**kw)
        testcase.addCleanup(lab.close)
        lab.setup()
        return lab

    def __enter__(self):
        self.setup()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def setup(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root")
        if shutil.which("ip") is None:
            raise unittest.SkipTest("iproute2 (ip) is not installed")
        _process_setup()
        self._started = True
        _live_labs.append(self)
        try:
            self.dir = tempfile.mkdtemp(prefix=f"{self._tag}-")
            self.var_dir = os.path.join(self.dir, "var")
            os.mkdir(self.var_dir)
            self.nvram_file = os.path.join(self.dir, "nvram")
            extra = [self.host_ns(k) for k in range(2, max(lan.hosts for lan in self.lans) + 1)]
            if self.wan:
                extra.append(self.wan_ns)
            for ns in (self.router_ns, self.client_ns, *extra):
                _run(["ip", "netns", "add", ns])
                self._ns_made.append(ns)
                self.ip(ns, "link", "set", "lo", "up")
            self.router_ns_inode = os.stat(f"/run/netns/{self.router_ns}").st_ino
            for lan in self.lans:
                self._make_lan(lan)
            for lan in self.lans:
                if lan.has_peer:
                    self._wait_carrier(lan)
            if self.wan:
                self._make_wan()
            if self.seed:
                self._seed_nvram()
            for k, v in self.extra_nvram.items():
                if v is None:
                    self.nvram_unset(k)
                else:
                    self.nvram_set(k, v)
        except BaseException:
            self.close()
            raise
        return self

    def host_ns(self, k):
        """Namespace of LAN host k (1 is the client namespace)."""
        return self.client_ns if k == 1 else f"{self._tag}-c{k}"

    def host(self, index=0, k=1):
        """Host k (1-based) of LAN `index`."""
        lan = self.lan(index)
        if not 1 <= k <= lan.hosts:
            raise KeyError(k)
        return Host(self, lan, k)

    def _make_lan(self, lan):
        r, c = self.router_ns, self.client_ns
        if lan.missing:
            return
        if lan.bridged and lan.has_peer:
            self._make_bridged_lan(lan)
            return
        if lan.zero_mac:
            self.ip(r, "tuntap", "add", "dev", lan.name, "mode", "tun")
        else:
            self.ip(r, "link", "add", "name", lan.name, "address", lan.mac, "type", "veth",
                    "peer", "name", lan.peer_name, "address", lan.peer_mac, "netns", c)
        if lan.addr:
            self.ip(r, "addr", "add", lan.addr, "dev", lan.name)
        self.ip(r, "link", "set", lan.name, "up")
        if lan.has_peer:
            if lan.peer_addr:
                self.ip(c, "addr", "add", lan.peer_addr, "dev", lan.peer_name)
            self.ip(c, "link", "set", lan.peer_name, "up")
            if lan.mcast_route:
                self.ip(c, "route", "add", "224.0.0.0/4", "dev", lan.peer_name)

    def _make_bridged_lan(self, lan):
        # No snooping: the bridge floods multicast to every host as one
        # segment would; no STP delay before a port forwards.
        r = self.router_ns
        self.ip(r, "link", "add", "name", lan.name, "address", lan.mac, "type", "bridge",
                "stp_state", "0", "forward_delay", "0", "mcast_snooping", "0")
        for k in range(1, lan.hosts + 1):
            ns = self.host_ns(k)
            self.ip(r, "link", "add", "name", lan.port_name(k), "type", "veth", "peer", "name",
                    lan.peer_name, "address", lan.host_mac(k), "netns", ns)
            self.ip(r, "link", "set", lan.port_name(k), "master", lan.name, "up")
            if lan.peer_addr:
                self.ip(ns, "addr", "add", lan.host_addr(k), "dev", lan.peer_name)
            self.ip(ns, "link", "set", lan.peer_name, "up")
            if lan.mcast_route:
                self.ip(ns, "route", "add", "224.0.0.0/4", "dev", lan.peer_name)
        if lan.addr:
            self.ip(r, "addr", "add", lan.addr, "dev", lan.name)
        self.ip(r, "link", "set", lan.name, "up")

    def _wait_carrier(self, lan):
        # Multicast and neighbour traffic need the veth carrier on both ends,
        # and a bridge port must forward.
        links = [(self.router_ns, lan.name)]
        links += [(self.host_ns(k), lan.peer_name) for k in range(1, lan.hosts + 1)]
        ports = [lan.port_name(k) for k in range(1, lan.hosts + 1)] if lan.bridged else []

        def up():
            for ns, dev in links:
                flags = self.ip(ns, "-o", "link", "show", "dev", dev).stdout
                if "LOWER_UP" not in flags:
                    return False
            for dev in ports:
                if "state forwarding" not in self.ip(self.router_ns, "-d", "-o", "link", "show", "dev", dev).stdout:
                    return False
            return True
        wait_until(up, 10, message=f"carrier on {lan}")

    # -- the WAN side

    def _make_wan(self):
        r, w = self.router_ns, self.wan_ns
        self.ip(r, "link", "add", "name", WAN_IFNAME, "address", WAN_MAC, "type", "veth",
                "peer", "name", WAN_PEER_IFNAME, "address", WAN_PEER_MAC, "netns", w)
        self.ip(r, "addr", "add", WAN_ADDR, "dev", WAN_IFNAME)
        self.ip(r, "link", "set", WAN_IFNAME, "up")
        self.ip(w, "addr", "add", WAN_HOST_ADDR, "dev", WAN_PEER_IFNAME)
        self.ip(w, "link", "set", WAN_PEER_IFNAME, "up")
        for lan in self.lans:
            if lan.addr:
                net = ipaddress.ip_interface(lan.addr).network
                self.ip(w, "route", "add", str(net), "via", self.wan_ip)
        for conf in ("all", "default", WAN_IFNAME):
            self.router_sysctl(f"net.ipv4.conf.{conf}.rp_filter", 0)

        def up():
            return all("LOWER_UP" in self.ip(ns, "-o", "link", "show", "dev", dev).stdout
                       for ns, dev in ((r, WAN_IFNAME), (w, WAN_PEER_IFNAME)))
        wait_until(up, 10, message="carrier on the WAN link")

    @property
    def wan_ip(self):
        """The router's WAN address."""
        return str(ipaddress.ip_interface(WAN_ADDR).ip)

    @property
    def wan_host_ip(self):
        return str(ipaddress.ip_interface(WAN_HOST_ADDR).ip)

    def wan_socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
        """A socket of the WAN host."""
        return self.ns_socket(self.wan_ns, family, type, proto)

    def wan_run(self, argv, timeout=30, check=False):
        return self.ns_run(self.wan_ns, argv, timeout, check)

    def _seed_nvram(self):
        for lan in self.lans:
            if lan.nvram:
                self.nvram_set(lan.nvram_key, lan.name)
        self.nvram_set("lan_hwaddr", DEFAULT_HWADDR)

    def close(self):
        """Tear everything down; safe to call more than once."""
        if self._closed:
            return
        self._closed = True
        errors = []
        for d in list(self.daemons):
            try:
                d._terminate()
            except Exception as e:  # keep tearing down
                errors.append(f"daemon {d}: {e}")
        for p in self._procs:
            try:
                if p.poll() is None:
                    p.kill()
                p.wait(timeout=STOP_TIMEOUT)
                # Closed here, not by the garbage collector: a collection in
                # the middle of an import warns of the unclosed file, the
                # warning imports again on the same thread, and CPython
                # 3.11's import lock fails that with a KeyError.
                for pipe in (p.stdin, p.stdout, p.stderr):
                    if pipe:
                        pipe.close()
            except Exception as e:
                errors.append(f"process {p.pid}: {e}")
        for ns in reversed(self._ns_made):
            res = _run(["ip", "netns", "del", ns], check=False)
            if res.returncode != 0:
                errors.append(f"ip netns del {ns}: {res.stderr.strip()}")
        self._ns_made = []
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        if self in _live_labs:
            _live_labs.remove(self)
        if errors:
            print("lab cleanup: " + "; ".join(errors), file=sys.stderr)

    # -- changing a LAN while the daemon runs

    def set_lan_address(self, index, addr):
        """Moves LAN index's router address to addr (with its prefix): the
        old one removed, the new one added, two changes as the kernel tells
        them. The Lan follows, so the helpers reach the new address."""
        lan = self.lan(index)
        self.ip(self.router_ns, "addr", "del", lan.addr, "dev", lan.name)
        self.ip(self.router_ns, "addr", "add", addr, "dev", lan.name)
        lan.addr = addr

    def delete_lan(self, index):
        """Deletes LAN index's router interface: a veth takes its client end
        with it; a bridge leaves its ports."""
        self.ip(self.router_ns, "link", "del", self.lan(index).name)

    def recreate_lan(self, index):
        """Makes LAN index's router interface again after delete_lan, as the
        lab made it (a new interface index): a bridge takes its ports back."""
        lan = self.lan(index)
        if not lan.bridged:
            self._make_lan(lan)
        else:
            r = self.router_ns
            self.ip(r, "link", "add", "name", lan.name, "address", lan.mac, "type", "bridge",
                    "stp_state", "0", "forward_delay", "0", "mcast_snooping", "0")
            for k in range(1, lan.hosts + 1):
                self.ip(r, "link", "set", lan.port_name(k), "master", lan.name, "up")
            if lan.addr:
                self.ip(r, "addr", "add", lan.addr, "dev", lan.name)
            self.ip(r, "link", "set", lan.name, "up")
        self._wait_carrier(lan)

    # -- plumbing

    def ip(self, ns, *args, check=True):
        return _run(["ip", "-n", ns, *args], check=check)

    def router_sysctl(self, name, value):
        """Set a sysctl of the router namespace (net.* ones are per namespace,
        e.g. net.ipv4.igmp_max_memberships)."""
        _run(["ip", "netns", "exec", self.router_ns, "sysctl", "-q", "-w", f"{name}={value}"])

    def lan(self, index):
        for lan in self.lans:
            if lan.index == index:
                return lan
        raise KeyError(index)

    def router_ip(self, index=0):
        return self.lan(index).ip

    def client_ip(self, index=0):
        return self.lan(index).peer_ip

    # -- NVRAM

    def _nvram(self, *args, check=True):
        env = dict(os.environ, NVRAM_FILE=self.nvram_file)
        return _run(target_argv([find_binary("nvram"), *args]), check=check, env=env)

    def nvram_set(self, name, value):
        self._nvram("set", f"{name}={value}")

    def nvram_get(self, name):
        """Value text, or None when unset."""
        res = self._nvram("get", name, check=False)
        if res.returncode == 1:
            return None
        if res.returncode != 0:
            raise LabError(f"nvram get {name} failed ({res.returncode}): {res.stderr.strip()}")
        return res.stdout[:-1] if res.stdout.endswith("\n") else res.stdout

    def nvram_unset(self, name):
        self._nvram("unset", name)

    # -- pid file

    @property
    def pid_file(self):
        return os.path.join(self.var_dir, os.path.basename(PID_FILE))

    def read_pid_file(self):
        """Text of the pid file, or None when it does not exist."""
        try:
            with open(self.pid_file) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def pid_from_file(self):
        text = self.read_pid_file()
        if text is None:
            return None
        try:
            return int(text.strip())
        except ValueError:
            return None

    # -- running things in the router

    def _router_argv(self, argv, dev_log=None):
        # ip netns exec gives a private mount namespace; /var inside it is
        # this lab's directory, so the pid file is ours alone.
        wrap = 'mount --bind "$0" /var || exit 125; exec "$@"'
        if dev_log is None:
            return ["ip", "netns", "exec", self.router_ns, "sh", "-c", wrap, self.var_dir, *target_argv(argv)]
        # /dev/log of the program is the test's socket: a small tmpfs hides
        # the host's /dev in this mount namespace (nothing is created there),
        # with /dev/null kept and the socket bound onto /dev/log.
        null = os.path.join(self.dir, "dev-null")
        open(null, "a").close()
        wrap = ('mount --bind "$0" /var || exit 125; '
                'mount --bind /dev/null "$2" && mount -t tmpfs -o size=16k,mode=755 zvlabdev /dev && '
                ': >/dev/null && : >/dev/log && mount --bind "$2" /dev/null && '
                'mount --bind "$1" /dev/log || exit 125; shift 2; exec "$@"')
        return ["ip", "netns", "exec", self.router_ns, "sh", "-c", wrap, self.var_dir, dev_log, null,
                *target_argv(argv)]

    def _env(self, env=None):
        e = dict(os.environ)
        e["NVRAM_FILE"] = self.nvram_file
        if env:
            e.update(env)
        return e

    def run_in_router(self, argv, timeout=30, env=None, input=None):
        """Run a command to its end in the router's network namespace with the
        lab's /var and NVRAM; returns CompletedProcess (text output)."""
        return subprocess.run(self._router_argv(list(argv)), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout,
                              env=self._env(env), input=input)

    def popen_in_router(self, argv, env=None, **kw):
        """Start a helper in the router namespace; killed when the lab closes."""
        p = subprocess.Popen(self._router_argv(list(argv)), env=self._env(env), **kw)
        self._procs.append(p)
        return p

    def ns_run(self, ns, argv, timeout=30, check=False):
        """Run an external tool in namespace ns of this lab (text output)."""
        return subprocess.run(["ip", "netns", "exec", ns, *target_argv(argv)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout, check=check)

    def ns_popen(self, ns, argv, **kw):
        """Start a process in namespace ns of this lab; killed when the lab closes."""
        p = subprocess.Popen(["ip", "netns", "exec", ns, *target_argv(argv)], **kw)
        self._procs.append(p)
        return p

    def client_run(self, argv, timeout=30, check=False):
        """Run an external tool in the client namespace (text output)."""
        return self.ns_run(self.client_ns, argv, timeout, check)

    def popen_in_client(self, argv, **kw):
        return self.ns_popen(self.client_ns, argv, **kw)

    def start_daemon(self, args=(), wait_ready=True, detach=None, env=None,
                     timeout=START_TIMEOUT, binary=None, dev_log=None, stderr=None):
        """Start zavupnp in the router namespace.

        detach: whether the daemon turns into a background daemon (-D); by
        default guessed from args the way the command line reads them.
        With wait_ready, returns once the ready line is printed and fails
        at once if the daemon reports an init failure or exits.
        dev_log: path of a unix datagram socket that the daemon sees as
        /dev/log (its syslog), instead of the host's.
        stderr: a descriptor for the daemon's standard error (an
        UnreadPipe's, say) instead of the lab's file.
        """
        args = [str(a) for a in args]
        if detach is None:
            detach = _args_detach(args)
        n = next(self._daemon_seq)
        out_path = os.path.join(self.dir, f"daemon{n}.stdout")
        err_path = os.path.join(self.dir, f"daemon{n}.stderr")
        prog = binary or find_binary("zavupnp")
        argv = self._router_argv([prog, *args], dev_log=dev_log)
        main_thread = threading.current_thread() is threading.main_thread()

        def preexec():
            # A foreground daemon dies with the test process, even on SIGKILL.
            if main_thread:
                _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)

        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=err if stderr is None else stderr,
                                     env=self._env(env), preexec_fn=preexec)
        d = Daemon(self, popen, prog, args, detach, out_path, err_path)
        self.daemons.append(d)
        if wait_ready:
            d.wait_ready(timeout)
        return d

    # -- namespaces for in-process sockets

    @contextlib.contextmanager
    def _in_ns(self, ns):
        target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            _setns(target)
            try:
                yield
            finally:
                _setns(home)
        finally:
            os.close(target)
            os.close(home)

    def in_client(self):
        """Sockets created in this block live in the client namespace."""
        return self._in_ns(self.client_ns)

    def in_router(self):
        """Sockets created in this block live in the router namespace."""
        return self._in_ns(self.router_ns)

    def ns_socket(self, ns, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
        with self._in_ns(ns):
            return socket.socket(family, type, proto)

    def client_socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
        return self.ns_socket(self.client_ns, family, type, proto)

    def router_socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
        return self.ns_socket(self.router_ns, family, type, proto)

    # -- observing the router

    def router_sockets(self, proto=None):
        """Sockets of the router namespace as Sock records (tcp and udp)."""
        res = _run(["ip", "netns", "exec", self.router_ns, "ss", "-H", "-n", "-a", "-p", "-t", "-u"])
        socks = [s for s in (Sock.parse(line) for line in res.stdout.splitlines()) if s]
        if proto:
            socks = [s for s in socks if s.proto == proto]
        return socks

    def tcp_listeners(self):
        return [s for s in self.router_sockets("tcp") if s.state == "LISTEN"]

    def udp_sockets(self):
        return self.router_sockets("udp")

    def multicast_groups(self, ifname):
        """IPv4 groups joined on a router interface."""
        res = self.ip(self.router_ns, "maddr", "show", "dev", ifname, check=False)
        groups = []
        for line in res.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "inet":
                groups.append(parts[1])
        return groups

    def __repr__(self):
        return f"Lab({self.router_ns}, lans={self.lans})"


def _args_detach(args):
    detach = False
    it = iter(args)
    for a in it:
        low = a.lower()
        if low == "-w":
            next(it, None)
        elif low == "-d":
            detach = True
    return detach


# --------------------------------------------------------------------------
# Socket listing


class Sock:
    """One line of ss: proto, state, recv_q, send_q (backlog of a listener),
    local_ip, local_port, peer, pids."""

    _users = re.compile(r"pid=(\d+)")

    def __init__(self, proto, state, recv_q, send_q, local_ip, local_port, peer, pids):
        self.proto, self.state = proto, state
        self.recv_q, self.send_q = recv_q, send_q
        self.local_ip, self.local_port = local_ip, local_port
        self.peer, self.pids = peer, pids

    @property
    def backlog(self):
        return self.send_q if self.state == "LISTEN" else None

    @classmethod
    def parse(cls, line):
        parts = line.split()
        if len(parts) < 6 or parts[0] not in ("tcp", "udp"):
            return None
        host, _, port = parts[4].rpartition(":")
        host = host.split("%", 1)[0].strip("[]")
        if host == "*":
            host = "0.0.0.0"
        try:
            port = int(port)
        except ValueError:
            return None
        pids = [int(p) for p in cls._users.findall(" ".join(parts[6:]))]
        return cls(parts[0], parts[1], int(parts[2]), int(parts[3]), host, port, parts[5], pids)

    def __repr__(self):
        return (f"{self.proto} {self.state} {self.local_ip}:{self.local_port}"
                f" q={self.recv_q}/{self.send_q} pids={self.pids}")


# --------------------------------------------------------------------------
# The daemon process


class CapturedOutput:
    """stdout and stderr of a process whose streams go to the files
    stdout_path and stderr_path, read anew at each look."""

    @staticmethod
    def _read(path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    @property
    def stdout(self):
        return self._read(self.stdout_path)

    @property
    def stderr(self):
        return self._read(self.stderr_path)


class Daemon(CapturedOutput):
    """A zavupnp process started by a Lab."""

    def __init__(self, lab, popen, prog, args, detach, out_path, err_path):
        self.lab = lab
        self.popen = popen
        self.prog = prog
        self.args = args
        self.detach = detach
        self.stdout_path = out_path
        self.stderr_path = err_path
        self._pid = None if detach else popen.pid
        self._status = None

    def __repr__(self):
        return f"Daemon(pid={self._pid}, launcher={self.popen.pid}, args={self.args})"

    # -- output

    def output(self, stream="stdout"):
        if stream == "both":
            return self.stdout + self.stderr
        return self.stdout if stream == "stdout" else self.stderr

    def describe(self):
        return (f"{self!r} status={self._status!r}\n--- stdout ---\n{self.stdout}"
                f"--- stderr ---\n{self.stderr}")

    def wait_for_output(self, text, timeout=START_TIMEOUT, stream="stdout", count=1):
        """Wait until text has appeared count times on the stream."""
        return wait_until(lambda: self.output(stream).count(text) >= count, timeout,
                          message=lambda: f"{count}x {text!r} on {stream}\n{self.describe()}")

    def wait_ready(self, timeout=START_TIMEOUT, count=1):
        def check():
            out = self.stdout
            if out.count(READY) >= count:
                return True
            if INIT_FAILED in out:
                raise AssertionError(f"daemon reported {INIT_FAILED!r}\n{self.describe()}")
            if not self.detach and self.popen.poll() is not None:
                raise AssertionError(f"daemon exited with {self.popen.returncode} before ready\n"
                                     f"{self.describe()}")
            if self.detach and self.popen.poll() not in (None, 0):
                raise AssertionError(f"daemon launcher exited with {self.popen.returncode}\n"
                                     f"{self.describe()}")
            return False
        wait_until(check, timeout, message=lambda: f"{READY!r}\n{self.describe()}")
        if self.detach:
            self._resolve_pid(timeout)

    # -- pid and state

    def _resolve_pid(self, timeout=START_TIMEOUT):
        """The -D daemon's pid: the pid file's once the launcher has exited
        and the file no longer names the launcher."""
        if self._pid is not None:
            return self._pid

        def check():
            if self.popen.poll() is None:
                return None
            if self.popen.returncode != 0:
                raise AssertionError(f"launcher exited with {self.popen.returncode}\n{self.describe()}")
            pid = self.lab.pid_from_file()
            if pid and pid != self.popen.pid and self._in_lab(pid):
                return pid
            return None
        self._pid = wait_until(check, timeout, message=lambda: f"daemon pid\n{self.describe()}")
        return self._pid

    def _in_lab(self, pid):
        """Whether pid is a process inside this lab's router namespace; guards
        every signal to a pid that was read from the pid file."""
        try:
            st = os.stat(f"/proc/{pid}/ns/net")
        except OSError:
            return False
        return st.st_ino == self.lab.router_ns_inode and _proc_state(pid) not in (None, "Z", "X")

    @property
    def pid(self):
        return self._resolve_pid() if self.detach else self.popen.pid

    def _reap(self, block=False, timeout=None):
        """Collect the exit status if the process has ended; return it or None."""
        if self._status is not None:
            return self._status
        if not self.detach:
            try:
                rc = self.popen.wait(timeout) if block else self.popen.poll()
            except subprocess.TimeoutExpired:
                return None
            self._status = rc
            return rc
        if self._pid is None:
            # Never got as far as a daemon: the launcher's status is the story.
            try:
                rc = self.popen.wait(timeout) if block else self.popen.poll()
            except subprocess.TimeoutExpired:
                return None
            if rc is not None and rc != 0:
                self._status = rc
            return self._status
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                wpid, status = os.waitpid(self._pid, 0 if (block and timeout is None) else os.WNOHANG)
            except ChildProcessError:
                # Not our child (no subreaper): watch /proc instead.
                if _proc_state(self._pid) in (None, "Z", "X"):
                    self._status = -1  # status unknown
                    return self._status
                wpid = 0
            if wpid:
                self._status = os.waitstatus_to_exitcode(status)
                return self._status
            if not block or (deadline is not None and time.monotonic() >= deadline):
                return None
            time.sleep(0.02)

    def alive(self):
        if self.detach and self._pid is None:
            try:
                self._resolve_pid(timeout=0.5)
            except AssertionError:
                return False
        return self._reap() is None

    @property
    def returncode(self):
        return self._reap()

    def wait(self, timeout=STOP_TIMEOUT):
        """Wait for the process to end; returns its exit status (negative
        for a signal, as subprocess does)."""
        if self.detach and self._pid is None:
            try:
                self.popen.wait(timeout)
                if self.popen.returncode == 0:
                    self._resolve_pid(timeout)
            except (subprocess.TimeoutExpired, AssertionError):
                pass
        status = self._reap(block=True, timeout=timeout)
        if status is None:
            raise WaitTimeout(f"daemon did not exit within {timeout:g}s\n{self.describe()}")
        return status

    def signal(self, sig):
        pid = self.pid
        if self._reap() is not None:
            raise AssertionError(f"signal {sig} to a daemon that has exited\n{self.describe()}")
        if self.detach and not self._in_lab(pid):
            raise AssertionError(f"pid {pid} is not in the lab any more")
        os.kill(pid, sig)

    def stop(self, timeout=STOP_TIMEOUT):
        """SIGTERM and wait; returns the exit status. A daemon that does not
        stop in time is killed and the test fails."""
        self.signal(signal.SIGTERM)
        try:
            return self.wait(timeout)
        except WaitTimeout:
            self.kill()
            raise

    def kill(self):
        if self._reap() is not None:
            return
        pid = self._pid if self.detach else self.popen.pid
        if pid is None:
            pid = self.popen.pid
        elif self.detach and not self._in_lab(pid):
            return
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._reap(block=True, timeout=STOP_TIMEOUT)

    def open_fds(self):
        """Targets of the daemon's open descriptors (e.g. 'socket:[1234]')."""
        pid = self.pid
        out = []
        for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
            try:
                out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
        return out

    def _terminate(self):
        """Cleanup path: end the daemon (and a -D launcher) by any means."""
        if not self.detach:
            end_process(self.popen, 3)
        if self.detach:
            if self.popen.poll() is None:
                self.popen.kill()
                self.popen.wait(STOP_TIMEOUT)
            if self._pid is None:
                pid = self.lab.pid_from_file()
                if pid and pid != self.popen.pid and self._in_lab(pid):
                    self._pid = pid
            if self._pid is not None and self._reap() is None and self._in_lab(self._pid):
                os.kill(self._pid, signal.SIGTERM)
                if self._reap(block=True, timeout=3) is None:
                    self.kill()


# --------------------------------------------------------------------------
# Protocol helpers (written from the wire formats, not from the daemon)


class HttpResult:
    def __init__(self, data, eof, reset):
        self.data, self.eof, self.reset = data, eof, reset


def http_exchange(lab, ip, port, raw, timeout=10.0, pause=0.0, ns="client",
                  shutdown_write=False, source=None):
    """Connect, send raw (bytes, or a list of pieces sent with `pause`
    seconds between them), read until EOF. Returns an HttpResult; on a
    timeout raises WaitTimeout with the bytes read so far as .partial.
    ns: "client", "wan" or "router"; source: the address of that namespace
    to connect from."""
    pieces = [raw] if isinstance(raw, (bytes, bytearray)) else list(raw)
    make = {"client": lab.client_socket, "wan": lab.wan_socket}.get(ns, lab.router_socket)
    s = make(socket.AF_INET, socket.SOCK_STREAM)
    data = bytearray()
    try:
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect((ip, port))
        for i, piece in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            try:
                s.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                break
        if shutdown_write:
            s.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise WaitTimeout(f"no EOF from {ip}:{port} within {timeout:g}s", bytes(data))
            s.settimeout(left)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                raise WaitTimeout(f"no EOF from {ip}:{port} within {timeout:g}s", bytes(data))
            except ConnectionResetError:
                return HttpResult(bytes(data), False, True)
            if not chunk:
                return HttpResult(bytes(data), True, False)
            data += chunk
    finally:
        s.close()


def http_request(lab, ip, port, raw, timeout=10.0, pause=0.0, ns="client", source=None):
    """Raw reply bytes up to EOF (see http_exchange)."""
    return http_exchange(lab, ip, port, raw, timeout=timeout, pause=pause, ns=ns, source=source).data


def parse_http_response(raw):
    """(status, reason, headers, body) of one HTTP reply; headers is a list
    of (lower-case name, value) in order."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        raise ValueError(f"no end of header in {raw[:200]!r}")
    lines = head.decode("latin-1").split("\r\n")
    version, _, rest = lines[0].partition(" ")
    code, _, reason = rest.partition(" ")
    if not version.startswith("HTTP/") or not code.isdigit():
        raise ValueError(f"bad status line {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon:
            raise ValueError(f"bad header line {line!r}")
        headers.append((name.strip().lower(), value.strip()))
    return int(code), reason, headers, body


def header(headers, name):
    """First value of a header from parse_http_response, or None."""
    name = name.lower()
    for n, v in headers:
        if n == name:
            return v
    return None


def control_send(lab, index, data):
    """One datagram to the control socket of LAN `index` (127.0.0.1:40100+index
    in the router namespace)."""
    if isinstance(data, str):
        data = data.encode()
    s = lab.router_socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(data, ("127.0.0.1", CONTROL_PORT_BASE + index))
    finally:
        s.close()


# --------------------------------------------------------------------------
# Parties that would hold the daemon: idle and trickling clients, output
# sinks that nobody reads. Each is closed by a cleanup of the test case.


def idle_clients(testcase, lab, index, count):
    """`count` connections to LAN index's HTTP port that never send a byte;
    returned once all are connected."""
    socks = []
    testcase.addCleanup(lambda: [s.close() for s in socks])
    for _ in range(count):
        s = lab.client_socket(socket.AF_INET, socket.SOCK_STREAM)
        socks.append(s)
        s.settimeout(10)
        s.connect((lab.router_ip(index), DEFAULT_HTTP_PORT))
    return socks


def closed_without_reply(sock, timeout):
    """Seconds until the daemon closed sock having sent nothing; None when it
    was still open after `timeout` (from now) or sent something."""
    start = time.monotonic()
    sock.settimeout(timeout)
    try:
        data = sock.recv(65536)
    except socket.timeout:
        return None
    except ConnectionResetError:
        data = b""
    return time.monotonic() - start if data == b"" else None


class TricklingClient:
    """Sends `first`, then one byte of `rest` every `gap` seconds, from its
    own thread; notes when the daemon closed the connection and what it sent
    before. `opened` is the monotonic time of the connect."""

    def __init__(self, testcase, lab, index, first, rest, gap):
        self.sock = lab.client_socket(socket.AF_INET, socket.SOCK_STREAM)
        testcase.addCleanup(self.close)
        self.sock.settimeout(10)
        self.sock.connect((lab.router_ip(index), DEFAULT_HTTP_PORT))
        self.opened = time.monotonic()
        self.sock.sendall(first)
        self.rest, self.gap = rest, gap
        self.closed_at = None
        self.data = b""
        self._done = threading.Event()
        self._threads = [threading.Thread(target=self._send, daemon=True),
                         threading.Thread(target=self._read, daemon=True)]
        for th in self._threads:
            th.start()

    def _send(self):
        for byte in self.rest:
            if self._done.wait(self.gap):
                return
            try:
                self.sock.send(bytes([byte]))
            except OSError:
                return

    def _read(self):
        self.sock.settimeout(60)
        try:
            while chunk := self.sock.recv(65536):
                self.data += chunk
        except OSError:
            pass
        self.closed_at = time.monotonic()
        self._done.set()

    def wait_closed(self, timeout=60):
        """Seconds from the connect to the daemon's close, or None."""
        self._done.wait(timeout)
        return self.closed_at - self.opened if self.closed_at else None

    def close(self):
        self._done.set()
        for th in self._threads:
            th.join(5)
        self.sock.close()


class UnreadPipe:
    """A pipe for a daemon's standard error whose reader takes nothing until
    drain() is called: writes to it fill its `size` bytes and then find no
    room."""

    def __init__(self, testcase, size=4096):
        self.read_fd, self.write_fd = os.pipe()
        testcase.addCleanup(self.close)
        fcntl.fcntl(self.write_fd, fcntl.F_SETPIPE_SZ, size)
        os.set_blocking(self.read_fd, False)
        # A writer of our own for fill(): the daemon's keeps its blocking mode.
        self._filler = os.open(f"/proc/self/fd/{self.write_fd}", os.O_WRONLY | os.O_NONBLOCK)

    def fill(self):
        """Writes until the pipe takes no more; returns the bytes written."""
        n = 0
        while True:
            try:
                n += os.write(self._filler, b"x" * 512)
            except BlockingIOError:
                try:
                    n += os.write(self._filler, b"x")  # what is left of the last page
                except BlockingIOError:
                    return n

    def drain(self):
        """Everything written so far (the reader reads at last)."""
        out = bytearray()
        while True:
            try:
                chunk = os.read(self.read_fd, 65536)
            except BlockingIOError:
                return bytes(out)
            if not chunk:
                return bytes(out)
            out += chunk

    def close_writer(self):
        """Our copy of the write end, once the daemon holds its own."""
        if self.write_fd >= 0:
            os.close(self.write_fd)
            self.write_fd = -1

    def close(self):
        self.close_writer()
        if self._filler >= 0:
            os.close(self._filler)
            self._filler = -1
        if self.read_fd >= 0:
            os.close(self.read_fd)
            self.read_fd = -1


class UnreadLog:
    """A unix datagram socket to be a daemon's /dev/log (start_daemon's
    dev_log=.path) that reads nothing until drain(): the kernel queues a few
    messages (net.unix.max_dgram_qlen) and refuses the rest."""

    def __init__(self, testcase):
        self.dir = tempfile.mkdtemp(prefix="zvlog")
        self.path = os.path.join(self.dir, "log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        testcase.addCleanup(self.close)
        self.sock.bind(self.path)
        self.sock.setblocking(False)

    def drain(self):
        """The messages queued so far, as text."""
        out = []
        while True:
            try:
                out.append(self.sock.recv(65536).decode("utf-8", "replace"))
            except BlockingIOError:
                return out

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)

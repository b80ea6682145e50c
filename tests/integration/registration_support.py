# SPDX-License-Identifier: BSD-2-Clause
"""A whole WPS registration in a lab: wpa_supplicant as the External
Registrar on a LAN host, the stand-in WPS process in `ap` mode as the access
point's side in the router namespace, the daemon between them.

The supplicant runs with the wired driver on the host's LAN interface and a
control interface in a directory of the lab. Commands go through wpa_cli,
as an integrator would type them (it also hex-encodes the SSID and key of
wps_er_config); events are read by a monitor of our own on the control
interface (a unix datagram socket that sends ATTACH), since the ER reports
the learned settings only to attached monitors, never to its log.

Nothing here is shared with the daemon or the stand-in: the ER is a real
registrar, and the monitor speaks the control interface's text protocol.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import lab as L
import soap_support as S

WPA_SUPPLICANT = shutil.which("wpa_supplicant") or "/usr/sbin/wpa_supplicant"
WPA_CLI = shutil.which("wpa_cli") or "/usr/sbin/wpa_cli"

# The ER waits 10 s for each SOAP answer and the daemon 5 s for each relay
# answer; a whole run is under a dozen of them. These bound a hung run.
DISCOVERY_TIMEOUT = 20.0
RUN_TIMEOUT = 30.0

_EVENT = re.compile(r"^<(\d)>(\S+)\s*(.*)$")
# The ER's own end of a run, in its debug log: the lines it writes where it
# drops the run, after it has read the answer to its last PutMessage. Only
# then does it take the next wps_er_learn or wps_er_config ("Pending
# operation ongoing with the AP" before). Its events come earlier: a learn's
# WPS-ER-AP-SETTINGS and WPS-FAIL before its closing WSC_NACK goes out,
# WPS-SUCCESS while it is still done with WSC_Done. An empty answer (HTTP
# error, or no NewOutMessage) ends the run with no event.
_RUN_DONE = re.compile(r"WPS ER: (Protocol run done|Failed to process message from AP|PutMessage failed"
                       r"|Could not extract NewOutMessage|Failed to build message)")
# A run's final event as the ER logs it before that line (WPS-ER-AP-SETTINGS
# goes to monitors only).
_FINAL_LOGGED = re.compile(r": WPS-(SUCCESS|FAIL) ")
_RELAY = re.compile(r"^relay (in|out) type=(\d+) len=(\d+) ?(\S*)$")
# The stand-in closes every run with one of these lines.
RUN_END = ("ap settings:", "ap run ended:", "ap run failed:")


def available():
    """Why the ER cannot run here, or None."""
    for path in (WPA_SUPPLICANT, WPA_CLI):
        if not os.access(path, os.X_OK):
            return f"{os.path.basename(path)} is not installed (Debian's wpasupplicant)"
    return None


def fields(text):
    """key=value words of an event line as a dict (values without blanks)."""
    return dict(w.split("=", 1) for w in text.split() if "=" in w)


class Mark:
    """A registrar's state before a command: its event count, its log's
    size and the time."""
    __slots__ = ("events", "log", "at")

    def __init__(self, events, log, at):
        self.events, self.log, self.at = events, log, at


class Event:
    __slots__ = ("name", "text", "fields", "at")

    def __init__(self, name, text, at):
        self.name, self.text, self.at = name, text, at
        self.fields = fields(text)

    def __repr__(self):
        return f"{self.name} {self.text}"


class Registrar:
    """One wpa_supplicant ER on host `host` (a lab.Host).

    Stopped (by its PID) and its files removed when the lab closes, or by
    stop(). Every event the monitor saw is in .events, in order.
    """

    _serial = 0

    def __init__(self, lab, host, name=None, uuid=None):
        Registrar._serial += 1
        n = Registrar._serial
        self.lab, self.host = lab, host
        self.name = name or f"registrar-{n}"
        self.dir = os.path.join(lab.dir, f"er{n}")
        self.ctrl_dir = os.path.join(self.dir, "ctrl")
        self.log_path = os.path.join(self.dir, "wpa_supplicant.log")
        self.uuid = uuid or f"27ea801a-9e5c-4e73-bd82-f89cbcd1{n:04x}"
        self.events = []
        self._cond = threading.Condition()
        self._proc = None
        self._mon = None
        self._mon_path = None
        self._reader = None
        self._reader_end = None
        self._stopping = False

    # -- lifecycle

    def start(self):
        os.makedirs(self.ctrl_dir)
        conf = os.path.join(self.dir, "wpa_supplicant.conf")
        with open(conf, "w") as f:
            # ap_scan=0: the wired driver neither scans nor associates.
            f.write(f"ctrl_interface={self.ctrl_dir}\nap_scan=0\nupdate_config=0\n"
                    f"uuid={self.uuid}\ndevice_name={self.name}\nmanufacturer=lab\n"
                    f"model_name=er\nmodel_number=1\nserial_number={self.uuid[-4:]}\n"
                    "device_type=1-0050F204-1\nos_version=01020300\nconfig_methods=label keypad\n")
        err_path = os.path.join(self.dir, "wpa_supplicant.stderr")
        main_thread = threading.current_thread() is threading.main_thread()

        def preexec():
            # The supplicant dies with the test process, even on SIGKILL.
            if main_thread:
                L._libc.prctl(L._PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        with open(err_path, "wb") as err:
            self._proc = self.host.popen([WPA_SUPPLICANT, "-D", "wired", "-i", self.host.ifname,
                                          "-c", conf, "-d", "-t", "-f", self.log_path],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                         preexec_fn=preexec)
        sock_path = os.path.join(self.ctrl_dir, self.host.ifname)
        L.wait_until(lambda: os.path.exists(sock_path) or self._proc.poll() is not None, 10,
                     message=lambda: f"control socket of {self.name}\n{self.log_tail()}")
        if self._proc.poll() is not None:
            with open(err_path, errors="replace") as f:
                raise AssertionError(f"wpa_supplicant exited with {self._proc.returncode}: "
                                     f"{f.read()}\n{self.log_tail()}")
        self._attach(sock_path)
        return self

    def _attach(self, sock_path):
        self._mon_path = os.path.join(self.dir, "monitor")
        self._mon = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._mon.bind(self._mon_path)
        self._mon.connect(sock_path)
        self._mon.settimeout(5)
        self._mon.send(b"ATTACH")
        reply = self._mon.recv(4096)
        if reply.strip() != b"OK":
            raise AssertionError(f"ATTACH answered {reply!r}")
        self._mon.settimeout(None)
        self._reader = threading.Thread(target=self._read_events, daemon=True)
        self._reader.start()

    def _read_events(self):
        while True:
            try:
                data = self._mon.recv(8192)
            except OSError as e:
                self._reader_end = f"monitor: {e}"
                return
            if not data:
                self._reader_end = "monitor shut down"
                return
            m = _EVENT.match(data.decode(errors="replace").rstrip("\n"))
            if not m:
                continue  # an answer to a command of ours (none after ATTACH)
            with self._cond:
                self.events.append(Event(m.group(2), m.group(3), time.monotonic()))
                self._cond.notify_all()

    def stop(self):
        """SIGTERM to the supplicant's PID and wait; idempotent."""
        if self._stopping:
            return
        self._stopping = True
        if self._mon is not None:
            try:
                self._mon.send(b"DETACH")
            except OSError:
                pass
        if self._proc is not None:
            L.end_process(self._proc)
        # The reader must be out of recv() before the descriptor is closed:
        # a new socket would get its number, and a recv() that had already
        # read the old number would take the new socket's datagrams.
        if self._mon is not None:
            self._mon.shutdown(socket.SHUT_RDWR)
            if self._reader is not None:
                self._reader.join(L.STOP_TIMEOUT)
            self._mon.close()
        shutil.rmtree(self.ctrl_dir, ignore_errors=True)

    def log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except FileNotFoundError:
            return 0

    def log_lines(self, since=0):
        """The complete lines of the debug log after byte offset `since`."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(since)
                data = f.read()
        except FileNotFoundError:
            return []
        return data[:data.rfind(b"\n") + 1].decode(errors="replace").splitlines()

    def wait_log(self, pattern, since=0, timeout=RUN_TIMEOUT):
        """The first debug-log line after byte offset `since` that matches
        `pattern` (a compiled regex)."""
        def found():
            return next((line for line in self.log_lines(since) if pattern.search(line)), None)
        return L.wait_until(found, timeout, message=lambda: f"{self.name}: {pattern.pattern!r} in its log"
                                                            f"\n{self.log_tail()}")

    def log_tail(self, lines=60):
        """The end of the supplicant's log, and its control-interface and
        ER lines before that (the rest is mostly key hex dumps)."""
        try:
            with open(self.log_path, errors="replace") as f:
                log = f.readlines()
        except OSError:
            return "(no log)"
        head = [line for line in log[:-lines] if "CTRL" in line or "WPS ER" in line or f": {self.host.ifname}: " in line]
        state = "monitor reader " + ("running" if self._reader and self._reader.is_alive()
                                     else f"ended ({self._reader_end})")
        return "".join(head[-40:]) + "...\n" + "".join(log[-lines:]) + state

    # -- commands

    def cli(self, *args, timeout=10):
        """One wpa_cli command; returns its output without the trailing LF.
        wpa_cli runs in no namespace of its own: the control interface is a
        file."""
        res = subprocess.run([WPA_CLI, "-p", self.ctrl_dir, "-i", self.host.ifname, *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=timeout)
        return (res.stdout + res.stderr).rstrip("\n")

    def command(self, *args):
        """A wpa_cli command that must answer OK; returns a Mark of the
        moment before it. A FAIL shows the ER's own reason (its log lines
        since the command)."""
        mark = Mark(len(self.events), self.log_size(), time.monotonic())
        out = self.cli(*args)
        if out.splitlines()[-1:] != ["OK"]:
            why = "\n".join(line for line in self.log_lines(mark.log) if "WPS" in line or "CTRL" in line)
            raise AssertionError(f"wpa_cli {' '.join(args)}: {out!r}\n--- its log since ---\n{why}\n"
                                 f"--- log ---\n{self.log_tail()}")
        return mark

    def start_er(self, router_ip):
        """wps_er_start filtered on the router's address; returns the event
        mark before it."""
        return self.command("wps_er_start", router_ip).events

    def wait_run_done(self, mark):
        """Waits for the ER's own end of the run its command at `mark` began."""
        return self.wait_log(_RUN_DONE, mark.log)

    # -- events

    def wait_event(self, names, since=0, timeout=RUN_TIMEOUT, where=None):
        """The first event at or after index `since` named `names` (a name or
        a tuple of names) for which `where(event)` holds; fails after
        `timeout` seconds with the events seen and the log's tail."""
        if isinstance(names, str):
            names = (names,)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for ev in self.events[since:]:
                    if ev.name in names and (where is None or where(ev)):
                        return ev
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = "\n".join(f"  {e!r}" for e in self.events[since:])
                    raise L.WaitTimeout(f"{self.name}: no {'/'.join(names)} within {timeout:g}s;"
                                        f" events:\n{seen}\n--- log ---\n{self.log_tail()}")
                self._cond.wait(left)


class AccessPoint(L.CapturedOutput):
    """`wps-standin ap` on one LAN of a lab; its standard output and error
    go to files of the lab. Stopped by its PID (stop(), or the lab's close)."""

    def __init__(self, lab, pin, ssid, auth, encr, key=None, index=0, extra=()):
        self.lab, self.index = lab, index
        self.settings = dict(ssid=ssid, auth=auth, encr=encr, key=key)
        self.stdout_path = os.path.join(lab.dir, f"ap{index}.stdout")
        self.stderr_path = os.path.join(lab.dir, f"ap{index}.stderr")
        argv = [L.find_binary("wps-standin"), "ap", "--index", str(index), "--pin", pin,
                "--ssid", ssid, "--auth", auth, "--encr", encr]
        if key is not None:
            argv += ["--key", key]
        self.argv = argv + list(extra)
        self._proc = None

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self._proc = self.lab.popen_in_router(self.argv, stdin=subprocess.DEVNULL,
                                                  stdout=out, stderr=err)
        L.wait_until(lambda: self._bound() or self._proc.poll() is not None, 10,
                     message=lambda: f"relay port of the stand-in\n{self.describe()}")
        if self._proc.poll() is not None:
            raise AssertionError(f"wps-standin ap exited with {self._proc.returncode}\n{self.describe()}")
        S.attach(self.lab, self.index)
        return self

    def _bound(self):
        port = S.WPS_PORT_BASE + self.index
        return any(s.local_ip == "127.0.0.1" and s.local_port == port for s in self.lab.udp_sockets())

    def stop(self):
        return L.end_process(self._proc) if self._proc else None

    def lines(self, prefix=""):
        return [line for line in self.stdout.splitlines() if line.startswith(prefix)]

    def describe(self):
        return f"--- ap stdout ---\n{self.stdout}--- ap stderr ---\n{self.stderr}"


class Message:
    """One message on the relay as the stand-in printed it."""
    __slots__ = ("dir", "type", "len", "name")

    def __init__(self, direction, kind, length, name):
        self.dir, self.type, self.len, self.name = direction, int(kind), int(length), name

    def __repr__(self):
        return f"{self.dir} {self.name or '-'} type={self.type} len={self.len}"


def messages(lines):
    """The relay messages among the stand-in's lines."""
    return [Message(*m.groups()) for m in map(_RELAY.match, lines) if m]


class Run:
    """One registration run: its final registrar event, the time from the
    wpa_cli command to that event, and the stand-in's lines of the run."""

    def __init__(self, end, seconds, lines):
        self.end, self.seconds, self.lines = end, seconds, lines
        self.messages = messages(lines)
        self.closing = [line for line in lines if line.startswith(RUN_END)]

    def names(self, direction=None):
        """Message names in order, of one direction ("in", "out") or both."""
        return [m.name for m in self.messages if direction is None or m.dir == direction]


def run(ap, ers_and_commands):
    """Runs at once, one per (registrar, wpa_cli words) pair, each to its
    final event (WPS-ER-AP-SETTINGS and the learn's own closing WPS-FAIL,
    WPS-SUCCESS, or WPS-FAIL), the registrar's own end of it and the
    stand-in's closing line of each; a list of Run. The stand-in's lines are
    those of all the runs together. Each registrar takes its next command
    once this returns."""
    before = ap.stdout.splitlines()
    closed = sum(line.startswith(RUN_END) for line in before)
    started = [None] * len(ers_and_commands)
    if len(started) == 1:
        er, words = ers_and_commands[0]
        started[0] = (er, er.command(*words))
    else:
        # Every command from a thread of its own, released together.
        gate = threading.Barrier(len(started))
        failed = []

        def issue(i, er, words):
            gate.wait(10)
            try:
                started[i] = (er, er.command(*words))
            except AssertionError as e:
                failed.append(e)
        threads = [threading.Thread(target=issue, args=(i, er, words))
                   for i, (er, words) in enumerate(ers_and_commands)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(RUN_TIMEOUT)
        if failed or None in started:
            raise AssertionError(f"commands not accepted: {failed}")
    ends = []
    for er, mark in started:
        try:
            done = er.wait_run_done(mark)
            if not any(_FINAL_LOGGED.search(line) for line in er.log_lines(mark.log)):
                raise AssertionError(f"{er.name} dropped the run with no event: {done!r}\n{er.log_tail()}")
            end = er.wait_event(("WPS-ER-AP-SETTINGS", "WPS-SUCCESS", "WPS-FAIL"), mark.events)
            if end.name == "WPS-ER-AP-SETTINGS":
                er.wait_event("WPS-FAIL", mark.events)
        except (L.WaitTimeout, AssertionError) as e:
            raise AssertionError(f"{e}\n{ap.describe()}") from None
        ends.append((end, end.at - mark.at))
    L.wait_until(lambda: sum(line.startswith(RUN_END) for line in ap.stdout.splitlines()) >= closed + len(started),
                 RUN_TIMEOUT, message=lambda: f"the stand-in's closing lines\n{ap.describe()}")
    lines = ap.stdout.splitlines()[len(before):]
    return [Run(end, seconds, lines) for end, seconds in ends]


def has_ap_mode():
    """Whether the built stand-in has its `ap` mode (a stand-in without it
    calls the command unknown)."""
    try:
        res = subprocess.run(L.target_argv([L.find_binary("wps-standin"), "ap"]), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=30)
    except (L.LabError, OSError, subprocess.SubprocessError):
        return False
    return "unknown command" not in res.stdout


def skip_unless_runnable():
    """Skips the calling test or module where a registration cannot run: a
    cross build (the registrar is a host binary), no wpa_supplicant, or a
    stand-in built without ap."""
    if L.EMULATOR:
        raise unittest.SkipTest("the registrar is a host binary; the registration is a native test")
    why = available()
    if why:
        raise unittest.SkipTest(why)
    if not has_ap_mode():
        raise unittest.SkipTest("the stand-in WPS process has no ap mode")


def start_registrar(testcase, lab, host, **kw):
    """A started Registrar, stopped by a cleanup of the test case (which runs
    before the lab's own close)."""
    er = Registrar(lab, host, **kw)
    testcase.addCleanup(er.stop)
    return er.start()

"""The NVRAM store under the nvram command and under the daemon.

The nvram command on real store files in temporary directories: set, get,
unset and show, its usage, and the store's faults. Then a store that is
missing, unreadable, unwritable, full or cut in the middle of a record under
the daemon: it starts with what it can read and the defaults; a subscriber
count it cannot write is dropped quietly (SUBSCRIBE is still answered 200);
the nvram tool reports a clear error and leaves the store as it was."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import fault_support as F
import gena_support as G
import lab as L
import soap_support as S

NVRAM = os.path.join(L.BUILD, "nvram")
EMULATOR = L.EMULATOR  # a cross build's
NOBODY = 65534
STORE_MAX = 64 * 1024  # the documented bound of the store file
EXIT_UNSET = 1
EXIT_USAGE = 2
EXIT_STORE = 3
SUBC_KEY = "lan_upnp_wfa_subc_num"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def nvram(store, *args, prefix=()):
    return subprocess.run([*prefix, *F.target_argv([L.find_binary("nvram"), *args])],
                          env=dict(os.environ, NVRAM_FILE=store),
                          capture_output=True, text=True, timeout=30)


def snapshot(path):
    """What is at the path: ('file', bytes), ('dir', entries) or None."""
    if os.path.isdir(path):
        return ("dir", sorted(os.listdir(path)))
    try:
        with open(path, "rb") as f:
            return ("file", f.read())
    except FileNotFoundError:
        return None
    except NotADirectoryError:
        return ("no directory", None)


def assert_tool_refuses(t, store, words, prefix=()):
    """`nvram set` fails with one clear line naming the store, and the store
    is as it was."""
    before = snapshot(store)
    res = nvram(store, "set", "probe=" + "p" * 20, prefix=prefix)
    t.assertEqual(res.returncode, EXIT_STORE, res)
    t.assertEqual(res.stderr.count("\n"), 1, res.stderr)
    t.assertIn(store, res.stderr)
    for word in words:
        t.assertIn(word, res.stderr)
    t.assertEqual(snapshot(store), before, "the store changed")


def subscribe_ok(t, lab, rx):
    seen = len(rx.events)
    reply = G.subscribe(lab, 0, rx.url("/cb"))
    t.assertEqual(reply.status, 200, reply)
    rx.wait_events(seen + 1)
    return reply


def server_header(lab):
    reply = S.ControlPoint(lab, 0).call("GetAPSettings", S.arg("NewMessage", S.b64(b"M1")))
    return L.header(reply.headers, "server")


class NvramTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(NVRAM, os.X_OK):
            raise AssertionError(f"{NVRAM} not built (set ZAVUPNP_BUILD to the build directory)")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zav-nvram-tool-")
        os.chmod(self.dir, 0o755)  # reachable for the unprivileged runs
        self.store = os.path.join(self.dir, "nvram.db")
        self.addCleanup(self._remove_dir)

    def _remove_dir(self):
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                path = os.path.join(root, name)
                if not os.path.islink(path):
                    os.chmod(path, 0o700)
        os.chmod(self.dir, 0o700)
        shutil.rmtree(self.dir)

    def nvram(self, *args, store=None, unprivileged=False):
        env = dict(os.environ, NVRAM_FILE=store or self.store)
        extra = {}
        if unprivileged and os.geteuid() == 0:
            # As root the permission bits bind only another user.
            extra = dict(user=NOBODY, group=NOBODY, extra_groups=[])
        return subprocess.run([*EMULATOR, NVRAM, *args], env=env, capture_output=True, timeout=30, **extra)

    def assert_store_error(self, result, *words, store=None):
        self.assertEqual(result.returncode, EXIT_STORE, result)
        message = result.stderr.decode()
        self.assertEqual(message.count("\n"), 1, message)
        self.assertIn(store or self.store, message)
        for word in words:
            self.assertIn(word, message)

    def test_set_get_unset_show(self):
        values = [
            ("a", b"1"),
            ("eq", b"x=y=z"),
            ("lines", b"one\ntwo\n"),
            ("slash", b"back\\slash\\n"),
            ("empty", b""),
        ]
        for name, value in values:
            r = self.nvram("set", os.fsencode(name) + b"=" + value)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""), name)
        for name, value in values:
            r = self.nvram("get", name)
            self.assertEqual((r.returncode, r.stdout), (0, value + b"\n"), name)

        r = self.nvram("show")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"".join(os.fsencode(n) + b"=" + v + b"\n" for n, v in values))

        self.assertEqual(self.nvram("set", "a=2").returncode, 0)
        self.assertEqual(self.nvram("get", "a").stdout, b"2\n")

        self.assertEqual(self.nvram("unset", "a").returncode, 0)
        r = self.nvram("get", "a")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (EXIT_UNSET, b"", b""))
        self.assertEqual(self.nvram("unset", "a").returncode, 0)
        shown = self.nvram("show").stdout.splitlines()
        self.assertFalse([line for line in shown if line.startswith(b"a=")])

    def test_missing_store_is_empty(self):
        r = self.nvram("get", "a")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (EXIT_UNSET, b"", b""))
        r = self.nvram("show")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(self.nvram("unset", "a").returncode, 0)
        self.assertFalse(os.path.exists(self.store))

        deep = os.path.join(self.dir, "var", "lib", "nvram", "nvram.db")
        self.assertEqual(self.nvram("set", "a=1", store=deep).returncode, 0)
        self.assertEqual(self.nvram("get", "a", store=deep).stdout, b"1\n")

    def test_usage(self):
        cases = [
            [],
            ["get"],
            ["get", "a", "b"],
            ["get", ""],
            ["get", "a=b"],
            ["set"],
            ["set", "novalue"],
            ["set", "=value"],
            ["set", "a=1", "b=2"],
            ["unset"],
            ["unset", "a=1"],
            ["show", "a"],
            ["list"],
            ["GET", "a"],
        ]
        for args in cases:
            r = self.nvram(*args)
            self.assertEqual(r.returncode, EXIT_USAGE, args)
            self.assertEqual(r.stdout, b"", args)
            self.assertTrue(r.stderr.startswith(b"usage: nvram "), (args, r.stderr))
            self.assertEqual(r.stderr.count(b"\n"), 1, args)
        self.assertFalse(os.path.exists(self.store))

    def test_directory_at_store_path(self):
        os.mkdir(self.store)
        for args in (["get", "a"], ["show"], ["set", "a=1"], ["unset", "a"]):
            self.assert_store_error(self.nvram(*args), "Is a directory")
        self.assertTrue(os.path.isdir(self.store))
        self.assertEqual(os.listdir(self.store), [])

    def test_unreadable_store(self):
        self.assertEqual(self.nvram("set", "a=1").returncode, 0)
        before = read_bytes(self.store)
        os.chmod(self.store, 0)
        os.chmod(self.store + ".lock", 0o666)
        os.chmod(self.dir, 0o777)  # writable: only the failed read keeps the store
        for args in (["get", "a"], ["show"], ["set", "b=2"], ["unset", "a"]):
            self.assert_store_error(self.nvram(*args, unprivileged=True), "Permission denied")
        self.assertEqual(read_bytes(self.store), before)

    def test_unwritable_store(self):
        sub = os.path.join(self.dir, "ro")
        os.mkdir(sub)
        store = os.path.join(sub, "nvram.db")
        self.assertEqual(self.nvram("set", "a=1", store=store).returncode, 0)
        before = read_bytes(store)
        os.chmod(store, 0o644)
        os.chmod(store + ".lock", 0o666)
        os.chmod(sub, 0o555)

        for args in (["set", "a=2"], ["set", "b=1"], ["unset", "a"]):
            r = self.nvram(*args, store=store, unprivileged=True)
            self.assert_store_error(r, "Permission denied", store=store)
        self.assertEqual(read_bytes(store), before)
        self.assertEqual(sorted(os.listdir(sub)), ["nvram.db", "nvram.db.lock"])
        r = self.nvram("get", "a", store=store, unprivileged=True)
        self.assertEqual((r.returncode, r.stdout), (0, b"1\n"))

    def test_store_in_place_of_a_directory_component(self):
        with open(os.path.join(self.dir, "file"), "w") as f:
            f.write("x")
        store = os.path.join(self.dir, "file", "nvram.db")
        self.assert_store_error(self.nvram("set", "a=1", store=store), "Not a directory", store=store)

    def test_truncated_store(self):
        content = b"a=1\nb=x\\ny\nc=tor"
        with open(self.store, "wb") as f:
            f.write(content)
        r = self.nvram("show")
        self.assertEqual(r.stdout, b"a=1\nb=x\ny\n")  # what could be read
        self.assert_store_error(r, "truncated")
        r = self.nvram("get", "a")
        self.assertEqual(r.stdout, b"1\n")
        self.assert_store_error(r, "truncated")
        for args in (["set", "d=4"], ["unset", "a"]):
            self.assert_store_error(self.nvram(*args), "truncated")
        self.assertEqual(read_bytes(self.store), content)

    def test_store_size_bound(self):
        # "big=" + value + "\n" fills the store exactly.
        fits = b"x" * (STORE_MAX - 5)
        self.assertEqual(self.nvram("set", b"big=" + fits).returncode, 0)
        self.assertEqual(self.nvram("get", "big").stdout, fits + b"\n")
        before = read_bytes(self.store)
        r = self.nvram("set", "more=1")
        self.assert_store_error(r, str(STORE_MAX))
        self.assertEqual(read_bytes(self.store), before)


class UnreadableAtStart(unittest.TestCase):
    """No interface can be named: the start fails cleanly."""

    def test_start_without_a_readable_store(self):
        for case in ("missing", "directory at the path", "directory is a file"):
            with self.subTest(case):
                lab = L.Lab.for_test(self)
                store = os.path.join(lab.dir, "store")
                if case == "directory at the path":
                    os.mkdir(store)
                elif case == "directory is a file":
                    shutil.copy(lab.nvram_file, store)
                    store = os.path.join(store, "nvram")
                d = lab.start_daemon(wait_ready=False, env={"NVRAM_FILE": store})
                self.assertEqual(d.wait(), 1, d.describe())
                self.assertIn(L.INIT_FAILED, d.stdout, d.describe())
                self.assertEqual(d.stderr, "zavupnp: setting lan_hwaddr is not set: the device UUID comes from six "
                                           "zero bytes\n"
                                           "zavupnp: settings snapshot failed: it names no LAN interface "
                                           "(lan_ifname, lan<N>_ifname)\n", d.describe())
                self.assertIsNone(lab.read_pid_file())
                get = nvram(store, "get", "lan_ifname")
                if case == "missing":
                    self.assertEqual((get.returncode, get.stderr), (EXIT_UNSET, ""), get)
                    self.assertIsNone(snapshot(store), "the daemon created a store")
                else:
                    self.assertEqual(get.returncode, EXIT_STORE, get)
                    self.assertIn("cannot read the store", get.stderr)
                    assert_tool_refuses(self, store, ["cannot"])


class StoreFaults(unittest.TestCase):
    def setUp(self):
        self.lab = L.Lab.for_test(self)

    def start(self, **kw):
        self.daemon = self.lab.start_daemon(**kw)
        G.attach(self.lab)
        self.rx = G.receiver(self, self.lab, self.lab.client_ip(0))
        self.fds = F.fd_table(self.daemon)

    def finish(self):
        F.assert_serves(self, self.lab)
        F.assert_same_fds(self, self.daemon, self.fds, "the store fault")
        F.stop_clean(self, self.lab, self.daemon)

    def test_cut_in_the_middle_of_a_record(self):
        store = self.lab.nvram_file
        self.lab.nvram_set("os_version", "9.9")
        with open(store, "ab") as f:
            f.write(b"os_name=Zavo")  # the writer died here
        self.start()
        # The record that was cut is not taken; the settings before it are.
        self.assertEqual(server_header(self.lab), "POSIX, UPnP/1.0 UPnP Stack/9.9")
        assert_tool_refuses(self, store, ["truncated store", "byte"])

        subscribe_ok(self, self.lab, self.rx)
        # The daemon's write keeps every complete record.
        for name, value in (("lan_ifname", "lan0"), ("lan_hwaddr", L.DEFAULT_HWADDR), ("os_version", "9.9"),
                            (SUBC_KEY, "1")):
            self.assertEqual(self.lab.nvram_get(name), value, name)
        self.finish()

    def test_store_turned_into_a_directory_while_serving(self):
        store = self.lab.nvram_file
        self.start()
        saved = snapshot(store)[1]
        os.unlink(store)
        os.mkdir(store)
        subscribe_ok(self, self.lab, self.rx)
        self.assertEqual(snapshot(store), ("dir", []))
        assert_tool_refuses(self, store, ["cannot read the store", "Is a directory"])
        self.assertEqual(self.daemon.stderr, "")
        F.assert_serves(self, self.lab)
        F.assert_same_fds(self, self.daemon, self.fds, "the failed writes")

        # Put back, the store is read again at the next restart.
        os.rmdir(store)
        with open(store, "wb") as f:
            f.write(saved)
        self.daemon.signal(signal.SIGUSR1)
        self.daemon.wait_ready(count=2)
        G.attach(self.lab)
        F.assert_serves(self, self.lab)
        F.assert_same_fd_shape(self, self.daemon, self.fds)
        F.stop_clean(self, self.lab, self.daemon)

    def test_full_store(self):
        store = self.lab.nvram_file
        # Filled up to 10 bytes below the bound: the count's record does not fit.
        room = STORE_MAX - os.path.getsize(store) - len("filler=\n") - 10
        self.lab.nvram_set("filler", "z" * room)
        self.assertEqual(os.path.getsize(store), STORE_MAX - 10)
        self.start()
        before = snapshot(store)
        subscribe_ok(self, self.lab, self.rx)
        self.assertEqual(snapshot(store), before)
        assert_tool_refuses(self, store, ["larger than"])
        self.finish()

    def test_read_only_store(self):
        # The store's directory is mounted read-only for the daemon alone.
        store_dir = os.path.join(self.lab.dir, "store")
        os.mkdir(store_dir)
        store = os.path.join(store_dir, "nvram")
        shutil.copy(self.lab.nvram_file, store)
        self.lab.nvram_file = store
        wrapper = F.wrapper_script(self.lab, "read-only-store", [
            f'mount --bind "{store_dir}" "{store_dir}"',
            f'mount -o remount,ro,bind "{store_dir}" "{store_dir}"',
        ])
        self.start(binary=wrapper)
        before = snapshot(store)
        subscribe_ok(self, self.lab, self.rx)
        self.assertEqual(snapshot(store), before)
        assert_tool_refuses(self, store, ["Read-only file system"], prefix=F.in_daemon_mounts(self.daemon, []))
        # Outside the daemon's mounts the store is writable, and untouched.
        self.assertIsNone(self.lab.nvram_get(SUBC_KEY))
        self.finish()


if __name__ == "__main__":
    unittest.main()

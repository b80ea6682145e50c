"""An NVRAM store that is missing, unreadable, unwritable, full or cut in the
middle of a record. The daemon starts with what it can read and the
defaults; a subscriber count it cannot write is dropped quietly (SUBSCRIBE
is still answered 200); the nvram tool reports a clear error and leaves the
store as it was."""

import os
import shutil
import signal
import subprocess
import unittest

import fault_support as F
import gena_support as G
import lab as L
import soap_support as S

SUBC_KEY = "lan_upnp_wfa_subc_num"
STORE_MAX = 64 * 1024  # the store's documented size bound
EXIT_UNSET = 1
EXIT_STORE = 3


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

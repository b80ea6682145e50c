"""What `cmake --install` stages, and the packaging files.

The staged file list is the documented one exactly (this build, each
component, and a tree configured without the stand-ins); the binaries need
nothing but libc at run time; every shell script passes shellcheck; the
procd init script and the systemd unit run the daemon itself (it takes
over a pid file left behind) with one stop timeout; the systemd unit passes
systemd-analyze verify; and the OpenWrt recipe parses against a stub of the build system's
includes and installs what the CMake install staged.
"""

import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

BUILD = os.environ.get("ZAVUPNP_BUILD", "/work/main/build")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(SOURCE, "packaging")

# The documented layout under the prefix /usr, with the file modes.
DAEMON = {
    "usr/sbin/zavupnp": 0o755,
    "usr/share/man/man8/zavupnp.8": 0o644,
    "usr/share/zavupnp/zavupnp.init": 0o755,
    "usr/share/zavupnp/zavupnp.service": 0o644,
}
STANDINS = {
    "usr/bin/nvram": 0o755,
    "usr/bin/wps-standin": 0o755,
    "usr/share/man/man1/nvram.1": 0o644,
    "usr/share/man/man1/wps-standin.1": 0o644,
}

# Run-time libraries allowed: libc and its dynamic loader (which holds the
# stack-protector guard on MIPS and ARM), and with ZAVUPNP_PLATFORM_LIBS the
# platform's three libraries.
LIBC = re.compile(r"^(libc\.so\.\d+|ld[-.].*)$")
PLATFORM_LIBS = {"libnvram.so", "libwlzavcrypto.so", "libwlzavshared.so"}

# rc.common sources the init script and then reads these; shellcheck cannot
# know that and calls them unused (SC2034).
RC_COMMON_GLOBALS = "SC2034"
# Every finding counts, notes included (unquoted expansions are notes); a
# script that means it says so with a "# shellcheck disable=" comment.
SHELLCHECK_SEVERITY = "--severity=style"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and key.split(":", 1)[0] == name:
                return value
    return ""


def on(value):
    return value.upper() in ("ON", "1", "YES", "TRUE", "Y")


def staged_tree(root):
    """Relative path -> permission bits of every file below root."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            out[os.path.relpath(path, root)] = os.lstat(path).st_mode & 0o7777
    return out


class Staging:
    """Temporary staging roots, removed by the test's cleanups."""

    def __init__(self, test):
        self.test = test

    def tmpdir(self):
        d = tempfile.mkdtemp(prefix="zav-install-")
        self.test.addCleanup(shutil.rmtree, d, ignore_errors=True)
        return d

    def install(self, build, component=None):
        root = self.tmpdir()
        argv = ["cmake", "--install", build, "--prefix", "/usr"]
        if component:
            argv += ["--component", component]
        res = run(argv, env=dict(os.environ, DESTDIR=root))
        self.test.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        return root


def needed_libraries(path):
    res = run(["readelf", "-d", path])
    if res.returncode != 0:
        raise AssertionError(f"readelf -d {path}: {res.stderr}")
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", res.stdout)


@unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
class InstallLayout(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")):
            self.fail(f"{BUILD} is not a configured build tree (set ZAVUPNP_BUILD)")
        self.staging = Staging(self)
        self.standins = (on(cache_value(BUILD, "ZAVUPNP_STANDINS"))
                         and not on(cache_value(BUILD, "ZAVUPNP_PLATFORM_LIBS")))

    def test_this_build_and_its_components(self):
        expected = dict(DAEMON, **(STANDINS if self.standins else {}))
        self.assertEqual(staged_tree(self.staging.install(BUILD)), expected)
        with self.subTest("component daemon"):
            self.assertEqual(staged_tree(self.staging.install(BUILD, "daemon")), DAEMON)
        with self.subTest("component standins"):
            self.assertEqual(staged_tree(self.staging.install(BUILD, "standins")),
                             STANDINS if self.standins else {})

    def test_a_tree_without_the_standins(self):
        tree = self.staging.tmpdir()
        argv = ["cmake", "-S", SOURCE, "-B", tree, "-DZAVUPNP_STANDINS=OFF", "-DZAVUPNP_TESTS=OFF"]
        toolchain = cache_value(BUILD, "CMAKE_TOOLCHAIN_FILE")
        if toolchain:
            argv.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
        res = run(argv)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        res = run(["cmake", "--build", tree, "--target", "zavupnp", f"-j{os.cpu_count() or 2}"])
        self.assertEqual(res.returncode, 0, res.stdout[-4000:] + res.stderr[-4000:])
        self.assertEqual(staged_tree(self.staging.install(tree)), DAEMON)

    @unittest.skipUnless(shutil.which("readelf"), "readelf (binutils) is not installed")
    def test_binaries_need_nothing_but_libc(self):
        if on(cache_value(BUILD, "ZAVUPNP_SANITIZE")) or on(cache_value(BUILD, "ZAVUPNP_FUZZ")):
            self.skipTest("a sanitizer build links the sanitizer run-times")
        root = self.staging.install(BUILD)
        allowed_extra = PLATFORM_LIBS if on(cache_value(BUILD, "ZAVUPNP_PLATFORM_LIBS")) else set()
        for rel, mode in staged_tree(root).items():
            if not mode & 0o111 or "/share/" in rel:
                continue
            with self.subTest(rel):
                libs = needed_libraries(os.path.join(root, rel))
                self.assertTrue(any(LIBC.match(lib) for lib in libs), libs)
                self.assertEqual([lib for lib in libs if not LIBC.match(lib) and lib not in allowed_extra], [])


def shell_scripts():
    """Every file of the source tree whose first line names a POSIX shell or
    bash (build trees and version control data left out)."""
    found = []
    for dirpath, dirs, files in os.walk(SOURCE):
        dirs[:] = [d for d in dirs if d != ".git" and not d.startswith("build") and d != "__pycache__"
                   and not (dirpath == SOURCE and d.startswith("build"))]
        for name in files:
            path = os.path.join(dirpath, name)
            try:
                with open(path, "rb") as f:
                    first = f.readline(200)
            except OSError:
                continue
            if re.match(rb"#!\s*(/usr)?/bin/(env\s+)?(ba)?sh\b", first):
                found.append(path)
    return sorted(found)


class ShellScripts(unittest.TestCase):
    @unittest.skipUnless(shutil.which("shellcheck"), "shellcheck is not installed (apt-get install shellcheck)")
    def test_shellcheck(self):
        scripts = shell_scripts()
        init = os.path.join(PACKAGING, "procd", "zavupnp.init")
        self.assertIn(init, scripts)
        self.assertIn(os.path.join(SOURCE, "scripts", "cross-test.sh"), scripts)
        for path in scripts:
            with self.subTest(os.path.relpath(path, SOURCE)):
                with open(path, "rb") as f:
                    procd = f.readline().split()[1:2] == [b"/etc/rc.common"]
                # rc.common scripts are POSIX sh, run by rc.common's shell.
                argv = ["shellcheck", "-x", SHELLCHECK_SEVERITY, path]
                if procd:
                    argv[1:1] = ["-s", "sh", "-e", RC_COMMON_GLOBALS]
                res = run(argv)
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)

    def test_procd_instance(self):
        """The instance as procd gets it, with procd's helpers stubbed: the
        daemon itself (a respawn runs the same command, and the daemon
        takes over a pid file left behind), and the unit's stop timeout."""
        harness = textwrap.dedent("""\
            procd_open_instance() { :; }
            procd_close_instance() { :; }
            procd_set_param() { name=$1; shift; echo "$name=$*"; }
            . "$1"
            start_service
            """)
        res = run(["sh", "-c", harness, "sh", os.path.join(PACKAGING, "procd", "zavupnp.init")])
        self.assertEqual(res.returncode, 0, res.stderr)
        params = dict(line.split("=", 1) for line in res.stdout.splitlines())
        self.assertEqual(params["command"], "/usr/sbin/zavupnp")
        self.assertEqual(params["respawn"], "3600 5 5")
        self.assertEqual(params["term_timeout"], unit_settings()["TimeoutStopSec"])


def unit_settings():
    """The systemd unit's Key=Value lines, comments left out."""
    with open(os.path.join(PACKAGING, "systemd", "zavupnp.service")) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines()
                    if "=" in line and not line.startswith(("#", ";")))


class SystemdUnit(unittest.TestCase):
    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_verify(self):
        staging = Staging(self)
        root = staging.install(BUILD, "daemon")
        with open(os.path.join(root, "usr/share/zavupnp/zavupnp.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/sbin/zavupnp\n", unit)
        # verify checks that the programs exist: point it at the staged daemon.
        unit_dir = staging.tmpdir()
        path = os.path.join(unit_dir, "zavupnp.service")
        with open(path, "w") as f:
            f.write(unit.replace("/usr/sbin/zavupnp", os.path.join(root, "usr/sbin/zavupnp")))
        res = run(["systemd-analyze", "verify", path])
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        # Unknown keys and bad values are only warnings, with the unit's name.
        self.assertNotIn("zavupnp.service", res.stdout + res.stderr)

    def test_runs_the_daemon_and_restarts_it_on_failure(self):
        unit = unit_settings()
        self.assertEqual(unit["ExecStart"], "/usr/sbin/zavupnp")
        self.assertNotIn("ExecStartPre", unit)  # the daemon takes over a pid file left behind
        self.assertEqual(unit["Restart"], "on-failure")


# Stand-ins for the OpenWrt build system's includes: just enough to parse a
# package recipe, check what every recipe must define, and run its
# Build/Prepare and Package/<name>/install recipes on their own.
STUB_RULES = """\
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
STAGING_DIR?=/stub/staging
BUILD_DIR?=/stub/build
"""
STUB_PACKAGE = """\
PKG_BUILD_DIR?=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR?=$(PKG_BUILD_DIR)/ipkg-install

define BuildPackage
$(foreach v,PKG_NAME PKG_VERSION PKG_RELEASE,$(if $($(v)),,$(error $(v) is not set)))
$(foreach d,Package/$(1) Package/$(1)/description Package/$(1)/install,$(if $(value $(d)),,$(error $(d) is not defined)))
$(eval $(Package/$(1)))
$(foreach v,SECTION CATEGORY TITLE,$(if $($(v)),,$(error Package/$(1) does not set $(v))))
stub-info:
\t@echo 'DEPENDS=$(DEPENDS)'
\t@echo 'CMAKE_OPTIONS=$(CMAKE_OPTIONS)'
\t@echo 'PKG_INSTALL=$(PKG_INSTALL)'
stub-prepare:
\t$(Build/Prepare)
stub-install:
\t$(call Package/$(1)/install,$(STAGE))
endef
"""


@unittest.skipUnless(shutil.which("make"), "make is not installed")
class OpenWrtRecipe(unittest.TestCase):
    def setUp(self):
        self.staging = Staging(self)
        self.stub = self.staging.tmpdir()
        for name, text in (("rules.mk", STUB_RULES), ("package.mk", STUB_PACKAGE), ("cmake.mk", "")):
            with open(os.path.join(self.stub, name), "w") as f:
                f.write(text)

    def make(self, target, **variables):
        argv = ["make", "--no-print-directory", "-C", os.path.join(PACKAGING, "openwrt"),
                f"TOPDIR={self.stub}", f"INCLUDE_DIR={self.stub}", "STAGING_DIR=/stub/staging",
                *(f"{k}={v}" for k, v in variables.items()), target]
        res = run(argv)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        return res.stdout

    def test_parses_and_builds_against_the_platform(self):
        self.make("-n")  # the whole recipe parses, the default goal included
        info = dict(line.split("=", 1) for line in self.make("stub-info").splitlines())
        self.assertEqual(sorted(info["DEPENDS"].split()), ["+libnvram", "+libwlzavcrypto", "+libwlzavshared"])
        options = info["CMAKE_OPTIONS"].split()
        for option in ("-DZAVUPNP_PLATFORM_LIBS=ON", "-DZAVUPNP_PLATFORM_LIBDIR=/stub/staging/usr/lib",
                       "-DZAVUPNP_STANDINS=OFF", "-DZAVUPNP_TESTS=OFF"):
            self.assertIn(option, options)
        self.assertEqual(info["PKG_INSTALL"], "1")  # the CMake install stages into PKG_INSTALL_DIR

    def test_prepare_copies_the_source_without_build_trees(self):
        build_dir = self.staging.tmpdir()
        self.make("stub-prepare", PKG_BUILD_DIR=build_dir)
        self.assertTrue(os.path.isfile(os.path.join(build_dir, "CMakeLists.txt")))
        self.assertTrue(os.path.isfile(os.path.join(build_dir, "upnp", "upnp.h")))
        left = [e for e in os.listdir(build_dir) if e == ".git" or e.startswith("build")]
        self.assertEqual(left, [])

    def test_package_holds_the_daemon_and_its_init_script(self):
        staged = self.staging.install(BUILD, "daemon")
        package = self.staging.tmpdir()
        self.make("stub-install", PKG_INSTALL_DIR=staged, STAGE=package)
        self.assertEqual(staged_tree(package), {"usr/sbin/zavupnp": 0o755, "etc/init.d/zavupnp": 0o755})
        with open(os.path.join(package, "etc/init.d/zavupnp"), "rb") as f:
            self.assertEqual(f.readline(), b"#!/bin/sh /etc/rc.common\n")


if __name__ == "__main__":
    unittest.main()

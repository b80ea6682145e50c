# SPDX-License-Identifier: BSD-2-Clause
"""What `cmake --install` stages, and the packaging files.

The staged file list is the documented default layout exactly (this build,
each component, and a tree configured without the stand-ins, whose
GNUInstallDirs directories move with their settings); the binaries need
nothing but libc at run time; the procd init script and the systemd unit
run the daemon itself (it takes over a pid file left behind) with one stop
timeout; the systemd unit passes systemd-analyze verify; and the OpenWrt
recipe parses against a stub of the build system's includes, also copied
into a feed, builds what ships, carries its licence fields and installs
what the CMake install staged. (shellcheck is one of
scripts/static-checks.sh.)
"""

import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The build tree of this checkout, unless ZAVUPNP_BUILD names one.
BUILD = os.environ.get("ZAVUPNP_BUILD", os.path.join(SOURCE, "build"))
PACKAGING = os.path.join(SOURCE, "packaging")

# The documented layout under the prefix /usr (GNUInstallDirs' defaults),
# with the file modes. Each component carries the licence.
LICENSE = {"usr/share/doc/zavupnp/LICENSE": 0o644}
DAEMON = {
    "usr/sbin/zavupnp": 0o755,
    "usr/share/man/man8/zavupnp.8": 0o644,
    "usr/share/zavupnp/zavupnp.init": 0o755,
    "usr/share/zavupnp/zavupnp.service": 0o644,
    **LICENSE,
}
STANDINS = {
    "usr/bin/nvram": 0o755,
    "usr/bin/wps-standin": 0o755,
    "usr/share/man/man1/nvram.1": 0o644,
    "usr/share/man/man1/wps-standin.1": 0o644,
    **LICENSE,
}

# Run-time libraries allowed: libc and its dynamic loader (which holds the
# stack-protector guard on MIPS and ARM), and with ZAVUPNP_PLATFORM_LIBS the
# platform's three libraries.
LIBC = re.compile(r"^(libc\.so\.\d+|ld[-.].*)$")
PLATFORM_LIBS = {"libnvram.so", "libwlzavcrypto.so", "libwlzavshared.so"}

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
        """Also with GNUInstallDirs' directories moved, as a vendor may."""
        tree = self.staging.tmpdir()
        moved = {"SBINDIR": "bin", "MANDIR": "man", "DATADIR": "lib", "DOCDIR": "share/licenses/zavupnp"}
        argv = ["cmake", "-S", SOURCE, "-B", tree, "-DZAVUPNP_STANDINS=OFF", "-DZAVUPNP_TESTS=OFF",
                *(f"-DCMAKE_INSTALL_{k}={v}" for k, v in moved.items())]
        toolchain = cache_value(BUILD, "CMAKE_TOOLCHAIN_FILE")
        if toolchain:
            argv.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
        res = run(argv)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        res = run(["cmake", "--build", tree, "--target", "zavupnp", f"-j{os.cpu_count() or 2}"])
        self.assertEqual(res.returncode, 0, res.stdout[-4000:] + res.stderr[-4000:])
        self.assertEqual(staged_tree(self.staging.install(tree)), {
            "usr/bin/zavupnp": 0o755,
            "usr/man/man8/zavupnp.8": 0o644,
            "usr/lib/zavupnp/zavupnp.init": 0o755,
            "usr/lib/zavupnp/zavupnp.service": 0o644,
            "usr/share/licenses/zavupnp/LICENSE": 0o644,
        })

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


class ProcdInitScript(unittest.TestCase):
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
$(if $(PKG_SOURCE)$(value Build/Prepare),,$(error neither PKG_SOURCE nor Build/Prepare: no source))
$(if $(PKG_SOURCE),$(if $(PKG_HASH),,$(error PKG_SOURCE without PKG_HASH)))
stub-info:
\t@echo 'DEPENDS=$(DEPENDS)'
\t@echo 'CMAKE_OPTIONS=$(CMAKE_OPTIONS)'
\t@echo 'PKG_INSTALL=$(PKG_INSTALL)'
\t@echo 'PKG_LICENSE=$(PKG_LICENSE)'
\t@echo 'PKG_LICENSE_FILES=$(PKG_LICENSE_FILES)'
\t@echo 'PKG_SOURCE=$(PKG_SOURCE)'
\t@echo 'PKG_SOURCE_URL=$(PKG_SOURCE_URL)'
\t@echo 'PREPARE=$(if $(value Build/Prepare),recipe,unpack)'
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

    def make(self, target, recipe_dir=os.path.join(PACKAGING, "openwrt"), **variables):
        argv = ["make", "--no-print-directory", "-C", recipe_dir,
                f"TOPDIR={self.stub}", f"INCLUDE_DIR={self.stub}", "STAGING_DIR=/stub/staging",
                *(f"{k}={v}" for k, v in variables.items()), target]
        res = run(argv)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        return res.stdout

    def info(self, **variables):
        return dict(line.split("=", 1) for line in self.make("stub-info", **variables).splitlines())

    def in_a_feed(self):
        """A copy of the recipe in a feed of its own, away from the source tree."""
        recipe_dir = os.path.join(self.staging.tmpdir(), "feed", "net", "zavupnp")
        os.makedirs(recipe_dir)
        shutil.copy(os.path.join(PACKAGING, "openwrt", "Makefile"), recipe_dir)
        return recipe_dir

    def test_parses_and_builds_against_the_platform(self):
        self.make("-n")  # the whole recipe parses, the default goal included
        info = self.info()
        self.assertEqual(sorted(info["DEPENDS"].split()), ["+libnvram", "+libwlzavcrypto", "+libwlzavshared"])
        options = info["CMAKE_OPTIONS"].split()
        for option in ("-DZAVUPNP_PLATFORM_LIBS=ON", "-DZAVUPNP_PLATFORM_LIBDIR=/stub/staging/usr/lib",
                       "-DZAVUPNP_STANDINS=OFF", "-DZAVUPNP_TESTS=OFF", "-DZAVUPNP_MAX_PAGE_SIZE=0x1000"):
            self.assertIn(option, options)
        # What ships: Release, and nothing else.
        self.assertEqual([o for o in options if o.startswith("-DCMAKE_BUILD_TYPE=")], ["-DCMAKE_BUILD_TYPE=Release"])
        self.assertEqual(info["PKG_INSTALL"], "1")  # the CMake install stages into PKG_INSTALL_DIR

    def test_licence_fields_name_the_licence_file(self):
        info = self.info()
        self.assertEqual(info["PKG_LICENSE"], "BSD-2-Clause")
        self.assertEqual(info["PKG_LICENSE_FILES"], "LICENSE")
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            text = f.read()
        self.assertIn("Copyright (c) 2026 The zavupnp developers\n", text)
        self.assertIn("Redistributions in binary form must reproduce the above copyright notice", text)

    def test_a_copy_in_a_feed_takes_the_release_tarball(self):
        recipe_dir = self.in_a_feed()
        info = self.info(recipe_dir=recipe_dir)
        self.assertEqual((info["PKG_SOURCE"], info["PKG_SOURCE_URL"], info["PREPARE"]),
                         ("zavupnp-1.1.0.tar.gz", "", "unpack"))
        info = self.info(recipe_dir=recipe_dir, ZAVUPNP_SOURCE_URL="https://mirror.example/zavupnp")
        self.assertEqual(info["PKG_SOURCE_URL"], "https://mirror.example/zavupnp")

    def test_prepare_copies_the_source_without_build_trees(self):
        """The local override, from a copy of the recipe in a feed."""
        recipe_dir = self.in_a_feed()
        info = self.info(recipe_dir=recipe_dir, ZAVUPNP_SOURCE_DIR=SOURCE)
        self.assertEqual((info["PKG_SOURCE"], info["PREPARE"]), ("", "recipe"))
        build_dir = self.staging.tmpdir()
        self.make("stub-prepare", recipe_dir=recipe_dir, PKG_BUILD_DIR=build_dir, ZAVUPNP_SOURCE_DIR=SOURCE)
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

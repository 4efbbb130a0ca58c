#!/usr/bin/env python3
"""The Debian package, built from a build tree and installed into a private root.

    python3 tests/package/test_package.py BUILD_DIR [unittest options]

It builds the package with packaging/deb/build-deb from BUILD_DIR's binaries,
checks what the archive holds, and then has dpkg install it into a private
root (`dpkg --root`, the maintainer scripts run outside a chroot with
DPKG_ROOT set) inside the end-to-end tests' namespace, where the rest of the
machine is read-only. systemctl, deb-systemd-helper and deb-systemd-invoke
are stubs that record every call. Each scenario checks every path and mode,
every call of the maintainer scripts, an upgrade over itself, the removal and
the purge.

Exit status 77 (skipped) where the namespaces or Debian's packaging tools are
not to be had.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

from qvharness.case import SKIP  # noqa: E402
from qvharness.common import HarnessError, read_text, write_file  # noqa: E402
from qvharness.namespace import PATH, Namespace, environment_problem, make_workdir  # noqa: E402

BUILD_DEB = os.path.join(SOURCE_DIR, "packaging", "deb", "build-deb")
UNIT = "quorvel-agent.service"
DOC = "usr/share/doc/quorvel-agent"

# Every file of the package with its mode; the directories leading to them are 0755.
FILES = {
    "usr/sbin/quorvel-agent": 0o755,
    "usr/sbin/quorvel-config": 0o755,
    f"lib/systemd/system/{UNIT}": 0o644,
    "usr/share/man/man8/quorvel-agent.8.gz": 0o644,
    "usr/share/man/man8/quorvel-config.8.gz": 0o644,
    f"{DOC}/README.md.gz": 0o644,
    f"{DOC}/configuration.md.gz": 0o644,
    f"{DOC}/files.md.gz": 0o644,
    f"{DOC}/log-lines.md.gz": 0o644,
    f"{DOC}/network-trace.md.gz": 0o644,
    f"{DOC}/copyright": 0o644,
    f"{DOC}/changelog.gz": 0o644,
    "usr/share/lintian/overrides/quorvel-agent": 0o644,
}
ROOT_DIRS = ["home/Quorvel", "home/Quorvel/bin", "home/Quorvel/etc"]
CREATED_LIST = "var/lib/quorvel-agent/created"

# What the maintainer scripts call, as the stubs record it: "{program} {arguments} [{script}]".
FIRST_CONFIGURE = [
    f"deb-systemd-helper unmask {UNIT} [postinst]",
    f"deb-systemd-helper --quiet was-enabled {UNIT} [postinst]",
    f"deb-systemd-helper enable {UNIT} [postinst]",
    "systemctl --system daemon-reload [postinst]",
    f"deb-systemd-invoke start {UNIT} [postinst]",
]
UPGRADE_CONFIGURE = FIRST_CONFIGURE[:-1] + [f"deb-systemd-invoke restart {UNIT} [postinst]"]
REMOVE = [
    f"deb-systemd-invoke stop {UNIT} [prerm]",
    "systemctl --system daemon-reload [postrm]",
    f"deb-systemd-helper mask {UNIT} [postrm]",
]
PURGE = [
    f"deb-systemd-helper purge {UNIT} [postrm]",
    f"deb-systemd-helper unmask {UNIT} [postrm]",
]

STUB = """#!/bin/sh
# Stub of {name} for the package test: records the call, changes nothing.
printf '%s\\n' "{name} $* [$DPKG_MAINTSCRIPT_NAME]" >> '{calls}'
[ "$DPKG_ROOT" = '{root}' ] || echo "{name}: DPKG_ROOT is '$DPKG_ROOT'" >> '{calls}'
if [ "{name} $1 $2" = "deb-systemd-helper --quiet was-enabled" ] && [ -e '{disabled}' ]; then
    exit 1
fi
exit 0
"""
STUBS = ("systemctl", "deb-systemd-helper", "deb-systemd-invoke")
# dpkg wants these in PATH; the namespace's /usr/sbin holds only what the test puts there.
SBIN_STUBS = ("ldconfig", "start-stop-daemon")

BUILD_DIR = ""
PACKAGE = {}  # "deb": its path, "control": its control fields, "listing": its tar listing; built once


def control_fields(text):
    fields = {}
    name = None
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def dependency_names(depends):
    """The package names of a Depends field, alternatives included."""
    names = []
    for group in depends.split(","):
        for alternative in group.split("|"):
            name = alternative.strip().split(" ")[0].split(":")[0]
            if name:
                names.append(name)
    return names


def build_package():
    if PACKAGE:
        return PACKAGE
    out = tempfile.mkdtemp(prefix="qv-package-", dir=os.environ.get("QV_E2E_TMPDIR", "/var/tmp"))
    r = subprocess.run(["sh", BUILD_DEB, BUILD_DIR, out], capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise HarnessError(f"build-deb failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    deb = r.stdout.strip().splitlines()[-1]
    PACKAGE["out"] = out
    PACKAGE["deb"] = deb
    PACKAGE["control"] = control_fields(subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True,
                                                       check=True).stdout)
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    PACKAGE["listing"] = listing.splitlines()
    return PACKAGE


class PrivateRoot:
    """A namespace whose machine is read-only, and a private root that dpkg installs into."""

    def __init__(self):
        self.workdir = make_workdir("qv-package-")
        w = self.workdir
        self.root = os.path.join(w, "root")
        self.stubs = os.path.join(w, "stubs")
        self.sbin = os.path.join(w, "sbin")
        self.calls_log = os.path.join(w, "calls.log")
        self.disabled = os.path.join(w, "disabled")
        # What the namespace shows as /home/Quorvel: a maintainer script that
        # forgets DPKG_ROOT would write here (or fail on the read-only machine).
        self.outside = os.path.join(w, "outside-home-quorvel")
        for d in (self.stubs, self.sbin, self.outside, os.path.join(self.root, "home"),
                  os.path.join(self.root, "var/log"), os.path.join(self.root, "run/systemd/system")):
            os.makedirs(d)
        admin = os.path.join(self.root, "var/lib/dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        write_file(os.path.join(admin, "status"), self._dependency_status(admin), encoding="utf-8")
        write_file(os.path.join(admin, "available"), "", encoding="utf-8")
        for name in STUBS:
            write_file(os.path.join(self.stubs, name),
                       STUB.format(name=name, calls=self.calls_log, root=self.root, disabled=self.disabled), 0o755)
        for name in SBIN_STUBS:
            write_file(os.path.join(self.sbin, name), f"#!/bin/sh\necho '{name} $*' >> '{self.calls_log}'\n", 0o755)
        self.ns = Namespace(w, self.outside, self.sbin, {}, {})
        self.ns.setup["readonly"] = True
        self.ns.setup["writable"] = [w]
        self.ns.start()

    @staticmethod
    def _dependency_status(admin):
        """The machine's status entries of the package's dependencies, so dpkg finds them installed."""
        stanzas = []
        for name in dependency_names(PACKAGE["control"].get("Depends", "")):
            r = subprocess.run(["dpkg-query", "-s", name], capture_output=True, text=True)
            if r.returncode != 0:
                continue  # dpkg then names what is missing
            fields = control_fields(r.stdout)
            list_name = name + (":" + fields["Architecture"] if fields.get("Multi-Arch") == "same" else "")
            open(os.path.join(admin, "info", list_name + ".list"), "w").close()
            stanzas.append(r.stdout.rstrip("\n") + "\n")
        return "\n".join(stanzas)

    def dpkg(self, *args):
        """Runs dpkg on the private root inside the namespace; returns the CompletedProcess."""
        env = {"PATH": f"{self.stubs}:{PATH}", "LANG": "C", "LC_ALL": "C"}
        argv = ["dpkg", f"--root={self.root}", "--force-script-chrootless", f"--log={self.root}/var/log/dpkg.log",
                *args]
        return subprocess.run(self.ns.command(argv), env=env, capture_output=True, text=True, timeout=120)

    def calls(self):
        """The recorded calls since the last look, and forgets them."""
        text = read_text(self.calls_log)
        if os.path.exists(self.calls_log):
            os.unlink(self.calls_log)
        return text.splitlines()

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, content, mode):
        path = self.path(relative)
        write_file(path, content, mode, encoding="utf-8")
        return path

    def package_state(self):
        r = subprocess.run(["dpkg-query", f"--admindir={self.root}/var/lib/dpkg", "-W", "-f=${Status}",
                            "quorvel-agent"], capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else "not known"

    def close(self):
        left = self.ns.close()
        if os.environ.get("QV_E2E_KEEP") != "1":
            shutil.rmtree(self.workdir, ignore_errors=True)
        return left


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build_package()

    def private_root(self):
        r = PrivateRoot()
        self.addCleanup(self.close_root, r)
        return r

    def close_root(self, r):
        self.assertEqual(r.close(), [], "processes left running in the namespace")

    def ok(self, result, what):
        self.assertEqual(result.returncode, 0, f"{what}:\n{result.stdout}{result.stderr}")
        return result

    def mode(self, path):
        st = os.lstat(path)
        return stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid

    def assert_package_files(self, r, present):
        for relative, mode in FILES.items():
            path = r.path(relative)
            if present:
                self.assertEqual(self.mode(path), (stat.S_IFREG, mode, 0, 0), relative)
            else:
                self.assertFalse(os.path.lexists(path), f"{relative} left behind")

    def assert_root_dirs(self, r, expected):
        """expected: relative path under home/Quorvel -> mode of a directory, or None for a file, for everything there."""
        found = {}
        base = r.path("home/Quorvel")
        if os.path.lexists(base):
            found[""] = self.mode(base)[1]
            for d, dirs, files in os.walk(base):
                for name in dirs + files:
                    p = os.path.join(d, name)
                    kind, mode, uid, gid = self.mode(p)
                    self.assertEqual((uid, gid), (0, 0), p)
                    found[os.path.relpath(p, base)] = mode if kind == stat.S_IFDIR else None
        self.assertEqual(found, expected)

    def assert_nothing_outside(self, r):
        self.assertEqual(os.listdir(r.outside), [], "a maintainer script wrote to /home/Quorvel instead of DPKG_ROOT")

    # ------------------------------------------------------------ the archive

    def test_archive_holds_the_files_with_their_modes_and_no_configuration(self):
        p = PACKAGE
        fields = p["control"]
        version = read_text(os.path.join(SOURCE_DIR, "src/exchange/status_report.h"))
        self.assertIn(f'VERSION[] = "{fields["Version"]}"', version, "the package version is the agent's")
        self.assertEqual(os.path.basename(p["deb"]), f"quorvel-agent_{fields['Version']}_{fields['Architecture']}.deb")
        self.assertEqual(fields["Package"], "quorvel-agent")
        self.assertIn("libcurl4", dependency_names(fields["Depends"]))
        self.assertEqual(fields["Recommends"], "hdparm, net-tools")

        entries = {}
        for line in p["listing"]:
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            entries[name.removeprefix("./").rstrip("/")] = (mode, owner)
        expected = {"": ("drwxr-xr-x", "root/root")}
        for relative, mode in FILES.items():
            expected[relative] = ("-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--", "root/root")
            parts = relative.split("/")
            for i in range(1, len(parts)):
                expected["/".join(parts[:i])] = ("drwxr-xr-x", "root/root")
        self.assertEqual(entries, expected, "exactly these paths: nothing under /home, no configuration")

        unit = subprocess.run(["dpkg-deb", "--fsys-tarfile", p["deb"]], capture_output=True, check=True).stdout
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["tar", "-x", "-C", d, f"./lib/systemd/system/{UNIT}"], input=unit, check=True)
            text = read_text(os.path.join(d, f"lib/systemd/system/{UNIT}"))
        for line in ("ExecStart=/usr/sbin/quorvel-agent", "WorkingDirectory=/home/Quorvel/bin",
                     "ConditionPathExists=/home/Quorvel/etc/config.xml", "Type=forking", "WantedBy=multi-user.target"):
            self.assertIn("\n" + line + "\n", text)

    # ------------------------------------------------------------ a machine's life

    def test_install_upgrade_remove_purge_keep_what_the_installer_wrote(self):
        r = self.private_root()
        deb = PACKAGE["deb"]

        result = self.ok(r.dpkg("-i", deb), "install")
        self.assertIn("the service starts once /home/Quorvel/etc/config.xml exists", result.stdout)
        self.assertEqual(r.calls(), FIRST_CONFIGURE)
        self.assertEqual(r.package_state(), "install ok installed")
        self.assert_package_files(r, present=True)
        self.assert_root_dirs(r, {"": 0o755, "bin": 0o755, "etc": 0o755})
        self.assertEqual(read_text(r.path(CREATED_LIST)).splitlines(), ["/home/Quorvel", "/home/Quorvel/bin",
                                                                                "/home/Quorvel/etc"])
        # The installed tool runs.
        tool = r.ns.run([r.path("usr/sbin/quorvel-config"), "--help"], env={"PATH": PATH, "LANG": "C"})
        self.assertEqual(tool.returncode, 0, tool.stderr)
        self.assertIn(b"usage: quorvel-config", tool.stdout)

        # The installer's files, which nothing of the package may touch.
        theirs = {
            "etc/config.xml": ("<config><tray_application/></config>\n", 0o600),
            "bin/run_client.sh": ("#!/bin/sh\n", 0o755),
            "bin/.post_123451.txt": ("VPN_IP=10.8.0.6\n", 0o644),
            "bin/quorvel-agent.lock": ("4242\n", 0o600),
            "log_tray.txt": ("Good... we've an internet connection...\n", 0o644),
            "log_network.txt": ("### START\n", 0o644),
            "log_error.txt": ("ERROR IN today_total - &QV::Client::TrayApp::X:\nm\n\n", 0o644),
        }
        for relative, (content, mode) in theirs.items():
            r.write("home/Quorvel/" + relative, content, mode)
        with_theirs = {"": 0o755, "bin": 0o755, "etc": 0o755}
        with_theirs.update({name: None for name in theirs})

        def assert_theirs_untouched():
            self.assert_root_dirs(r, with_theirs)
            for relative, (content, mode) in theirs.items():
                path = r.path("home/Quorvel/" + relative)
                self.assertEqual(read_text(path), content, relative)
                self.assertEqual(self.mode(path)[1], mode, relative)

        result = self.ok(r.dpkg("-i", deb), "upgrade over itself")
        self.assertNotIn("the service starts once", result.stdout)
        self.assertEqual(r.calls(), UPGRADE_CONFIGURE, "an upgrade restarts the service (prerm leaves it running)")
        self.assertEqual(r.package_state(), "install ok installed")
        self.assert_package_files(r, present=True)
        assert_theirs_untouched()
        self.assertEqual(len(read_text(r.path(CREATED_LIST)).splitlines()), 3, "nothing noted twice")

        # The administrator disabled the service: an upgrade does not enable it again.
        open(r.disabled, "w").close()
        self.ok(r.dpkg("-i", deb), "upgrade of a disabled service")
        self.assertEqual(r.calls(), [
            f"deb-systemd-helper unmask {UNIT} [postinst]",
            f"deb-systemd-helper --quiet was-enabled {UNIT} [postinst]",
            f"deb-systemd-helper update-state {UNIT} [postinst]",
            "systemctl --system daemon-reload [postinst]",
            f"deb-systemd-invoke restart {UNIT} [postinst]",
        ])
        os.unlink(r.disabled)

        self.ok(r.dpkg("-r", "quorvel-agent"), "remove")
        self.assertEqual(r.calls(), REMOVE)
        self.assertEqual(r.package_state(), "deinstall ok config-files")
        self.assert_package_files(r, present=False)
        assert_theirs_untouched()
        self.assertTrue(os.path.exists(r.path(CREATED_LIST)), "kept for the purge")

        result = self.ok(r.dpkg("-P", "quorvel-agent"), "purge")
        self.assertEqual(r.calls(), PURGE)
        self.assertEqual(r.package_state(), "not known")
        assert_theirs_untouched()
        for kept in ("/home/Quorvel/etc", "/home/Quorvel/bin", "/home/Quorvel"):
            self.assertIn(f"quorvel-agent: {kept} is not empty, kept", result.stdout)
        self.assertFalse(os.path.lexists(r.path("var/lib/quorvel-agent")))
        self.assert_nothing_outside(r)

    def test_purge_of_a_fresh_installation_leaves_nothing(self):
        r = self.private_root()
        self.ok(r.dpkg("-i", PACKAGE["deb"]), "install")
        self.assertEqual(r.calls(), FIRST_CONFIGURE)
        result = self.ok(r.dpkg("-P", "quorvel-agent"), "purge")
        self.assertEqual(r.calls(), REMOVE + PURGE)
        self.assertNotIn("kept", result.stdout)
        self.assert_package_files(r, present=False)
        self.assert_root_dirs(r, {})
        self.assertFalse(os.path.lexists(r.path("var/lib/quorvel-agent")))
        self.assertEqual(sorted(os.listdir(r.path("home"))), [])
        self.assert_nothing_outside(r)

    def test_an_installation_root_made_before_is_used_and_kept(self):
        r = self.private_root()
        os.makedirs(r.path("home/Quorvel/bin"), mode=0o750)
        os.chmod(r.path("home/Quorvel/bin"), 0o750)
        self.ok(r.dpkg("-i", PACKAGE["deb"]), "install")
        self.assertEqual(read_text(r.path(CREATED_LIST)), "/home/Quorvel/etc\n", "only etc/ is the package's")
        self.assert_root_dirs(r, {"": 0o755, "bin": 0o750, "etc": 0o755})
        self.ok(r.dpkg("-P", "quorvel-agent"), "purge")
        self.assert_root_dirs(r, {"": 0o755, "bin": 0o750})
        self.assert_nothing_outside(r)

    def test_an_installation_root_that_is_a_file_stops_the_configuration(self):
        r = self.private_root()
        r.write("home/Quorvel", "not a directory\n", 0o644)
        result = r.dpkg("-i", PACKAGE["deb"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("quorvel-agent: /home/Quorvel exists and is not a directory; move it away, then run: "
                      "dpkg --configure quorvel-agent", result.stderr)
        self.assertEqual(r.package_state(), "install ok half-configured")
        self.assertEqual(r.calls(), [], "the service is left alone")
        self.assertEqual(read_text(r.path("home/Quorvel")), "not a directory\n")
        os.unlink(r.path("home/Quorvel"))
        self.ok(r.dpkg("--configure", "quorvel-agent"), "configure once the file is gone")
        self.assert_root_dirs(r, {"": 0o755, "bin": 0o755, "etc": 0o755})
        self.assertEqual(r.calls(), FIRST_CONFIGURE)
        self.assert_nothing_outside(r)


def main(argv):
    global BUILD_DIR
    args = argv[1:]
    if not args or args[0].startswith("-"):
        print("usage: test_package.py BUILD_DIR [unittest options]", file=sys.stderr)
        return 2
    BUILD_DIR = args.pop(0)
    problem = environment_problem()
    missing = [t for t in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "dpkg-gencontrol", "dpkg-parsechangelog", "strip")
               if not shutil.which(t)]
    if missing:
        problem = f"missing {', '.join(missing)} (scripts/setup installs dpkg-dev)"
    if problem:
        print(f"SKIP: the package test needs private namespaces and Debian's packaging tools: {problem}")
        return SKIP
    try:
        prog = unittest.main(argv=[argv[0]] + args, exit=False, verbosity=2)
    finally:
        if PACKAGE.get("out"):
            shutil.rmtree(PACKAGE["out"], ignore_errors=True)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

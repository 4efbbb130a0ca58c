#!/usr/bin/env python3
"""First process of a private test namespace (mount, network, process ids, host name),
and the namespace's mounts made later.

Started by the harness (namespace.py) as `unshare --mount --net --pid --uts
--fork --kill-child --mount-proc --propagation private python3 ns_init.py
SETUP.json`. It:

  1. brings the loopback interface up (the only interface there is) and names
     the host qv-e2e; when asked ("readonly"), makes every mount of the machine
     read-only inside, except the test's own trees ("writable");
  2. lays the machine out as the agent expects it, inside this mount namespace
     only: tmpfs on /home, /tmp and /var/log; when asked, /root under an
     overlay whose changes live in that /tmp (the machine's /root stays
     readable, nothing reaches it); files the test places at fixed paths inside those (a sales
     program under /root/Quorvel/bin, for instance); the installation directory on
     /home/Quorvel; our resolv.conf, nsswitch.conf and hosts over /etc's;
     a tmpfs on /usr/sbin (/sbin points there) holding only the fake system
     tools; fake mount and umount over /usr/bin/mount and /usr/bin/umount;
  3. prints "ready" on its standard output, then reaps orphans (the agent
     daemon ends up as its child) until the harness kills it, which ends every
     process of the namespace with it.

On a failure it prints "error: ..." and exits non-zero.

Run inside a namespace that is up as `python3 ns_init.py --mount OPS.json-text`,
it makes the mount operations of the JSON list in order, each one of
["tmpfs", path, size], ["bind", source, target], ["readonly", path] (bound
onto itself read-only) or ["umount", path] (detached), and exits 0; on a
failure it names the operation on its standard error and exits 1.
"""

import ctypes
import fcntl
import json
import os
import re
import shutil
import socket
import struct
import sys
import time

MS_RDONLY = 1
MS_REMOUNT = 32
MS_BIND = 4096
MS_REC = 16384
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
HOSTNAME = "qv-e2e"

MNT_DETACH = 2
libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def mount(source, target, fstype, flags=0, data=None):
    rc = libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None, flags,
                    data.encode() if data else None)
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target}: {os.strerror(err)}")


TMPFS_MODES = {"/tmp": "1777"}
OVERLAY_STORE = "/tmp/.qv-overlay"


def tmpfs(target, mode="0755", size="64m"):
    mount("tmpfs", target, "tmpfs", 0, f"mode={mode},size={size}")


def bind(source, target):
    mount(source, target, None, MS_BIND)


def read_only(path):
    bind(path, path)
    mount("none", path, None, MS_REMOUNT | MS_BIND | MS_RDONLY)


def umount(target):
    if libc.umount2(target.encode(), MNT_DETACH) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"umount {target}: {os.strerror(err)}")


MOUNT_OPERATIONS = {
    "tmpfs": lambda path, size: tmpfs(path, size=size),
    "bind": bind,
    "readonly": read_only,
    "umount": umount,
}


def mount_operations(ops):
    for op in ops:
        try:
            MOUNT_OPERATIONS[op[0]](*op[1:])
        except (OSError, KeyError, TypeError) as e:
            sys.exit(f"{op}: {e}")


def machine_read_only(writable):
    """Every mount of the machine becomes read-only in this namespace (the
    kernel's own trees /proc, /sys and /dev aside); then each path of writable
    is bound onto itself read-write, so a test's own tree stays writable."""
    points = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            point = line.split()[4]
            points.append(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), point))
    for point in points:
        if any(point == tree or point.startswith(tree + "/") for tree in ("/proc", "/sys", "/dev")):
            continue
        if not os.path.isdir(point):
            continue  # a file mount, or one hidden under a later mount
        mount("none", point, None, MS_REMOUNT | MS_BIND | MS_RDONLY)
    for path in writable:
        bind(path, path)
        mount("none", path, None, MS_REMOUNT | MS_BIND)


def loopback_up():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        ifr = struct.pack("16sh14s", b"lo", 0, b"")
        flags = struct.unpack("16sh14s", fcntl.ioctl(s, SIOCGIFFLAGS, ifr))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh14s", b"lo", flags | IFF_UP, b""))
    finally:
        s.close()


def setup(cfg):
    loopback_up()
    # A name without a domain, so the resolver adds no search suffix to what it asks.
    socket.sethostname(HOSTNAME)
    if cfg.get("readonly"):
        machine_read_only(cfg.get("writable", []))

    for path in cfg.get("tmpfs", []):
        os.makedirs(path, exist_ok=True)
        tmpfs(path, TMPFS_MODES.get(path, "0755"))

    # Changes under an overlaid tree go to the namespace's /tmp, which must be fresh.
    for path in cfg.get("overlay", []):
        if "/tmp" not in cfg.get("tmpfs", []):
            raise OSError(0, "an overlay needs the private /tmp")
        store = os.path.join(OVERLAY_STORE, path.strip("/").replace("/", "_"))
        os.makedirs(store + "/upper")
        os.makedirs(store + "/work")
        mount("overlay", path, "overlay", 0, f"lowerdir={path},upperdir={store}/upper,workdir={store}/work")

    # Placed files go only into the private trees above, never onto the machine's own.
    private = cfg.get("tmpfs", []) + cfg.get("overlay", [])
    for target, source in sorted(cfg.get("files", {}).items()):
        if not any(target.startswith(tree.rstrip("/") + "/") for tree in private):
            raise OSError(0, f"{target} is outside the namespace's private trees")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        os.chmod(target, os.stat(source).st_mode & 0o7777)

    # /home is fresh, so /home/Quorvel is the one installation root there is.
    tmpfs("/home")
    os.mkdir("/home/Quorvel", 0o755)
    bind(cfg["install_dir"], "/home/Quorvel")

    for target, source in cfg.get("etc", {}).items():
        bind(source, os.path.realpath(target))

    # Only the fakes stand in /usr/sbin (and so in /sbin).
    sbin = os.path.realpath("/usr/sbin")
    tmpfs(sbin)
    for name in sorted(os.listdir(cfg["sbin_dir"])):
        dest = os.path.join(sbin, name)
        shutil.copyfile(os.path.join(cfg["sbin_dir"], name), dest)
        os.chmod(dest, 0o755)

    # Last, as nothing after this may run the real mount.
    for target, source in cfg.get("bin_fakes", {}).items():
        bind(source, os.path.realpath(target))


def reap_forever():
    while True:
        try:
            os.wait()
        except ChildProcessError:
            time.sleep(0.1)
        except InterruptedError:
            pass


def main():
    if sys.argv[1] == "--mount":
        mount_operations(json.loads(sys.argv[2]))
        return
    with open(sys.argv[1], encoding="utf-8") as f:
        cfg = json.load(f)
    try:
        setup(cfg)
    except OSError as e:
        print(f"error: {e}", flush=True)
        sys.exit(1)
    print("ready", flush=True)
    # Nothing more goes to the harness's pipe.
    devnull = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1):
        os.dup2(devnull, fd)
    reap_forever()


if __name__ == "__main__":
    main()

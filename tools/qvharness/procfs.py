"""Figures of a process from /proc, by its id as seen outside the namespace; each is
empty or None once the process is gone."""

import os

from .common import read_text


def proc_status(pid):
    """The fields of /proc/PID/status; empty when the process is gone."""
    out = {}
    for line in read_text(f"/proc/{pid}/status").splitlines():
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return out


def gone(pid):
    """True once the process has ended (a zombie counts as ended)."""
    return proc_status(pid).get("State", "Z").startswith(("Z", "X"))


def rss_kib(pid):
    v = proc_status(pid).get("VmRSS", "")
    return int(v.split()[0]) if v else None


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def cpu_ticks(pid):
    """(utime + stime, cutime + cstime) of pid in clock ticks."""
    fields = read_text(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    # fields[0] is the state, the 3rd field of the line; utime is the 14th.
    u, s, cu, cs = (int(fields[i]) for i in (11, 12, 13, 14))
    return u + s, cu + cs

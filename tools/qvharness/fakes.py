"""The fake machine around the agent: system tools that print prepared output, and a
client job that records its runs.

The fake tools stand in a tmpfs on /usr/sbin (ifconfig, hdparm, init2,
internet_stop; /sbin points there) and over /usr/bin/mount and umount. By
default they describe one network card, the loopback and a VPN tunnel
(IFCONFIG_OUTPUT), one disk (HDPARM_OUTPUT) and a plain mount table.
"""

import os

from .common import read_text, write_file

# ifconfig's classic output: one card, the loopback and a VPN tunnel.
IFCONFIG_OUTPUT = """\
eth0      Link encap:Ethernet  HWaddr 00:0C:29:3A:4B:5C  
          inet addr:192.168.7.10  Bcast:192.168.7.255  Mask:255.255.255.0
          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1

lo        Link encap:Local Loopback  
          inet addr:127.0.0.1  Mask:255.0.0.0
          UP LOOPBACK RUNNING  MTU:65536  Metric:1

tun0      Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  
          inet addr:10.8.0.6  P-t-P:10.8.0.5  Mask:255.255.255.255
          UP POINTOPOINT RUNNING NOARP MULTICAST  MTU:1500  Metric:1

"""
MAC_LIST = "00-0C-29-3A-4B-5C"  # also the key of an enciphered configuration here
VPN_IP = "10.8.0.6"
DISK_SERIAL = "QVE2E0001"
HDPARM_OUTPUT = f"""
/dev/discs/disc0/disc:

 Model=QV E2E DISK, FwRev=1.0, SerialNo={DISK_SERIAL}
 Config={{ HardSect NotMFM HdSw>15uSec Fixed DTR>10Mbs }}
"""
MOUNT_OUTPUT = "/dev/sda1 on / type ext4 (rw,relatime)\nproc on /proc type proc (rw)\n"

SBIN_FAKES = ("ifconfig", "hdparm", "init2", "internet_stop")
BIN_FAKES = ("mount", "umount")


def fake_tool_script(name, state_dir):
    """A fake system tool: records its call, prints its prepared output, exits with its prepared code.

    Its output is state/{name}.out (nothing when absent), its standard error
    state/{name}.err, its exit code state/{name}.rc (0 when absent); each call
    adds the line "{name} {arguments}" to state/calls.log."""
    return f"""#!/bin/sh
# Fake {name} of the end-to-end tests.
state='{state_dir}'
printf '%s\\n' "{name} $*" >> "$state/calls.log"
[ -f "$state/{name}.out" ] && cat "$state/{name}.out"
[ -f "$state/{name}.err" ] && cat "$state/{name}.err" >&2
rc=0
[ -f "$state/{name}.rc" ] && rc=$(cat "$state/{name}.rc")
exit "$rc"
"""


class FakeTools:
    """The fake system tools: their scripts in sbin_dir and bin_dir, their outputs and calls in state_dir."""

    def __init__(self, sbin_dir, bin_dir, state_dir):
        self.sbin_dir = sbin_dir
        self.bin_dir = bin_dir
        self.state_dir = state_dir
        for name in SBIN_FAKES + BIN_FAKES:
            self.replace(name, fake_tool_script(name, state_dir))
        self.set_output("ifconfig", IFCONFIG_OUTPUT)
        self.set_output("hdparm", HDPARM_OUTPUT)
        self.set_output("mount", MOUNT_OUTPUT)

    def bin_mounts(self):
        """{/usr/bin path: fake} for the namespace."""
        return {f"/usr/bin/{n}": os.path.join(self.bin_dir, n) for n in BIN_FAKES}

    def path(self, name):
        return os.path.join(self.bin_dir if name in BIN_FAKES else self.sbin_dir, name)

    def replace(self, name, script):
        """Puts script in the place of the fake tool `name` (before the namespace starts)."""
        write_file(self.path(name), script, 0o755)

    def remove(self, name):
        """Removes a fake from /usr/sbin before the namespace starts (the tool is then missing)."""
        os.unlink(self.path(name))

    def set_output(self, name, text, rc=None):
        """What the fake tool `name` prints from now on (None: nothing), and its exit code."""
        path = os.path.join(self.state_dir, f"{name}.out")
        if text is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            write_file(path, text)
        if rc is not None:
            write_file(os.path.join(self.state_dir, f"{name}.rc"), f"{rc}\n")

    def calls(self):
        """The lines "{name} {arguments}" of every call so far."""
        return read_text(os.path.join(self.state_dir, "calls.log")).splitlines()


class ClientJob:
    """The fake bin/run_client.sh: each run leaves a record of its directory, arguments and environment."""

    def __init__(self, runs_dir):
        self.runs_dir = runs_dir
        os.chmod(runs_dir, 0o777)

    def script(self):
        """The job's text: a run writes {runs_dir}/run-{time}-{pid}.env, NUL-separated."""
        return f"""#!/bin/sh
# Fake client job of the end-to-end tests.
f='{self.runs_dir}'/run-$(date +%s%N)-$$
{{ printf 'cwd=%s\\0' "$(pwd)"; printf 'args=%s\\0' "$*"; env -0; }} > "$f.tmp"
mv "$f.tmp" "$f.env"
"""

    def runs(self):
        """Records of the job's runs, oldest first: {"cwd": ..., "args": ..., VARIABLE: value}."""
        names = sorted(n for n in os.listdir(self.runs_dir) if n.endswith(".env"))
        return [self._parse(os.path.join(self.runs_dir, n)) for n in names]

    @staticmethod
    def _parse(path):
        out = {}
        for entry in read_text(path).split("\0"):
            if entry:
                k, _, v = entry.partition("=")
                out.setdefault(k, v)  # cwd and args come first
        return out

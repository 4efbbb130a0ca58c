"""The installation the agent sees as /home/Quorvel, at its path outside the namespace."""

import os

from .common import read_text, write_file

ROOT = "/home/Quorvel"  # the installation root as the agent sees it


class Installation:
    """The directory the agent sees as /home/Quorvel (bin/ and etc/ made), at its path outside the namespace."""

    def __init__(self, path):
        self.path = path
        os.makedirs(os.path.join(path, "bin"))
        os.makedirs(os.path.join(path, "etc"))

    def file(self, relative):
        return os.path.join(self.path, relative)

    def read(self, relative):
        return read_text(self.file(relative))

    def write(self, relative, content, mode=0o644):
        p = self.file(relative)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return write_file(p, content, mode)

    def write_config(self, xml):
        return self.write("etc/config.xml", xml)

    def log_tray(self):
        return self.read("log_tray.txt")

    def log_network(self):
        return self.read("log_network.txt")

    def spool_files(self):
        return sorted(n for n in os.listdir(self.file("bin")) if n.startswith(".post_"))

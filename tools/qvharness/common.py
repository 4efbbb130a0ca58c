"""Small helpers every part of the harness uses: waiting, reading and writing files."""

import json
import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.path.dirname(TOOLS_DIR)


class HarnessError(Exception):
    pass


def wait_for(predicate, timeout, interval=0.05):
    """Calls predicate until it returns something true or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def read_text(path):
    """The file's content as ISO 8859-1 text, or "" when it does not exist
    (also a /proc file of a process that ended while it was read: ESRCH)."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except (FileNotFoundError, ProcessLookupError):
        return ""


def read_json_lines(path):
    """The complete JSON lines of a log (a line still being written is left out)."""
    out = []
    for line in read_text(path).split("\n")[:-1]:
        if line:
            out.append(json.loads(line))
    return out


def write_file(path, content, mode=0o644, encoding="latin-1"):
    """Writes text (ISO 8859-1 unless told otherwise) or bytes to path and gives it mode; returns path."""
    with open(path, "wb") as f:
        f.write(content.encode(encoding) if isinstance(content, str) else content)
    os.chmod(path, mode)
    return path

"""The base test case of the suites that run the agent in a rig, and their runner.

    python3 test_x.py PATH/quorvel-agent [unittest options]

Environment: QV_AGENT_BINARY (instead of the argument), QV_E2E_KEEP=1 (keep
each test's work directory to look at afterwards), QV_E2E_TMPDIR (where work
directories go; default /var/tmp, which the namespace does not hide).
"""

import os
import sys
import unittest

from .common import wait_for
from .namespace import environment_problem
from .rig import Rig

SKIP = 77  # the exit status CTest takes as "skipped"


class RigCase(unittest.TestCase):
    """A test with its rig (closed at the end, nothing may be left running) and a few waits."""

    programs = []  # the programs named on the command line, the agent first (main sets them)
    binary = ""    # the agent

    def make_rig(self, binary=None):
        rig = Rig(binary or self.binary)
        self.rig = rig
        self.addCleanup(self.close_rig, rig)
        return rig

    def close_rig(self, rig):
        left = rig.close()
        self.assertEqual(left, [], "processes left running after the namespace was killed")

    def context(self):
        return "\n" + self.rig.report()

    def wait(self, predicate, timeout, what):
        """predicate's first true value within timeout seconds; fails the test after that."""
        value = wait_for(predicate, timeout)
        if not value:
            self.fail(f"timed out after {timeout}s waiting for {what}" + self.context())
        return value

    def start_agent(self):
        """Starts the agent, which must detach at once; returns the daemon's process id outside."""
        started = self.rig.agent.start()
        self.assertEqual(started.returncode, 0, started.stderr)
        return self.wait(self.rig.agent.pid, 10, "the detached agent")

    def start_world(self, config, rig=None, **peers):
        """The configuration written, the namespace, the peers (Rig.start_peers) and the agent
        started; in rig when a test prepared one, else in a new one."""
        rig = rig or self.make_rig()
        if config is not None:
            rig.install.write_config(config)
        rig.ns.start()
        rig.start_peers(**peers)
        self.start_agent()
        return rig


def main(argv, module="__main__", programs=("PATH/quorvel-agent",)):
    """Runs a suite's tests: `python3 test_x.py {programs} [unittest options]`.

    The agent, the first program, may come from QV_AGENT_BINARY instead.
    Returns 0 when the tests pass, 1 when one fails, 2 for a wrong call, and
    SKIP when this machine can't make the namespaces."""
    name = os.path.basename(argv[0])
    args = argv[1:]
    given = []
    while args and len(given) < len(programs) and not args[0].startswith("-"):
        given.append(args.pop(0))
    if not given and os.environ.get("QV_AGENT_BINARY"):
        given.append(os.environ["QV_AGENT_BINARY"])
    if len(given) < len(programs):
        print(f"usage: {name} {' '.join(programs)} [unittest options]  (or set QV_AGENT_BINARY)", file=sys.stderr)
        return 2
    for program in given:
        if not os.access(program, os.X_OK):
            print(f"{name}: no program at {program}", file=sys.stderr)
            return 2
    RigCase.programs = [os.path.realpath(p) for p in given]
    RigCase.binary = RigCase.programs[0]
    problem = environment_problem()
    if problem:
        print(f"SKIP: {name} needs private namespaces: {problem}")
        return SKIP
    prog = unittest.main(module=module, argv=[argv[0]] + args, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1

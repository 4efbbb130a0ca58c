"""The Python harness that runs the real agent binary on loopback, shared by the
end-to-end, fault, soak and package tests (tests/), the footprint benchmark
(bench/footprint.py) and the demo (tools/demo).

Scripts put this package's folder, tools/, first in sys.path (and set
sys.dont_write_bytecode before they import it):

    rig.py           Rig: one test's world, made of
    namespace.py       the private namespaces and the processes run in them (ns_init.py: their first process)
    installation.py    the installation the agent sees as /home/Quorvel
    fakes.py           the fake system tools and the fake client job
    peers.py           the DNS responder and the reference server (tools/), with what they saw
    agent.py           the agent: started, found, killed
    case.py          RigCase, the base test case, and main, the suites' runner
    config.py        configuration builders
    pos_files.py     point-of-sale files as the integrators read them
    procfs.py        a process's figures from /proc
    common.py        waiting, reading and writing files
"""

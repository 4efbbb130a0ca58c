// Whether an agent runs, told from its lock file "{root}/bin/quorvel-agent.lock"
// without taking the lock: even a brief shared lock could make an agent that
// starts at that moment believe another one runs. The kernel's table of file
// locks (/proc/locks) names the process holding a flock on the file's inode;
// the file itself holds the pid the agent wrote.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace config_tool {

// The pid of the process holding an flock on the file (major:minor:inode) in
// the text of /proc/locks; waiting requests ("->") and other kinds of locks
// don't count. When no entry names that device, an entry with the same inode
// whose pid is expected_pid counts (a file on an overlay shows the device of
// the overlay in one place and of the layer below in the other). Pure.
std::optional<long> flock_holder(std::string_view proc_locks, unsigned major, unsigned minor, ino_t inode,
                                 std::optional<long> expected_pid = std::nullopt);

// The start time of process pid in seconds since 1970, from field 22 of
// "{proc}/{pid}/stat" and the boot time in "{proc}/stat"; none when either
// can't be read.
std::optional<std::time_t> process_start_time(const std::string& proc, long pid);

struct agent_state {
    enum { never, not_running, running, unknown } state = never;
    // never: no lock file (the agent has not started here since it has one).
    // unknown: the lock file exists but /proc/locks can't be read.
    std::optional<long> pid;             // the holder's, else the one in the file
    std::optional<std::time_t> since;    // the holder's start time, else the lock file's time
    bool since_from_lock_file = false;
    std::optional<std::time_t> lock_written;  // the lock file's modification time
    std::string note;                    // a mismatch or a read failure, for people
};

// Looks at lock_file: its pid (decimal digits and a line feed), its inode and
// time, and whether a process holds an flock on it (proc_dir's locks, stat
// and per-process stat files). Never takes a lock and never writes.
agent_state find_agent(const std::string& lock_file, const std::string& proc_dir = "/proc");

}  // namespace config_tool

// What status reads besides the agent log: the files an agent leaves in its
// installation (only regular files, never through a symbolic link, never
// waiting on a fifo, never more than a limit; of a log, its end), the
// configuration's front offices and the network trace.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_tool.h"

namespace config_tool {

struct file_read {
    bool exists = false;   // something is there (a link, a fifo, a directory count)
    bool regular = false;  // a regular file that was read
    std::string text;
    bool cut = false;      // larger than the limit: only its end (tail) or its start was read
    std::optional<std::time_t> mtime;
    int error = 0;         // why it could not be read
};

// Reads path when it is a regular file (O_NOFOLLOW, O_NONBLOCK): all of it, or
// when it is larger than limit its last limit bytes (tail) or its first ones.
file_read read_installation_file(const std::string& path, size_t limit, bool tail = false);

// The lines of text without their line feeds; a last line without one counts.
std::vector<std::string> lines_of(std::string_view text);

// At most this much of a small file (trace, settings, error note) is read.
constexpr size_t small_limit = 1u << 20;

// What the configuration tells about a front office.
struct front_office {
    int index = 0;
    bool active = false;
    std::string store, type;
    std::vector<std::string> missing;  // identity keys not set
};

struct configuration {
    bool read = false;
    std::string error;  // why it could not be read
    std::vector<front_office> offices;
    bool dont_use_remote_executions = false;
    unsigned refresh = 120;            // the refresh interval it sets, as the cycle reads it
    std::vector<std::string> secrets;  // every text below a password's name

    std::vector<const front_office*> active() const;
};

// Reads file as the agent does (a protected one with this machine's key,
// found without writing into the installation: the network cards' addresses,
// else the disk serial number with hdparm's output in a private temporary
// directory). Never fails: the error says why it could not be read.
configuration read_configuration(const machine& m, const std::string& file);

// The network trace: what the last connectivity check and discovery found.
struct trace_facts {
    bool exists = false;
    std::optional<std::time_t> time;  // its last change: the newest cycle's check
    bool checked = false;             // a "HAS NETWORK" line
    bool connected = false;
    bool discovery = false;           // "WILL TRY TO WRITE CONFIG FILE"
    bool custom_dns = false;
    std::optional<std::string> name;
    std::optional<std::string> address;
    bool nothing_resolved = false;
};

trace_facts read_trace(const std::string& path);

}  // namespace config_tool

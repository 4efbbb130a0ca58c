// The two directories every file of the agent is named from.
#pragma once

#include <string>

namespace base {

struct dirs {
    std::string start;  // working directory at start, symbolic links resolved
    std::string root;   // installation root (may end in "/.." as plain text)

    std::string config_file() const { return root + "/etc/config.xml"; }
    std::string agent_log() const { return root + "/log_tray.txt"; }
    std::string network_trace() const { return root + "/log_network.txt"; }
    std::string error_note() const { return root + "/log_error.txt"; }
    std::string bin(const std::string& name) const { return root + "/bin/" + name; }
};

}  // namespace base

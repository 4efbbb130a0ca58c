// quorvel-config: the installer's tool for the agent's configuration file.
// The only file of the tool that knows the real machine.
#include <iostream>
#include <string>
#include <vector>

#include "agent/startup.h"
#include "base/host.h"
#include "config_tool.h"

// The paths the tool's commands reach on a real machine; the same as the
// agent's own host record.
static base::host real_host() {
    base::host h;
    h.root_candidates = {"/home/Quorvel", "/root/Quorvel", "/root/Quorvel_Client"};
    h.ifconfig_paths = {"/sbin/ifconfig", "/bin/ifconfig"};
    h.hdparm_paths = {"/bin/hdparm", "/sbin/hdparm"};
    h.init2_path = "/sbin/init2";
    h.mount_tool = "/bin/mount";
    h.mount_tool_fallback = "/sbin/mount";
    return h;
}

int main(int argc, char** argv) {
    const base::host host = real_host();
    config_tool::machine m{host, {}};
    try {
        m.dirs.start = agent::start_directory();
    } catch (const std::exception& e) {
        std::cerr << "quorvel-config: " << e.what() << "\n";
        return config_tool::status_errors;
    }
    m.dirs.root = agent::installation_root(host, m.dirs.start);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return config_tool::run(args, m, std::cout, std::cerr);
}

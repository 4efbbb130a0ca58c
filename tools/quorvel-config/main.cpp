// quorvel-config: the installer's tool for the agent's configuration file.
#include <iostream>
#include <string>
#include <vector>

#include "agent/startup.h"
#include "config_tool.h"
#include "real_host.h"

int main(int argc, char** argv) {
    const base::host host = real_host();
    config_tool::machine m{host, {}};
    try {
        // Found first, because the installation root below is worked out from it; a failure here
        // ends the tool with status_errors before any command runs.
        m.dirs.start = agent::start_directory();
    } catch (const std::exception& e) {
        std::cerr << "quorvel-config: " << e.what() << "\n";
        return config_tool::status_errors;
    }
    m.dirs.root = agent::installation_root(host, m.dirs.start);
    // The program's own name is left out.
    const std::vector<std::string> args(argv + 1, argv + argc);
    return config_tool::run(args, m, std::cout, std::cerr);
}

// The agent's entry: the real machine's host record, start-up, the cycle.
#include <unistd.h>

#include "agent/cycle.h"
#include "agent/startup.h"
#include "real_host.h"

int main() {
    const base::host host = real_host();
    base::dirs dirs;
    try {
        dirs.start = agent::start_directory();
    } catch (const std::exception& e) {
        ::dprintf(2, "%s\n", e.what());
        return 1;
    }
    dirs.root = agent::installation_root(host, dirs.start);
    agent::daemonize(dirs);
    agent::run_forever(host, dirs);
}

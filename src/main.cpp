// The agent's entry: the real machine's host record, start-up, the cycle.
#include <unistd.h>

#include "agent/cycle.h"
#include "agent/startup.h"
#include "base/stop.h"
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
    // From here SIGTERM and SIGHUP end what the agent waits for and stop it cleanly.
    base::install_stop_handlers();
    agent::run_forever(host, dirs);
}

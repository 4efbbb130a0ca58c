#include "agent/cycle.h"

#include "base/error.h"
#include "config/load.h"
#include "probes/machine_id.h"

#include <cstdio>
#include <cstdlib>

namespace agent {

void run_forever(const base::host& host, const base::dirs& dirs) {
    for (;;) {
        try {
            config::node tree = config::load_configuration(
                dirs.config_file(), [&] { return probes::harddrive_id(host, dirs, probes::id_variant::agent); });
        } catch (const base::error& e) {
            std::fprintf(stderr, "You've an error in the config.xml file: %s\n", e.what());
            std::fflush(stderr);
            std::exit(1);
        }
        host.sleep_seconds(120);
    }
}

}  // namespace agent

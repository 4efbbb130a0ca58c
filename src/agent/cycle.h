// The polling cycle: the agent's main loop after detaching. Each cycle
// reloads the configuration, waits for a connection, refreshes the client
// settings, runs the guarded steps (commands, refresh interval, sync times,
// the pass over every front office) and sleeps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/triggers.h"
#include "base/dirs.h"
#include "base/error.h"
#include "base/host.h"
#include "config/tree.h"
#include "integrators/instant_sales_cache.h"

namespace agent {

// What lives from one cycle to the next, for the life of the process.
struct cycle_state {
    unsigned refresh_rate = 120;                           // seconds slept after a cycle
    std::map<std::string, std::vector<int>> run_map_idx;   // store -> front-office indexes
    bool first_run = true;                                 // the run map is not built yet
    watch_digests watch_md5;
    sync_record dates_control;
    integrators::controls integrators;                     // the instant-sales memory
};

// How a cycle ended (besides stopping the agent).
enum class cycle_end {
    no_connection,  // slept 5 seconds
    completed,      // guarded steps ran to the end; slept refresh_rate
    ended_early,    // no front offices, or an error in the guarded steps; slept refresh_rate
};

// The agent must stop; what() is the line to write to the agent log.
struct agent_stop : base::error {
    using base::error::error;
};

// The interval that tray_application/refresh_rate_new asks for: its text
// without one leading ":", when what remains is decimal digits (one final line
// feed tolerated); a value past UINT_MAX gives UINT_MAX. No value for any
// other text, and for a map or a list.
std::optional<unsigned> refresh_seconds(const config::node& n);

// Reads every key that a cycle reads of tree before its guarded steps (the
// proxy settings, use_internet_start, and server discovery's keys of the tree
// and identity of the first front office), and nothing else. Throws
// config::shape_fault where a cycle meets one there and stops the agent.
void read_keys_before_guarded_steps(const config::node& tree);

// One cycle from the configuration load to the sleep at its end. Throws
// agent_stop with "You've an error in the config.xml file: {error}\n" when the
// configuration can't be loaded, and as run_loaded_cycle does.
cycle_end run_cycle(const base::host& host, const base::dirs& dirs, cycle_state& state);

// One cycle with the configuration tree already loaded: the network trace,
// the proxy settings, the connectivity check, the client settings, the
// guarded steps and the sleep (host.sleep_seconds), before which memory goes
// back (give_back_free_memory, and give_back_file_pages unless the sleep is
// 0 seconds). Throws agent_stop with the fault's line when the proxy keys
// meet a shape fault, or when the client settings can't be written or read.
cycle_end run_loaded_cycle(const base::host& host, const base::dirs& dirs, cycle_state& state,
                           const config::node& tree);

// Removes the leftover temporary files of an earlier run
// (remove_leftover_temporaries), then runs cycles. Never returns; a stop
// writes its line to the agent log and ends the process with status 1. At
// the start of each cycle: a stop signal noted meanwhile stops the agent
// (base::stop_now, status 0), children left running after SIGKILL that have
// ended are collected, and the agent log is rotated when it is too large
// (base::rotate_log_if_large).
[[noreturn]] void run_forever(const base::host& host, const base::dirs& dirs);

}  // namespace agent

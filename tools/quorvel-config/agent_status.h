// quorvel-config status: whether the agent on this machine is working and, if
// not, why, from what the agent leaves behind. It only reads: the lock file,
// the agent log (and the rotated one), the network trace, the client settings
// file, the spool files' names and times, the error note, the instant-sales
// caches and the configuration (for the front offices and their stores). It
// takes no lock and never writes into the installation; no password, sync
// password or authentication key is ever shown.
#pragma once

#include <ctime>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "agent_lock.h"
#include "config_tool.h"

namespace config_tool {

// Exit statuses of status.
constexpr int status_healthy = 0;
constexpr int status_degraded = 1;
constexpr int status_not_running = 2;

// One active front office's last report.
struct report_view {
    int index = 0;
    std::string store;  // empty when the front office has none
    std::string type;
    std::string outcome;  // "delivered", "spooled", "sending", "not sent", "none yet"
    std::string when;     // "in the last cycle", "3 cycles earlier"; empty when not sent
    std::string detail;   // the answer, or why not sent
    std::optional<size_t> cycles_ago;  // counted back from the log's last cycle
};

struct cache_view {
    std::string name;        // the file's name in the start directory
    std::string integrator;  // "tabelon" or "pennick"
    std::string date;        // as the name carries it
    bool today = false;
    size_t documents = 0;    // distinct documents (Tabelon) or rows (Pennick)
    size_t entries = 0;      // lines: a Tabelon document that changed goes up again
};

struct status_view {
    std::string root;
    agent_state agent;
    std::string agent_line;  // the "agent:" line's text after "agent: "
    std::string cycle_line;
    std::string network_line;
    std::vector<report_view> reports;
    std::string reports_note;  // why there are no report lines, when there are none
    size_t spool_files = 0;
    std::optional<std::time_t> spool_oldest;
    std::string spool_oldest_name;
    std::string client_run_line;
    std::string error_note_line;
    std::optional<std::time_t> error_note_time;
    bool error_note_recent = false;  // written within the refresh interval and 30 minutes
    std::vector<cache_view> caches;
    std::string start_directory;  // where the caches were looked for
    std::vector<std::string> problems;
    std::string health_line;
    int exit_status = status_not_running;
    // For --json: the same facts, as they were found.
    std::optional<std::time_t> cycle_began;
    std::string cycle_state;  // "completed", "under way", "no connection", "no front office",
                              // "ended early", "stopped", "ended without a line", "none"
    std::string server_name, server_address, server_in_use;
    std::optional<std::time_t> server_in_use_since;
    bool connected = false;
    struct run_json {
        std::string trigger, result;
        bool ended = false;
        long result_code = 0, seconds = 0;
        std::optional<size_t> cycles_ago;
    };
    std::optional<run_json> last_run;
    std::string error_note_class, error_note_message;
    std::string log_begins;
    size_t refused_starts = 0;  // "Another agent is running" lines in the log
};

// Where status looks, and the clock. Tests give their own.
struct status_sources {
    std::string proc = "/proc";
    std::function<std::time_t()> now;
    // How a time is written; local "YYYY-MM-DD HH:MM:SS" by default.
    std::function<std::string(std::time_t)> time_text;
    // The configuration file; m.dirs.config_file() when empty.
    std::string config_file;
};

// sources with the real clock and local times where it has none.
status_sources with_defaults(status_sources sources);

// Gathers everything from the machine m (its host for the machine key of a
// protected configuration, its dirs for the installation root).
status_view read_status(const machine& m, const status_sources& sources);

// The lines "agent:", "cycle:", "network:", "report:" (one per active front
// office), "spool:", "client run:", "error note:", "instant sales:" (one per
// cache) and "health:".
void print_status(const status_view& v, const status_sources& sources, std::ostream& out);

// The same as one JSON object.
void print_status_json(const status_view& v, const status_sources& sources, std::ostream& out);

// "status [--json]": prints and returns the exit status (0 healthy, 1
// degraded, 2 not running).
int status(const machine& m, bool json, std::ostream& out, const status_sources& sources);

// "2 h 05 min", "3 min 20 s", "2 d 4 h": a duration for people.
std::string duration_text(long seconds);

}  // namespace config_tool

// The agent log read back: its lines carry no times, so what it tells is
// the order of things. The text is cut into cycles (each opened by the
// connection line), each connected cycle into the passes of its active front
// offices (each opened by its run list), with the reports, client runs and
// the line that stopped the agent. Lines the log shows that the agent did not
// write (the client job's, the configured commands', a server's answer
// spanning lines) are passed over.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config_tool {

// What started a run of the client job, from the line before its
// "### start execute_client()".
enum class run_trigger {
    unknown,            // its line is not in the log (the log was emptied there)
    server,             // "Will execute client onDemand..."
    watched_directory,  // "Will execute client because 'watch_files_in_directory' validations..."
    run_now,            // no line, inside a front office's pass: the run-now flag
    sync_time,          // no line, before the first pass of a cycle
};

struct client_run {
    size_t cycle = 0;  // index in log_facts::cycles
    run_trigger trigger = run_trigger::unknown;
    bool ended = false;      // its outcome is in the log
    bool hung = false;       // "The process hung... was killed..."
    bool cant_exec = false;  // "Can't exec ..." came first
    long result = 0;         // the res of "Successful (res: ...)"
    long seconds = 0;        // took, or secs waiting
};

enum class report_outcome {
    none,           // no answer line after the report line (yet)
    run_requested,  // "Will execute client onDemand...": taken, a client run follows
    spooled,        // "Post to server failed...": kept in a spool file
    answered,       // "Won't execute client on demand." / "Server returned: ..."
};

// One active front office's pass.
struct pass {
    std::vector<long> run_list;
    bool report_made = false;  // "Trayapp version: ..." came
    std::string total;         // from that line
    std::string server;        // "{address}:{port}" from that line
    report_outcome outcome = report_outcome::none;
    std::string answer;        // "{status} - {reason} - {body's first line}" of an answer
    bool run_now = false;      // the run-now flag was taken in this pass (no report follows)
};

enum class cycle_kind {
    fragment,       // lines before the first connection line in the log
    connected,      // "Good... we've an internet connection..."
    no_connection,  // "You don't have an active internet connection, ..."
};

struct cycle {
    cycle_kind kind = cycle_kind::fragment;
    std::vector<pass> passes;
    bool no_front_office = false;  // "You don't have any <frontoffice> defined..."
    std::string last_line;         // the last line of the agent in the cycle
    bool waiting = false;          // the last line announces something whose outcome is still to come
};

enum class log_start {
    empty,
    agent_start,            // the agent's start emptied it: the log begins at a cycle
    emptied_at_client_run,  // the 50000-byte rule: it begins with "### start execute_client()"
    rotated,                // "Agent log rotated, earlier lines are in log_tray.txt.1..."
    cut,                    // only the end of a larger log was read
};

struct log_facts {
    log_start start = log_start::empty;
    std::vector<cycle> cycles;
    std::vector<client_run> runs;
    // The line with which the agent stopped (a fatal line, or the stop on a
    // signal), when it is the last line of the agent in the log.
    std::optional<std::string> stop_line;
    bool stopped_on_signal = false;
    // "Another agent is running (pid {pid}), exiting...": starts refused
    // while this log's agent ran, and the pid the last one named.
    size_t refused_starts = 0;
    std::string refused_pid;
};

// Reads the agent log's text (rotated: the older file's text, then the
// current one's). cut says the text is the end of a longer log. Pure.
log_facts read_log(std::string_view text, bool cut = false);

// The line with which a log ends when the agent stops, or the stop on a
// signal: true for the lines of both kinds.
bool is_stop_line(std::string_view line);

inline constexpr std::string_view rotation_line = "Agent log rotated, earlier lines are in log_tray.txt.1...";

}  // namespace config_tool

/*
 * Gathers the agent's state from its lock file, log, network trace, settings, spool, error note
 * and caches into one status_view, as lines for people and as values. read_status() runs the steps
 * of a gatherer in a fixed order, since later ones use what earlier ones stored: agent() sets
 * running, network() adds a secret that later texts must hide, and cycle_facts() sets the
 * cycle_state that reports() and last_client_run() read. Steps append to v.problems what went
 * wrong, and finish() turns that list into the health line and the exit status.
 */
#include "agent_status.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "config/discovery.h"
#include "exchange/spool.h"
#include "config_view.h"
#include "integrators/instant_sales_cache.h"
#include "integrators/tabelon_records.h"
#include "log_reading.h"
#include "status_inputs.h"

namespace config_tool {

namespace {

// How much of a file is read at most: the end of a log, the whole of the rest.
constexpr size_t log_limit = 16u << 20;
// 4 MiB, against 16 MiB for log_limit; it bounds the rotated log that read_agent_log() puts in
// front of the current one.
constexpr size_t rotated_limit = 4u << 20;
// An error note counts as recent for the refresh interval and this long.
constexpr long recent_note = 1800;

// Texts from files, made safe to show: no secret of the configuration or the
// client settings file, no control characters, one line of bounded length.
struct shower {
    // Filled from the configuration by read_status() and with the client's password by network();
    // a text shown before a secret is added here isn't searched for it.
    std::vector<std::string> secrets;

    std::string operator()(std::string text, size_t limit = 200) const {
        for (const auto& s : secrets) {
            // Also keeps out an empty value, which find() would match at each position, so that
            // the loop below would insert text without end.
            if (s.size() < 3) continue;
            // The search goes on 8 characters further, the length of "(hidden)", so a secret that
            // is itself a part of that word can't match its own replacement again.
            for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 8))
                text.replace(at, s.size(), "(hidden)");
        }
        // Cutting comes after hiding: a secret cut in two at the limit would no longer be found.
        // With a limit of 200, a text of 201 characters becomes 200 and three dots.
        if (text.size() > limit) text = text.substr(0, limit) + "...";
        return terminal_safe(text);
    }
};

std::string default_time_text(std::time_t t) {
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Turns a distance from the newest cycle in the log into words; current tells whether that newest
// cycle is still under way, which matters for distance 0 alone.
std::string ago(size_t cycles, bool current) {
    if (cycles == 0) return current ? "in the current cycle" : "in the last cycle";
    return cycles == 1 ? "1 cycle earlier" : std::to_string(cycles) + " cycles earlier";
}

// The working state of one read_status() call. It holds references to the machine and the sources,
// so both must outlive it. It is initialised by position there: a member added or moved here needs
// the same change in that list.
struct gatherer {
    const machine& m;
    const status_sources& src;
    status_view v;
    configuration conf;
    shower show;
    log_facts log;
    // Tells a missing log from an empty one, which log alone can't.
    bool log_exists = false;
    // When the log was last written; cycle_facts() compares it with the trace's time to notice a
    // cycle that has no log line yet.
    std::optional<std::time_t> log_time;
    trace_facts trace;
    // True only when find_agent() saw a holder of the lock; an unknown state counts as not
    // running.
    bool running = false;

    std::string when(std::time_t t) const {
        // A time ahead of the clock gets no "ago" part, since the difference would be negative.
        const std::time_t now = src.now();
        std::string text = src.time_text(t);
        if (now >= t) text += " (" + duration_text(now - t) + " ago)";
        return text;
    }

    void agent() {
        v.agent = find_agent(m.dirs.bin("quorvel-agent.lock"), src.proc);
        const agent_state& a = v.agent;
        running = a.state == agent_state::running;
        switch (a.state) {
        case agent_state::running:
            // find_agent() sets pid whenever it returns running, so it can be used without a test
            // here and in caches().
            v.agent_line = "running, pid " + std::to_string(*a.pid);
            if (a.since)
                v.agent_line += ", since " + src.time_text(*a.since) + " (" + duration_text(src.now() - *a.since) +
                                (a.since_from_lock_file ? "; the lock file's time" : "") + ")";
            break;
        case agent_state::not_running:
            v.agent_line = "not running";
            // No process is left to ask, so the lock file's modification time stands for the last
            // start.
            if (a.lock_written)
                v.agent_line += "; it last started at " + src.time_text(*a.lock_written) +
                                (a.pid ? ", pid " + std::to_string(*a.pid) : std::string());
            break;
        case agent_state::never:
            v.agent_line = "not running; it has never started here (no " + m.dirs.bin("quorvel-agent.lock") + ")";
            break;
        case agent_state::unknown:
            v.agent_line = "not known";
            break;
        }
        if (!a.note.empty()) v.agent_line += " (" + a.note + ")";
    }

    void read_agent_log() {
        const std::string path = m.dirs.agent_log();
        file_read f = read_installation_file(path, log_limit, true);
        // Reads the end of the log when it exceeds the limit. Without a regular file log_exists
        // stays false, and the later steps work on empty log facts.
        if (!f.regular) {
            v.log_begins = f.exists ? "not a regular file" : "missing";
            return;
        }
        log_exists = true;
        log_time = f.mtime;
        std::string text = std::move(f.text);
        bool cut = f.cut;
        // A log that opens with the rotation line continues path.1, so the two are joined to keep
        // a cycle that spans the rotation whole. A cut log has lost its first line and isn't
        // joined.
        if (!cut && text.rfind(std::string(rotation_line) + "\n", 0) == 0) {
            file_read older = read_installation_file(path + ".1", rotated_limit, true);
            if (older.regular) {
                text = older.text + text;
                // The joined text now begins where the older file's text does, so whether its
                // start is missing depends on that file.
                cut = older.cut;
            }
        }
        log = read_log(text, cut);
        // Indexed by the value of log.start: the order must follow the enumerators of log_start.
        static const char* const begins[] = {"empty", "agent start", "emptied at a client run", "rotated", "cut"};
        v.log_begins = begins[static_cast<int>(log.start)];
    }

    // Whether a cycle reached its end: every active front office had its
    // pass, and the last one its answer and its client run.
    bool complete(const cycle& c) const {
        // Both cases are ends in themselves: there is no front office pass to wait for.
        if (c.kind == cycle_kind::no_connection || c.no_front_office) return true;
        if (c.waiting) return false;
        // A fragment, or a configuration that can't be read, gives nothing to count the passes
        // against; such a cycle is taken as complete rather than reported as a problem.
        if (c.kind == cycle_kind::fragment || !conf.read) return true;
        const auto active = conf.active();
        // With three active front offices and two passes in the log, the cycle is not complete.
        if (c.passes.size() < active.size()) return false;
        if (active.empty() || c.passes.empty()) return true;
        const pass& last = c.passes[active.size() - 1];
        const front_office& fo = *active.back();
        // An answer is expected only where a report is sent: not when remote executions are
        // switched off, not with an incomplete identity, and not when the last pass has run_now
        // set.
        if (!conf.dont_use_remote_executions && fo.missing.empty() && !last.run_now) {
            if (last.outcome == report_outcome::none) return false;
        }
        return true;
    }

    void cycle_facts() {
        // The trace is rewritten when a cycle begins, so its time serves as the start time of the
        // latest cycle.
        const std::string at = trace.time ? " at about " + src.time_text(*trace.time) : "";
        if (!log_exists || log.cycles.empty()) {
            v.cycle_state = "none";
            v.cycle_line = "none in the agent log yet";
            return;
        }
        v.cycle_began = trace.time;
        const cycle& last = log.cycles.back();
        // A stop line counts only while no agent runs; if one does, the line belongs to an earlier
        // agent. A stop on a signal is shown but isn't a problem.
        if (log.stop_line && !running) {
            v.cycle_state = "stopped";
            // A stop before any cycle shows as a piece of log holding nothing else.
            const bool no_cycle = log.cycles.size() == 1 && last.kind == cycle_kind::fragment && last.passes.empty();
            v.cycle_line = (no_cycle ? "none in the agent log; " : "the last began" + at + "; then ") +
                           "the agent stopped: " + show(*log.stop_line);
            if (!log.stopped_on_signal) v.problems.push_back("the agent stopped: " + show(*log.stop_line));
            return;
        }
        if (!running) {
            v.cycle_state = "ended without a line";
            v.cycle_line = "the last began" + at + "; then the agent ended without a line (killed, or the machine stopped)";
            return;
        }
        // A new cycle rewrites the network trace before its first line in the log.
        const bool next_began = trace.time && log_time && *trace.time > *log_time;
        // With the trace newer than the log, the last cycle in the log is over even if it looks
        // incomplete, so it can't be the one under way.
        if (!complete(last) && !next_began) {
            v.cycle_state = "under way";
            v.cycle_line = "the current one began" + at + " and is under way (its last line: " + show(last.last_line) + ")";
            if (log.cycles.size() >= 2)
                v.cycle_line += "; the one before " + ended_text(log.cycles[log.cycles.size() - 2], "cycle before");
            return;
        }
        // complete() is true for the first two kinds as well, so they must be tested before it.
        v.cycle_state = last.kind == cycle_kind::no_connection ? "no connection"
                        : last.no_front_office                 ? "no front office"
                        : complete(last)                       ? "completed"
                                                               : "ended early";
        // Called once and kept, because ended_text() also adds a problem; a second call would list
        // it twice.
        const std::string ended = ended_text(last, "last cycle");
        if (next_began) {
            // The trace's time belongs to the next cycle here, not to the one described, so it is
            // withdrawn as that cycle's start.
            v.cycle_began.reset();
            v.cycle_line = "the last " + ended + "; the next began" + at + " and is checking the connection";
        } else {
            v.cycle_line = "the last began" + at + " and " + ended;
        }
    }

    // How cycle c ended, for people; notes a problem when it did not go well.
    std::string ended_text(const cycle& c, const std::string& which) {
        if (c.kind == cycle_kind::no_connection) {
            v.problems.push_back("no Internet connection in the " + which);
            return "had no Internet connection";
        }
        if (c.no_front_office) {
            v.problems.push_back("the configuration has no front office");
            return "found no front office in the configuration";
        }
        // The one ending that adds no problem. which names the cycle in the problem's text, as the
        // caller may ask about the last one or the one before.
        if (complete(c)) return "completed";
        v.problems.push_back("the " + which + " ended early without a message");
        return "ended early without a message after: " + show(c.last_line);
    }

    void network() {
        const std::string settings_path = m.dirs.bin("client_config.sh");
        file_read settings = read_installation_file(settings_path, small_limit);
        if (settings.regular) {
            for (const auto& [key, value] : config::parse_client_settings(settings.text)) {
                if (key == "QUORVEL_SERVER") v.server_in_use = value;
                // Must happen before any text below goes through show: the password is in the
                // settings file and not necessarily among the configuration's secrets.
                if (key == "RSYNC_PASSWORD" && !value.empty()) show.secrets.push_back(value);
            }
            // Set from the same file as server_in_use, so a server name in use implies that this
            // time is there when the line below prints it.
            v.server_in_use_since = settings.mtime;
        }
        std::string line;
        // The tests follow the stages of a connection check: no trace, not checked yet, no
        // connection, on line. Each later branch relies on the earlier ones having failed. The
        // missing connection adds no problem here; ended_text() does that.
        if (!trace.exists) {
            line = "no network trace yet";
        } else if (!trace.checked) {
            line = "checking the connection now";
        } else if (!trace.connected) {
            line = "no connection: none of the three probe servers answered on TCP port 80";
        } else {
            v.connected = true;
            line = "on line";
            if (trace.name) v.server_name = *trace.name;
            if (trace.address) {
                v.server_address = *trace.address;
                line += "; " + show(trace.name ? *trace.name : std::string("the server")) + " is " + show(*trace.address);
            } else if (trace.nothing_resolved) {
                // Without a name there was nothing to look up, so the text points to the
                // configuration instead of DNS; both count as the same problem.
                line += trace.name ? "; " + show(*trace.name) + " did not resolve (check DNS)"
                                   : "; no server name: the first front office has no company";
                v.problems.push_back("the server's name did not resolve in the last cycle");
            } else if (trace.discovery) {
                line += "; finding the server now";
            }
            if (trace.custom_dns) line += " (custom_dns)";
        }
        if (!v.server_in_use.empty())
            line += "; reports go to " + show(v.server_in_use) + " (bin/client_config.sh of " +
                    src.time_text(*v.server_in_use_since) + ")";
        else if (trace.exists && trace.checked)
            line += "; no client settings file yet";
        v.network_line = line;
    }

    // Front office fo's pass in cycle c, when c has one.
    const pass* pass_of(const cycle& c, size_t position) const {
        // Pairs the active front office at this position with the pass at the same position. A
        // cycle that didn't get that far, or isn't of the connected kind, gives null.
        if (c.kind != cycle_kind::connected || position >= c.passes.size()) return nullptr;
        return &c.passes[position];
    }

    void reports() {
        // Without the configuration the passes in the log can't be assigned to front offices, so
        // no report is listed at all.
        if (!conf.read) {
            v.reports_note = "not known: the configuration can't be read: " + show(conf.error);
            v.problems.push_back("the configuration can't be read");
            return;
        }
        const auto active = conf.active();
        if (active.empty()) {
            v.reports_note = conf.offices.empty() ? "none: the configuration has no front office"
                                                  : "none: no front office is active";
            return;
        }
        const bool current = v.cycle_state == "under way";
        for (size_t k = 0; k < active.size(); ++k) {
            const front_office& fo = *active[k];
            report_view r;
            r.index = fo.index;
            r.store = fo.store;
            r.type = fo.type;
            bool found = false, passed = false;
            // Goes from the newest cycle to the oldest and stops at the first pass that made a
            // report. The test decrements i after comparing, so index 0 is visited and the
            // unsigned counter can't wrap inside the loop.
            for (size_t i = log.cycles.size(); i-- > 0 && !found;) {
                const pass* p = pass_of(log.cycles[i], k);
                if (!p) continue;
                // Remembered even when the pass made no report: below, it separates a front office
                // that was visited in silence from one not visited yet.
                passed = true;
                if (!p->report_made) continue;
                found = true;
                // With five cycles in the log, a report found at i = 3 is 1 cycle ago.
                r.cycles_ago = log.cycles.size() - 1 - i;
                r.when = ago(*r.cycles_ago, current);
                switch (p->outcome) {
                case report_outcome::answered:
                    r.outcome = "delivered";
                    r.detail = "answered " + show(p->answer);
                    break;
                case report_outcome::run_requested:
                    r.outcome = "delivered";
                    r.detail = "the server asked for a client run";
                    break;
                case report_outcome::spooled:
                    r.outcome = "spooled";
                    r.detail = "the server did not take it (Post to server failed)";
                    // A spooled report is the one outcome here that counts as a problem; one
                    // without an answer yet is shown as being sent.
                    v.problems.push_back("the last report of " + label(fo) + " was spooled");
                    break;
                case report_outcome::none:
                    r.outcome = "sending";
                    r.detail = "no answer in the log yet";
                    break;
                }
            }
            if (!found) {
                r.outcome = "not sent";
                // The causes are tried from the most specific: missing identity keys, then the
                // setting that switches reports off, then the log. The setting is a choice and
                // adds no problem.
                if (!fo.missing.empty()) {
                    std::string keys;
                    for (const auto& k2 : fo.missing) keys += (keys.empty() ? "" : ", ") + k2;
                    r.detail = "incomplete identity, no " + keys;
                    v.problems.push_back(label(fo) + " sends no report: incomplete identity");
                } else if (conf.dont_use_remote_executions) {
                    r.detail = "dont_use_remote_executions is set";
                } else if (passed) {
                    r.detail = "none in the agent log's cycles";
                    v.problems.push_back(label(fo) + " sent no report in the agent log's cycles");
                } else {
                    // Replaces "not sent": with no pass in the log there is no failure to speak
                    // of, so no problem is added either.
                    r.outcome = "none yet";
                    r.detail = "no pass of this front office in the agent log yet";
                }
            }
            v.reports.push_back(r);
        }
    }

    std::string label(const front_office& fo) const {
        // The store name when there is one, cut to 40 characters, else the front office's index;
        // used in problem texts.
        return fo.store.empty() ? "front office " + std::to_string(fo.index) : "store " + show(fo.store, 40);
    }

    void spool() {
        std::vector<std::string> names;
        try {
            names = exchange::spool_entries(m.dirs);
        } catch (const base::error&) {
            // A spool that can't be listed leaves the count at 0 and adds no problem.
            return;
        }
        for (const std::string& name : names) {
            ++v.spool_files;
            struct stat st;
            // The file was counted already; it may have been sent and removed since the listing,
            // and then it just can't be the oldest.
            if (::lstat(m.dirs.bin(name).c_str(), &st) != 0) continue;
            // Equal times are settled by name, so the result doesn't depend on the order of the
            // listing.
            if (!v.spool_oldest || st.st_mtime < *v.spool_oldest ||
                (st.st_mtime == *v.spool_oldest && name < v.spool_oldest_name)) {
                v.spool_oldest = st.st_mtime;
                v.spool_oldest_name = name;
            }
        }
        if (v.spool_files)
            v.problems.push_back(std::to_string(v.spool_files) +
                                 (v.spool_files == 1 ? " spool file waits" : " spool files wait") + " to be sent");
    }

    void last_client_run() {
        if (log.runs.empty()) {
            v.client_run_line = !log_exists ? "none: no agent log"
                                : log.start == log_start::agent_start ? "none since the agent started"
                                                                      : "none in the agent log";
            return;
        }
        const client_run& run = log.runs.back();
        status_view::run_json j;
        // Indexed by the value of run.trigger: the order must follow its enumerators.
        static const char* const triggers[] = {"started before the log's first line", "asked by the server",
                                               "for the watched directory", "for the run-now flag", "at a sync time"};
        j.trigger = triggers[static_cast<int>(run.trigger)];
        j.ended = run.ended;
        j.result_code = run.result;
        j.seconds = run.seconds;
        // run.cycle is an index into log.cycles: with four cycles, a run in cycle 2 is 1 cycle
        // ago. The test for an empty list keeps the unsigned subtraction from wrapping.
        j.cycles_ago = log.cycles.empty() ? 0 : log.cycles.size() - 1 - run.cycle;
        std::string result;
        // The order of these tests matters: a run without an end has no result to read, and a run
        // killed at its limit is named so before its code is looked at.
        if (!run.ended) {
            result = running ? "running now" : "did not end: the agent stopped while it ran";
        } else if (run.hung) {
            result = "killed at its limit after " + std::to_string(run.seconds) + " seconds";
        } else if (run.result == -1) {
            // Must come before the arithmetic below: -1 is no wait status, and -1 & 127 would name
            // a signal 127.
            result = std::string(run.cant_exec ? "could not be executed" : "could not be started") + " (res: -1)";
        } else if (run.result == 0) {
            result = "successful (res: 0), took " + std::to_string(run.seconds) + " seconds";
        } else if (run.result % 256 == 0) {
            // The result is laid out as a wait status, with the exit status in the second byte:
            // 512 is exit status 2.
            result = "failed with exit status " + std::to_string(run.result / 256) + " (res: " +
                     std::to_string(run.result) + "), took " + std::to_string(run.seconds) + " seconds";
        } else {
            // The low seven bits hold the signal and bit 128 the core dump flag: both 11 and 139
            // give signal 11.
            result = "ended by signal " + std::to_string(run.result & 127) + " (res: " + std::to_string(run.result) +
                     "), took " + std::to_string(run.seconds) + " seconds";
        }
        j.result = result;
        v.client_run_line = ago(*j.cycles_ago, v.cycle_state == "under way") + ", " + j.trigger + ": " + result;
        // A run still going, or one the agent's stop cut short, has no result yet and isn't
        // counted as failed.
        if (run.ended && (run.hung || run.result != 0)) v.problems.push_back("the last client run failed: " + result);
        v.last_run = j;
    }

    void error_note() {
        file_read f = read_installation_file(m.dirs.error_note(), small_limit);
        if (!f.regular || f.text.empty()) {
            v.error_note_line = "none";
            return;
        }
        v.error_note_time = f.mtime;
        constexpr std::string_view head = "ERROR IN today_total - &QV::Client::TrayApp::";
        const auto lines = lines_of(f.text);
        std::string message;
        // In the known form the rest of the first line, less a final colon, is the class, and the
        // lines up to the first empty one are joined with blanks into the message. In another form
        // the first line alone is the message and the class stays empty.
        if (!lines.empty() && lines[0].rfind(head, 0) == 0) {
            v.error_note_class = lines[0].substr(head.size());
            if (!v.error_note_class.empty() && v.error_note_class.back() == ':') v.error_note_class.pop_back();
            for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i)
                message += (message.empty() ? "" : " ") + lines[i];
        } else {
            message = lines.empty() ? "" : lines[0];
        }
        v.error_note_message = message;
        v.error_note_line = when(*f.mtime) + ": " + show(v.error_note_class) + ": " + show(message);
        // The note is never cleared: only a recent one counts, one that a
        // failure of the last cycle or so wrote (a failure that lasts writes
        // it again in every cycle).
        if (running && src.now() - *f.mtime <= static_cast<long>(conf.refresh) + recent_note) {
            // With a refresh interval of 600 seconds, a note up to 2400 seconds old counts. While
            // no agent runs, a note of whatever age is shown but adds no problem.
            v.error_note_recent = true;
            v.problems.push_back("a recent integrator error (error note)");
        }
    }

    void caches() {
        v.start_directory = m.dirs.bin("");
        // bin("") ends in a slash; it is dropped because names are joined with one below.
        v.start_directory.pop_back();
        if (running) {
            char buf[PATH_MAX];
            // The caches are looked for in the directory the running agent works in, which the
            // kernel shows as this link; it can differ from bin.
            const std::string link = src.proc + "/" + std::to_string(*v.agent.pid) + "/cwd";
            ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
            // readlink adds no terminating null, so the length must come from n. On failure the
            // bin directory stays as the place to look.
            if (n > 0) v.start_directory.assign(buf, static_cast<size_t>(n));
        }
        const auto listed = base::list_directory(v.start_directory);
        if (!listed) return;
        std::vector<std::string> names;
        for (const std::string& name : *listed)
            if (name.find(integrators::cache_marker) != std::string::npos) names.push_back(name);
        // Puts the caches in the same order whatever the listing's order was.
        std::sort(names.begin(), names.end());
        const std::time_t now = src.now();
        struct tm tm {};
        ::localtime_r(&now, &tm);
        char padded[40], bare[40];
        // For 7 March 2025 padded is "20250307" and bare is "202537". tm_year counts from 1900 and
        // tm_mon from 0, hence the additions.
        std::snprintf(padded, sizeof padded, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        std::snprintf(bare, sizeof bare, "%d%d%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        for (const std::string& name : names) {
            cache_view c;
            c.name = name;
            for (const char* integrator : {"tabelon", "pennick"}) {
                const std::string prefix = "." + std::string(integrator) + "_instant_sales_cache_";
                if (name.rfind(prefix, 0) == 0) {
                    c.integrator = integrator;
                    c.date = name.substr(prefix.size());
                }
            }
            // The name holds the marker but has neither known prefix, so its date can't be told.
            if (c.integrator.empty()) continue;
            // A tabelon cache counts as today's with either form of the date, a pennick one with
            // the padded form only.
            c.today = c.date == padded || (c.integrator == "tabelon" && c.date == bare);
            file_read f = read_installation_file(v.start_directory + "/" + name, log_limit);
            if (!f.regular) continue;
            std::set<std::string> documents;
            const integrators::cache_keys keys = integrators::parse_cache(f.text);
            // Counts entries and distinct documents apart: tabelon records with the same document
            // number fall together in the set, while a pennick key stands for a document itself.
            keys.keys.for_each([&](std::string_view key, uint32_t) {
                ++c.entries;
                documents.insert(c.integrator == "tabelon"
                                     ? std::string(integrators::record_document_number(std::string(key) + "\n"))
                                     : std::string(key));
            });
            c.documents = documents.size();
            v.caches.push_back(c);
        }
    }

    // Must run last, since it reads the problems the other steps added. While no agent runs they
    // stay in the view but don't change the exit status.
    void finish() {
        if (!running) {
            v.exit_status = status_not_running;
            v.health_line = "not running";
            // Gives the best known reason: never started, else the stop line in the log, else why
            // the state can't be told. The "?" marks that last case as uncertain.
            if (v.agent.state == agent_state::never) v.health_line += ": it has never started here";
            else if (log.stop_line) v.health_line += ": the agent stopped: " + show(*log.stop_line);
            else if (v.agent.state == agent_state::unknown) v.health_line += "? " + v.agent.note;
            return;
        }
        v.exit_status = v.problems.empty() ? status_healthy : status_degraded;
        v.health_line = "healthy";
        if (!v.problems.empty()) {
            v.health_line = "degraded: ";
            for (size_t i = 0; i < v.problems.size(); ++i) v.health_line += (i ? "; " : "") + v.problems[i];
        }
    }
};

}  // namespace

// Fills in the clock and the time format only where the caller gave none, so a caller can fix both
// to get the same text each time.
status_sources with_defaults(status_sources sources) {
    if (!sources.now) sources.now = [] { return std::time(nullptr); };
    if (!sources.time_text) sources.time_text = default_time_text;
    return sources;
}

status_view read_status(const machine& m, const status_sources& given) {
    // A named copy, since the gatherer keeps a reference to it until the function returns.
    const status_sources src = with_defaults(given);
    gatherer g{m, src, {}, {}, {}, {}, false, {}, {}, false};
    g.v.root = m.dirs.root;
    g.conf = read_configuration(m, src.config_file.empty() ? m.dirs.config_file() : src.config_file);
    // Must precede the steps below, which pass texts from files through show.
    g.show.secrets = g.conf.secrets;
    g.agent();
    g.read_agent_log();
    if (g.log.refused_starts) {
        g.v.refused_starts = g.log.refused_starts;
        g.v.agent_line += "; " + std::to_string(g.log.refused_starts) +
                          (g.log.refused_starts == 1 ? " start of another agent was" : " starts of another agent were") +
                          " refused while it ran";
    }
    // Read after the log on purpose or not, this order suits cycle_facts(): a cycle that starts
    // between the two reads gives a trace newer than the log, which is taken as the next cycle.
    g.trace = read_trace(m.dirs.network_trace());
    g.network();
    g.cycle_facts();
    g.reports();
    g.spool();
    g.last_client_run();
    g.error_note();
    g.caches();
    g.finish();
    return g.v;
}

// Two units at most, the rest dropped and not rounded: 125 gives "2 min 05 s", 3725 "1 h 02 min"
// and 90061 "1 d 1 h". A negative length, from a time ahead of the clock, counts as 0.
std::string duration_text(long seconds) {
    if (seconds < 0) seconds = 0;
    char buf[64];
    if (seconds < 60) {
        std::snprintf(buf, sizeof buf, "%ld s", seconds);
    } else if (seconds < 3600) {
        std::snprintf(buf, sizeof buf, "%ld min %02ld s", seconds / 60, seconds % 60);
    } else if (seconds < 86400) {
        std::snprintf(buf, sizeof buf, "%ld h %02ld min", seconds / 3600, seconds % 3600 / 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld d %ld h", seconds / 86400, seconds % 86400 / 3600);
    }
    return buf;
}

}  // namespace config_tool

/*
 * Turns the text of the agent's log into facts: its cycles, the passes in them, the client runs,
 * and how the log begins and stops. read_log splits the text and feeds the lines in order to one
 * reader. Its take method recognises a line by exact text, prefix or suffix and updates the newest
 * cycle, the newest pass or the open run. What a line means can depend on those before it, which
 * the reader remembers, so lines must arrive in log order. A line that matches nothing is foreign
 * and becomes neither the last line of a cycle nor the previous line.
 */
#include "log_reading.h"

#include "base/text.h"

#include <array>
#include <cstdlib>

namespace config_tool {

namespace {

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends(std::string_view s, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap round for a text shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view good_line = "Good... we've an internet connection...";
constexpr std::string_view no_net_prefix = "You don't have an active internet connection, will ";
constexpr std::string_view start_run = "### start execute_client()";
constexpr std::string_view end_run = "### end execute_client()";
constexpr std::string_view on_demand = "Will execute client onDemand...";
constexpr std::string_view watched = "Will execute client because 'watch_files_in_directory' validations...";
constexpr std::string_view dump_empty = "$VAR1 = [];";
constexpr std::string_view dump_open = "$VAR1 = [";
constexpr std::string_view report_prefix = "Trayapp version: ";
constexpr std::string_view answer_prefix = "Server returned: ";
constexpr std::string_view repost_prefix = "Will repost file - ";
constexpr std::string_view call_prefix = "Will call ";
constexpr std::string_view success_prefix = "Successful (res: ";
constexpr std::string_view hung_prefix = "The process hung... was killed... (";
constexpr std::string_view refused_prefix = "Another agent is running (pid ";
constexpr std::string_view refused_suffix = "), exiting...";

// Whole lines that mark a text as the agent's own. take goes through this and the next two tables
// last, after the branches that record a fact.
constexpr std::array exact_lines = {
    std::string_view("You don't have any <frontoffice> defined..."),
    std::string_view("Post to server failed..."),
    std::string_view("Won't execute client on demand."),
    std::string_view("Repost done, removing file..."),
    std::string_view("Repost failed, will keep file..."),
    std::string_view("Client not configured to use 'watch_files_in_directory'..."),
    std::string_view("Processing INstant Sales"),
    std::string_view("Invalid refresh_rate used. It must have a number os secs (ex, 120 -> 120 in 120 secs)..."),
};
constexpr std::array line_prefixes = {
    std::string_view("Can't exec \""),
    std::string_view("Will try to execute init_command: "),
    std::string_view("md5_from_dir: "),
    std::string_view("'watch_files_in_directory': directory "),
    std::string_view("Instant sales snapshot skipped: "),
    std::string_view("TrayApp: Error writing to "),
    std::string_view("Can't fetch the disk tool: "),
    std::string_view("CONFIG not exported: "),
    std::string_view("Server unreachable, "),
};
constexpr std::array line_suffixes = {
    std::string_view(" holds no command line, nothing run..."),
    std::string_view(" is larger than 1048576 bytes, not read..."),
    std::string_view(" is not a regular file, skipped..."),
};

// A number at the start of text ("42) (took" gives 42); 0 when there is none.
long leading_number(std::string_view text) {
    std::string digits;
    for (char c : text) {
        // A minus sign counts only as the first character. With no digits collected, strtol is
        // given an empty text and returns 0.
        if (!base::is_digit(c) && !(c == '-' && digits.empty())) break;
        digits += c;
    }
    return std::strtol(digits.c_str(), nullptr, 10);
}

// "          12," or "          12": one index of a run list's dump.
std::optional<long> dump_entry(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    // An entry must be indented, so a number at the very start of a line is not taken for one.
    if (i == 0 || i == line.size()) return std::nullopt;
    std::string_view rest = line.substr(i);
    if (rest.back() == ',') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (!base::is_digit(c) && c != '-') return std::nullopt;
    return std::strtol(std::string(rest).c_str(), nullptr, 10);
}

// "        ];": the end of a run list's dump.
bool dump_close(std::string_view line) {
    const size_t text = line.find_first_not_of(' ');
    // An unindented "];" does not close a dump. The test for npos keeps substr from throwing on a
    // blank line.
    return text != 0 && text != std::string_view::npos && line.substr(text) == "];";
}

// Holds what has to be remembered from line to line. The open run is kept as an index because
// f.runs grows, which would leave a pointer into it dangling; the references from current and
// current_pass are likewise good only until the next cycle or pass is added.
struct reader {
    log_facts f;
    std::optional<size_t> open_run;  // the run whose outcome is still to come
    bool in_dump = false;
    std::string previous;            // the agent's previous line
    bool first = true;

    cycle& current() {
        // A log may begin in the middle of a cycle, so the first fact creates one to belong to.
        if (f.cycles.empty()) f.cycles.emplace_back();
        return f.cycles.back();
    }
    pass* current_pass() {
        cycle& c = current();
        return c.passes.empty() ? nullptr : &c.passes.back();
    }

    // A run list's dump shows as one line: "$VAR1 = [0, 2];".
    void dump_line() {
        // Rebuilt after each entry from the list gathered so far, so the last line is complete
        // even when the log ends inside a dump.
        std::string text = "$VAR1 = [";
        if (const pass* p = current_pass())
            for (size_t i = 0; i < p->run_list.size(); ++i) text += (i ? ", " : "") + std::to_string(p->run_list[i]);
        current().last_line = text + "];";
        previous = current().last_line;
    }

    // dump_part tells line that dump_line has already set the last and the previous line, and that
    // the raw piece must not replace them.
    enum taken { foreign, agent_line, dump_part };

    // Whether line is the agent's own; a run list's dump is taken here whole.
    taken take(std::string_view line) {
        if (in_dump) {
            if (auto n = dump_entry(line)) {
                if (pass* p = current_pass()) p->run_list.push_back(*n);
                dump_line();
                return dump_part;
            }
            // The first line that is no entry ends the dump. Unless it is the closing bracket, it
            // goes on through the tests below, so a broken dump does not cost the line after it.
            in_dump = false;
            if (dump_close(line)) return dump_part;
        }
        if (line == good_line || starts(line, no_net_prefix)) {
            cycle c;
            c.kind = line == good_line ? cycle_kind::connected : cycle_kind::no_connection;
            f.cycles.push_back(std::move(c));
            // A result line in the new cycle must not be credited to a run from an earlier one.
            open_run.reset();
            return agent_line;
        }
        if (line == dump_empty || line == dump_open) {
            current().passes.emplace_back();
            in_dump = line == dump_open;
            // Cleared here because line returns early for dump parts and does not reach its own
            // assignment.
            current().waiting = false;
            dump_line();
            return dump_part;
        }
        if (line == "You don't have any <frontoffice> defined...") {
            current().no_front_office = true;
            return agent_line;
        }
        if (starts(line, report_prefix)) {
            // A report can come with no dump before it, for instance in a cut log, and then gets a
            // pass of its own.
            if (!current_pass()) current().passes.emplace_back();
            pass& p = *current_pass();
            p.report_made = true;
            std::string_view rest = line.substr(report_prefix.size());
            const size_t total_at = rest.find("Today total: ");
            const size_t open = rest.rfind(" (");
            if (total_at != std::string_view::npos && open != std::string_view::npos && open > total_at) {
                // 13 is the length of "Today total: ". For "2 Today total: 35 (a)" total_at is 2
                // and open is 17, so two characters, "35", are the total and "a" is the server.
                p.total = std::string(rest.substr(total_at + 13, open - total_at - 13));
                std::string_view server = rest.substr(open + 2);
                if (!server.empty() && server.back() == ')') server.remove_suffix(1);
                p.server = std::string(server);
            }
            return agent_line;
        }
        if (line == on_demand || line == "Post to server failed..." || line == "Won't execute client on demand.") {
            // The latest of these lines decides the outcome, so a run request that follows an
            // answer replaces it.
            if (pass* p = current_pass())
                p->outcome = line == on_demand ? report_outcome::run_requested
                             : line == "Post to server failed..." ? report_outcome::spooled
                                                                    : report_outcome::answered;
            return agent_line;
        }
        if (starts(line, answer_prefix)) {
            if (pass* p = current_pass()) {
                p->outcome = report_outcome::answered;
                p->answer = std::string(line.substr(answer_prefix.size()));
            }
            return agent_line;
        }
        if (line == start_run) {
            client_run run;
            // With no cycle yet the index is 0, which is right because line calls current before
            // it is done and so creates that cycle.
            run.cycle = f.cycles.empty() ? 0 : f.cycles.size() - 1;
            // The cause is read from what came before, and the order of the tests matters. An
            // announcement on the previous line decides first. A run that opens the log has an
            // unknown cause, and that must be settled before the passes are looked at. After that,
            // a pass in the cycle means run_now, and a connected cycle without one means
            // sync_time.
            if (previous == on_demand) {
                run.trigger = run_trigger::server;
            } else if (previous == watched) {
                run.trigger = run_trigger::watched_directory;
            } else if (first) {
                run.trigger = run_trigger::unknown;
            } else if (pass* p = current_pass()) {
                run.trigger = run_trigger::run_now;
                p->run_now = true;
            } else if (current().kind == cycle_kind::connected) {
                run.trigger = run_trigger::sync_time;
            }
            f.runs.push_back(run);
            open_run = f.runs.size() - 1;
            return agent_line;
        }
        if (line == end_run) {
            open_run.reset();
            return agent_line;
        }
        if (starts(line, success_prefix)) {
            // The first result of a run stands; a second one, or one with no open run, changes no
            // facts but still counts as the agent's line.
            if (open_run && !f.runs[*open_run].ended) {
                client_run& run = f.runs[*open_run];
                run.ended = true;
                run.result = leading_number(line.substr(success_prefix.size()));
                const size_t took = line.find(") (took ");
                // 8 is the length of ") (took ", so "Successful (res: 0) (took 42" gives result 0
                // and 42 seconds.
                if (took != std::string_view::npos) run.seconds = leading_number(line.substr(took + 8));
            }
            return agent_line;
        }
        if (starts(line, hung_prefix)) {
            if (open_run && !f.runs[*open_run].ended) {
                client_run& run = f.runs[*open_run];
                run.ended = run.hung = true;
                run.seconds = leading_number(line.substr(hung_prefix.size()));
            }
            return agent_line;
        }
        if (starts(line, "Can't exec \"")) {
            // Leaves ended alone, so a result line that follows is still recorded for the same
            // run.
            if (open_run && !f.runs[*open_run].ended) f.runs[*open_run].cant_exec = true;
            return agent_line;
        }
        if (line == watched || starts(line, call_prefix) || starts(line, repost_prefix)) return agent_line;
        for (auto exact : exact_lines)
            if (line == exact) return agent_line;
        for (auto prefix : line_prefixes)
            if (starts(line, prefix)) return agent_line;
        for (auto suffix : line_suffixes)
            if (ends(line, suffix)) return agent_line;
        return foreign;
    }

    void line(std::string_view text) {
        // Comes before everything else and returns, so a refused start touches neither the cycles,
        // the stop line nor the previous line.
        if (starts(text, refused_prefix) && ends(text, refused_suffix)) {
            ++f.refused_starts;
            // What stands between prefix and suffix: "Another agent is running (pid 812),
            // exiting..." gives "812".
            f.refused_pid = std::string(text.substr(refused_prefix.size(),
                                                    text.size() - refused_prefix.size() - refused_suffix.size()));
            return;
        }
        if (text == rotation_line) {
            if (first) f.start = log_start::rotated;
            return;
        }
        // A start already set to cut or rotated is kept.
        if (first && f.start == log_start::empty)
            f.start = text == start_run ? log_start::emptied_at_client_run : log_start::agent_start;
        // Asked before take, which has no branch of its own for the stop texts.
        const bool stop = is_stop_line(text);
        const taken kind = stop ? agent_line : take(text);
        if (kind == foreign) return;
        first = false;
        if (stop) {
            f.stop_line = std::string(text);
            f.stopped_on_signal = starts(text, "Stopping on signal ");
        } else {
            // Any later line of the agent shows that it went on or was started again, so a stop
            // line lasts only while nothing of the agent's follows it.
            f.stop_line.reset();
            f.stopped_on_signal = false;
        }
        if (kind == dump_part) return;
        cycle& c = current();
        c.last_line = std::string(text);
        // Something announced whose outcome has not come yet.
        c.waiting = starts(text, call_prefix) || starts(text, repost_prefix) || starts(text, report_prefix) ||
                    text == start_run || text == on_demand || text == watched;
        // Set last, because take has to see the line before this one when it looks for the cause
        // of a run.
        previous = std::string(text);
    }
};

}  // namespace

bool is_stop_line(std::string_view line) {
    // Where a prefix alone would be too wide, a second part must match too: "Can't open " counts
    // only together with the client_config.sh path.
    return starts(line, "You've an error in the config.xml file: ") ||
           (starts(line, "Not a map where '") &&
            ends(line, "': the configuration has another shape than expected")) ||
           starts(line, "error - ") ||
           (starts(line, "Can't open ") && line.find("/bin/client_config.sh: ") != std::string_view::npos) ||
           starts(line, "Can't fork: ") || starts(line, "Can't start a new session: ") ||
           line == "Stopping on signal SIGTERM..." || line == "Stopping on signal SIGHUP...";
}

log_facts read_log(std::string_view text, bool cut) {
    reader r;
    if (cut) {
        // The first line is likely a piece of one.
        const size_t nl = text.find('\n');
        // A cut text without any line feed is one piece of a line and is dropped whole, leaving no
        // lines to read.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        r.f.start = log_start::cut;
    }
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        // With no line feed left, nl is npos and substr takes the rest, so an unfinished last line
        // is read as well.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // The lines are compared exactly, so a carriage return left at the end would make the
        // whole-line and suffix tests fail.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        r.line(line);
    }
    return r.f;
}

}  // namespace config_tool

/*
 * Turns a parsed configuration into a list of findings about what the agent would stop on, skip or
 * read in another way than written. check_view runs the passes in a fixed order over one checker,
 * which holds the view and collects the findings. The pass for stopping shape faults comes first,
 * because an error there ends the check before later passes look up keys in the same tree. For
 * refresh and sync times the passes call the agent's own functions and report how those answer,
 * instead of repeating their rules.
 */
#include "config_check.h"

#include "agent/cycle.h"
#include "agent/triggers.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "config/identity.h"
#include "config/xml/xml_reader.h"
#include "front_office_types.h"

#include <ctime>
#include <set>

namespace config_tool {

namespace {

using config::is_set;
using config::lookup;
using config::node;

// The view is held by reference and has to outlive the checker. Findings keep the order they are
// added in, which check_view relies on.
struct checker {
    const view& v;
    std::vector<finding> out;

    void add(level l, const std::string& where, const std::string& message) { out.push_back({l, where, message}); }
};

// The separator depends on the text so far, not on the position, so an empty first item leaves no
// stray comma: {"", "id"} gives "id". folded_lists can pass such a list, as its set sorts an empty
// attribute name first.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// The agent reads these outside its guarded steps (proxy settings, the
// connectivity step, server discovery): a shape fault there stops it.
void stopping_shape_faults(checker& c) {
    try {
        agent::read_keys_before_guarded_steps(c.v.tree);
    } catch (const config::shape_fault& e) {
        c.add(level::error, c.v.path, terminal_safe(e.what()) + "; the agent stops at every cycle");
    }
}

// The order of key_attributes decides when an entry has several: with {"name", "key", "id"}, an
// entry with key and id gives "key". An entry with none of them gives an empty string.
std::string attribute_used(const node& entry, const std::vector<std::string>& key_attributes) {
    if (!entry.is_map()) return {};
    for (const auto& a : key_attributes)
        if (entry.as_map().count(a)) return a;
    return {};
}

// A list in the document that the reader turned into a map keyed by the
// entries' key attributes: the unfolded reading has a list where the agent's
// tree has a map.
void folded_lists(checker& c, const node& unfolded, const node& folded, const std::string& path) {
    if (unfolded.is_list() && folded.is_map()) {
        const auto& options = c.v.kind == config::file_kind::plain ? config::plain_options() : config::protected_options();
        std::set<std::string> attributes;
        for (const node& e : unfolded.as_list()) attributes.insert(attribute_used(e, options.key_attributes));
        std::vector<std::string> keys, names;
        for (const auto& [k, _] : folded.as_map()) keys.push_back(quoted(k));
        for (const auto& a : attributes) names.push_back(a);
        const size_t n = unfolded.as_list().size();
        std::string what = n == 1 ? "1 element folded" : std::to_string(n) + " elements folded";
        std::string message = what + " by " + join(names) + " into one map keyed by " + join(keys);
        if (path == "frontoffices/frontoffice")
            message = (n == 1 ? "the front office is folded" : std::to_string(n) + " front offices are folded") + " by " +
                      join(names) + " into one map keyed by " + join(keys) +
                      ": the agent sees one front office without active and reports none (remove " + join(names) + ")";
        c.add(level::warning, path, message);
        // The walk ends at the outermost fold: below it one tree has list positions and the other
        // has key values, so entries no longer pair up by path.
        return;
    }
    if (unfolded.is_map() && folded.is_map()) {
        for (const auto& [name, value] : unfolded.as_map()) {
            auto it = folded.as_map().find(name);
            if (it != folded.as_map().end())
                folded_lists(c, value, it->second, path.empty() ? segment(name) : path + "/" + segment(name));
        }
    } else if (unfolded.is_list() && folded.is_list() && unfolded.as_list().size() == folded.as_list().size()) {
        // Entries are paired by position, which holds only for lists of equal length.
        for (size_t i = 0; i < unfolded.as_list().size(); ++i)
            folded_lists(c, unfolded.as_list()[i], folded.as_list()[i], path + "[" + std::to_string(i) + "]");
    }
}

// hidden is inherited on the way down: once a name counts as secret, each text below it is
// reported without its value, whatever the names further in are.
void blanks_around(checker& c, const node& n, const std::string& path, bool hidden) {
    if (n.is_text()) {
        const std::string& t = n.as_text();
        // Only the two ends count: "a b" passes and "a " is reported. The test for empty comes
        // first because front() and back() need at least one character.
        if (t.empty() || (!base::is_c_space(t.front()) && !base::is_c_space(t.back()))) return;
        std::string message = "blanks or line breaks around the text";
        message += hidden ? " (hidden)" : " " + quoted(t);
        if (base::trim(t, base::is_c_space) == "0")
            message += "; it counts as set (only \"0\" exactly is not)";
        c.add(level::warning, path, message);
    } else if (n.is_map()) {
        for (const auto& [name, value] : n.as_map())
            blanks_around(c, value, path.empty() ? segment(name) : path + "/" + segment(name),
                          hidden || secret_name(name));
    } else {
        for (size_t i = 0; i < n.as_list().size(); ++i)
            blanks_around(c, n.as_list()[i], path + "[" + std::to_string(i) + "]", hidden);
    }
}

// A flag written as an empty element (or holding only blanks) is an empty
// map, which counts as set.
void empty_flag(checker& c, const node* n, const std::string& path) {
    if (n && n->is_map() && n->as_map().empty())
        c.add(level::warning, path, "written empty: it counts as set (on); write 0 or remove it to turn it off");
}

void refresh_rate(checker& c) {
    const std::string path = "tray_application/refresh_rate_new";
    const node* rate = lookup(c.v.tree, path);
    if (!rate) return;
    // Maps and lists count as set, so an unset node is a text and as_text can be called on it.
    if (!is_set(rate)) {
        if (rate->as_text() == "0") c.add(level::note, path, "\"0\" is not set: the interval stays 120 seconds");
        return;
    }
    // An empty result and zero are different answers: "90s" is rejected and the interval stays,
    // while "00" counts as set and comes out as 0 seconds.
    auto seconds = agent::refresh_seconds(*rate);
    if (!seconds)
        c.add(level::warning, path,
              "not whole seconds: the agent logs \"Invalid refresh_rate used\" and keeps its interval (120 at start)");
    else if (*seconds == 0)
        c.add(level::warning, path, "0 seconds: cycles follow each other without a pause");
}

// Gives 23:59:59 local time on 2 January 2020; tm_year counts from 1900 and tm_mon from 0. Only
// the time of day matters to sync_times.
std::time_t last_second_of_a_day() {
    std::tm t{};
    t.tm_year = 2020 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 59;
    // A negative value leaves it to mktime to find out whether summer time is in force; a wrong
    // fixed value could move the result by an hour.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

void sync_times(checker& c) {
    const std::string path = "tray_application/sync_time";
    const node* sync_time = lookup(c.v.tree, path);
    if (!is_set(sync_time)) return;
    if (sync_time->is_map()) {
        c.add(level::warning, path, "holds no time (an empty element, or one with attributes): nothing runs");
        return;
    }
    // Asks the agent's own check with a clock at 23:59:59, when every valid
    // time of day has passed: a valid entry is due, a skipped one is not, and
    // one out of range raises.
    base::host clock;
    const std::time_t late = last_second_of_a_day();
    clock.now = [late] { return late; };
    const auto entries = config::one_or_many(sync_time);
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string where = sync_time->is_list() ? path + "[" + std::to_string(i) + "]" : path;
        if (!entries[i]->is_text()) {
            c.add(level::warning, where, "holds no time: skipped");
            continue;
        }
        const std::string& entry = entries[i]->as_text();
        // A record of its own for each entry keeps one time from affecting the answer for the
        // next. Entries are also passed one at a time, so that a raised error can be tied to its
        // entry and the loop goes on: "25:00" raises, "7:30:00" comes back as not due, "7:5" is
        // due.
        agent::sync_record record = {"started"};
        try {
            if (!agent::check_times(clock, record, agent::sync_time_entries(entries[i])))
                c.add(level::warning, where, quoted(entry) + " is not hours:minutes in digits: skipped");
        } catch (const base::error&) {
            c.add(level::warning, where,
                  quoted(entry) + " is out of range: cycles that reach it stop before the front offices (no reports)");
        }
    }
}

bool relative(const std::string& p) { return !p.empty() && p[0] != '/'; }

enum class path_kind { directory, file, regular_file };

// only_when_set marks the keys where "0" means off. With watch_files_in_directory="0" nothing is
// checked, whereas dir="0" counts as a relative path named 0 and gets the note. Absent, empty and
// non-text values are passed over for both kinds of key.
void path_exists(checker& c, const node& fo, const std::string& fo_path, const std::string& key, path_kind kind,
                 bool only_when_set) {
    const node* n = lookup(fo, key);
    if (!n || !n->is_text() || (only_when_set && !is_set(n)) || n->as_text().empty()) return;
    const std::string& p = n->as_text();
    const std::string where = fo_path + "/" + key;
    // A check made here would resolve the path against this tool's own working directory, which
    // says nothing about the agent's, so it ends in a note instead of a test.
    if (relative(p)) {
        c.add(level::note, where, "relative path " + quoted(p) + ": the agent takes it from the directory it starts in");
        return;
    }
    bool ok = kind == path_kind::directory ? base::is_directory(p)
              : kind == path_kind::file    ? base::path_exists(p)
                                           : base::is_regular_file(p);
    if (!ok)
        c.add(level::warning, where,
              quoted(p) + (kind == path_kind::directory ? " is not a directory" : " is not a file") + " on this machine");
}

const char* const not_a_text_message = "holds elements or attributes, not a text: the agent reads it as \"\"";

void not_a_text(checker& c, const node* n, const std::string& where) {
    if (n && !n->is_text()) c.add(level::warning, where, not_a_text_message);
}

void active_front_office(checker& c, const node& fo, const std::string& fo_path, bool reports_sent) {
    const config::identity id = config::identity_of(fo);
    const auto keys = id.keys();
    // keys() and identity_key_names run in parallel: the key at position i has its name at
    // position i, so a change of order has to be made in both.
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i]->not_text)
            c.add(level::warning, fo_path + "/quorvel/" + std::string(config::identity_key_names[i]),
                  not_a_text_message);
    const std::vector<std::string> missing = id.missing();
    // When reports are off for the whole installation, front_offices has already said so once, and
    // missing keys are not repeated for each front office.
    if (reports_sent && !missing.empty())
        c.add(level::warning, fo_path, "active, but quorvel has no " + join(missing) + " set: no report is sent");
    // Not tied to reports_sent: the run map needs the store even when no report goes out, so one
    // missing store can bring two warnings.
    if (!id.store.set)
        c.add(level::warning, fo_path,
              "active, but no quorvel/store: it is missing from the run map (its client runs get no front-office list)");

    const node* type = lookup(fo, "type");
    not_a_text(c, type, fo_path + "/type");
    // text_of has to give an empty text for an absent key, since the second branch below uses type
    // without testing it for null.
    const std::string t = config::text_of(type);
    if (t.empty()) {
        c.add(level::warning, fo_path, "no type: today's total is always 0");
    } else if (type->is_text() && !known_front_office_type(t)) {
        std::string message = "unknown type " + quoted(t) + ": today's total is always 0";
        if (auto close = close_front_office_type(t)) message += "; did you mean " + quoted(*close) + "?";
        c.add(level::warning, fo_path + "/type", message);
    }

    path_exists(c, fo, fo_path, "dir", path_kind::directory, false);
    path_exists(c, fo, fo_path, "till_folder", path_kind::directory, false);
    path_exists(c, fo, fo_path, "watch_files_in_directory", path_kind::directory, true);
    path_exists(c, fo, fo_path, "temperature_file", path_kind::file, true);
    path_exists(c, fo, fo_path, "temperature_tabelon_file", path_kind::regular_file, true);
    path_exists(c, fo, fo_path, "dispense_folder", path_kind::directory, true);

    for (const char* flag : {"remote_exec_consider_manual", "use_instant_sales", "today_total_without_vat",
                             "use_open_tables", "fb_d_narm_in_details", "instant_sales_include_cashier",
                             "temperature_tabelon"})
        empty_flag(c, lookup(fo, flag), fo_path + "/" + flag);
}

void front_offices(checker& c) {
    const node& tree = c.v.tree;
    const node* all = lookup(tree, "frontoffices/frontoffice");
    if (!all) {
        c.add(level::warning, "frontoffices/frontoffice", "no front office: the agent sends no report");
        return;
    }
    const bool reports_sent = !is_set(lookup(tree, "tray_application/dont_use_remote_executions"));
    if (!reports_sent)
        c.add(level::note, "tray_application/dont_use_remote_executions", "set: no front office sends reports");

    const auto offices = config::front_offices(tree);
    for (size_t i = 0; i < offices.size(); ++i) {
        // A folded list is a map here and so has no index in its path, while a list of one entry
        // still gets [0].
        const std::string fo_path = all->is_list() ? "frontoffices/frontoffice[" + std::to_string(i) + "]"
                                                   : std::string("frontoffices/frontoffice");
        const node& fo = *offices[i];
        // The try is inside the loop so that a fault in one entry leaves the later ones checked,
        // though the agent itself would stop at the first.
        try {
            const node* active = lookup(fo, "active");
            // Server discovery uses the first front office whether it is active or not, so this
            // stands outside the test of active. The host matters only with custom_dns, and a
            // missing company hides a missing host.
            if (i == 0) {
                const bool custom_dns = is_set(lookup(tree, "tray_application/custom_dns"));
                const config::identity id = config::identity_of(fo);
                if (!id.company.set)
                    c.add(level::warning, fo_path, "the first front office has no quorvel/company: the agent finds no server");
                else if (custom_dns && !id.host.set)
                    c.add(level::warning, fo_path,
                          "custom_dns is set but the first front office has no quorvel/host: the agent finds no server");
            }
            // Comes before is_set because an empty active is first reported and then treated as
            // on.
            empty_flag(c, active, fo_path + "/active");
            if (is_set(active))
                active_front_office(c, fo, fo_path, reports_sent);
            else
                c.add(level::note, fo_path, "not active: only its system_command_on_begin runs");
        } catch (const config::shape_fault&) {
            c.add(level::warning, fo_path,
                  "not a map of settings: every cycle stops here (no reports for it and the front offices after it)");
        }
    }
}

}  // namespace

std::vector<finding> check_view(const view& v) {
    checker c{v, {}};
    if (v.kind == config::file_kind::protect_first)
        c.add(level::note, v.path, "holds visible=\"0\": the agent enciphers this file in place at its next load");

    stopping_shape_faults(c);
    // The note above may already be in the list, so the test is for an error at the end, not for
    // an empty list. Only stopping_shape_faults adds errors, and it adds one at most.
    if (!c.out.empty() && c.out.back().severity == level::error) return c.out;

    folded_lists(c, v.unfolded, v.tree, "");
    blanks_around(c, v.tree, "", false);

    if (v.tree.is_map()) {
        // These lookups stand outside the try below: the earlier pass reads a key under
        // tray_application, so a list or text in its place has already ended the check.
        for (const char* flag : {"use_internet_start", "mount_tabelon", "dont_use_remote_executions",
                                 "inet_disconnect_on_end", "custom_dns"})
            empty_flag(c, lookup(v.tree, std::string("tray_application/") + flag), std::string("tray_application/") + flag);
        try {
            refresh_rate(c);
            sync_times(c);
            front_offices(c);
        } catch (const config::shape_fault& e) {
            c.add(level::warning, v.path, terminal_safe(e.what()) + "; every cycle stops there");
        }
    }
    return c.out;
}

}  // namespace config_tool

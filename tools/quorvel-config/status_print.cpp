// The status as lines for people and as one JSON object for fleet tools.
#include <cstdio>
#include <ostream>
#include <vector>

#include "agent_status.h"
#include "config_view.h"

namespace config_tool {

namespace {

// With a store, index 0 and type T this gives "store S (front office 0, T)"; without one, "front
// office 0 (no store, T)". An empty type drops out together with its comma.
std::string report_label(const report_view& r) {
    std::string where = "front office " + std::to_string(r.index) + (r.type.empty() ? "" : ", " + terminal_safe(r.type));
    return r.store.empty() ? "front office " + std::to_string(r.index) + " (no store" +
                                 (r.type.empty() ? "" : ", " + terminal_safe(r.type)) + ")"
                           : "store " + terminal_safe(r.store) + " (" + where + ")";
}

// An empty when or detail takes its separator along, so a bare outcome prints as a single word or
// phrase without a trailing colon.
std::string report_text(const report_view& r) {
    std::string text = r.outcome;
    if (!r.when.empty()) text += " " + r.when;
    if (!r.detail.empty()) text += ": " + r.detail;
    return text;
}

std::string cache_text(const cache_view& c) {
    // The integrator decides what is counted, documents or rows, and a count of 1 takes the
    // singular.
    const char* unit = c.integrator == "tabelon" ? (c.documents == 1 ? " document" : " documents")
                                                 : (c.documents == 1 ? " row" : " rows");
    std::string text = terminal_safe(c.name) + ": " + std::to_string(c.documents) + unit;
    // More entries than documents means that some went up more than once: 3 documents with 5
    // entries add "(5 uploads: ...)".
    if (c.entries > c.documents) text += " (" + std::to_string(c.entries) + " uploads: changed documents went up again)";
    text += c.today ? " (today's)" : " (not today's)";
    return text;
}

// A JSON string of text, which terminal_safe has made printable.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters in
    // the test below; they go out unchanged.
    for (unsigned char c : terminal_safe(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Writes one JSON object member after another, with the commas between.
struct json_object {
    // Nested objects write to this same stream, so a child must be ended before its parent gets
    // another key. Nothing closes the brace by itself: each object needs one call of end.
    std::ostream& out;
    bool first = true;
    explicit json_object(std::ostream& o) : out(o) { out << "{"; }
    std::ostream& key(const char* name) {
        // The name is written without escaping, so it has to be plain text. The caller must write
        // exactly one value to the returned stream before the next key.
        out << (first ? "" : ", ") << "\"" << name << "\": ";
        first = false;
        return out;
    }
    void text(const char* name, const std::string& value) { key(name) << json_string(value); }
    void number(const char* name, long long value) { key(name) << value; }
    void boolean(const char* name, bool value) { key(name) << (value ? "true" : "false"); }
    void null(const char* name) { key(name) << "null"; }
    template <class T>
    void optional(const char* name, const std::optional<T>& value) {
        if (value) number(name, static_cast<long long>(*value));
        else null(name);
    }
    // Gives two members: for "since", the readable "since" and the number "since_epoch". Without a
    // time both are null, so the set of names stays the same.
    void time(const char* name, const std::optional<std::time_t>& t, const status_sources& src) {
        if (t) text(name, src.time_text(*t));
        else null(name);
        optional((std::string(name) + "_epoch").c_str(), t);
    }
    // A list of objects, each written by fill into its own json_object.
    template <class T, class Fill>
    void objects(const char* name, const std::vector<T>& items, Fill fill) {
        key(name) << "[";
        for (size_t i = 0; i < items.size(); ++i) {
            out << (i ? ", " : "");
            // A fresh object for each item starts its own comma count; fill only adds members,
            // since the closing brace is written here.
            json_object o(out);
            fill(o, items[i]);
            o.end();
        }
        out << "]";
    }
    void end() { out << "}"; }
};

const char* health_word(int exit_status) {
    // Any status other than healthy and degraded comes out as "not running".
    return exit_status == status_healthy ? "healthy" : exit_status == status_degraded ? "degraded" : "not running";
}

}  // namespace

void print_status(const status_view& v, const status_sources& src, std::ostream& out) {
    out << "agent: " << terminal_safe(v.agent_line) << "\n";
    out << "cycle: " << v.cycle_line << "\n";
    out << "network: " << v.network_line << "\n";
    // Without reports the note takes their place, so a "report:" line is printed in either case.
    if (v.reports.empty()) out << "report: " << v.reports_note << "\n";
    for (const report_view& r : v.reports) out << "report: " << report_label(r) << ": " << report_text(r) << "\n";
    out << "spool: ";
    if (!v.spool_files) {
        out << "none waiting\n";
    } else {
        // The count alone decides between this and "none waiting"; the oldest file's time and age
        // are added only when that time is known.
        out << v.spool_files << (v.spool_files == 1 ? " file" : " files");
        if (v.spool_oldest)
            out << ", the oldest of " << src.time_text(*v.spool_oldest) << " ("
                << duration_text(src.now() - *v.spool_oldest) << " ago)";
        out << "\n";
    }
    out << "client run: " << v.client_run_line << "\n";
    out << "error note: " << v.error_note_line << "\n";
    // As with the reports, an empty list still gives one line, here with the directory that holds
    // no cache.
    if (v.caches.empty()) out << "instant sales: no cache in " << terminal_safe(v.start_directory) << "\n";
    for (const cache_view& c : v.caches) out << "instant sales: " << cache_text(c) << "\n";
    out << "health: " << v.health_line << "\n";
}

void print_status_json(const status_view& v, const status_sources& src, std::ostream& out) {
    // The members go straight to the stream, so the order of the calls below is the order in the
    // output, and each nested object is ended before top is used again.
    json_object top(out);
    top.text("root", v.root);
    top.text("health", health_word(v.exit_status));
    top.number("exit_status", v.exit_status);
    top.key("problems") << "[";
    // Written by hand because objects makes lists of objects, while this one holds strings. An
    // empty list gives [].
    for (size_t i = 0; i < v.problems.size(); ++i) out << (i ? ", " : "") << json_string(v.problems[i]);
    out << "]";

    // Indexed by v.agent.state, so the words must stay in the order of its values.
    static const char* const states[] = {"never started", "not running", "running", "not known"};
    // The argument runs first and writes the name; the constructor then opens the brace on the
    // stream that key returned.
    json_object agent(top.key("agent"));
    agent.text("state", states[v.agent.state]);
    agent.optional("pid", v.agent.pid);
    agent.time("since", v.agent.since, src);
    agent.text("note", v.agent.note);
    agent.text("text", v.agent_line);
    agent.end();

    json_object cycle(top.key("cycle"));
    cycle.text("state", v.cycle_state);
    cycle.time("began", v.cycle_began, src);
    cycle.text("text", v.cycle_line);
    cycle.end();

    json_object network(top.key("network"));
    network.boolean("connected", v.connected);
    network.text("server_name", v.server_name);
    network.text("server_address", v.server_address);
    network.text("server_in_use", v.server_in_use);
    network.time("server_in_use_since", v.server_in_use_since, src);
    network.text("text", v.network_line);
    network.end();

    // A front office without a store keeps its "store" member as an empty string; only cycles_ago
    // turns null when it is not known.
    top.objects("reports", v.reports, [](json_object& o, const report_view& r) {
        o.number("front_office", r.index);
        o.text("store", r.store);
        o.text("type", r.type);
        o.text("outcome", r.outcome);
        o.optional("cycles_ago", r.cycles_ago);
        o.text("detail", r.detail);
    });
    top.text("reports_note", v.reports_note);

    json_object spool(top.key("spool"));
    spool.number("files", static_cast<long long>(v.spool_files));
    spool.time("oldest", v.spool_oldest, src);
    // The age is taken at printing time, in seconds. With no oldest file it is null, like the two
    // members that time writes above.
    if (v.spool_oldest) spool.number("oldest_age_seconds", src.now() - *v.spool_oldest);
    else spool.null("oldest_age_seconds");
    spool.end();

    // A missing run is written as null, so the key is there either way. The error note further
    // down is handled likewise.
    if (!v.last_run) {
        top.null("client_run");
    } else {
        json_object run(top.key("client_run"));
        run.text("trigger", v.last_run->trigger);
        run.boolean("ended", v.last_run->ended);
        run.number("res", v.last_run->result_code);
        run.number("seconds", v.last_run->seconds);
        run.optional("cycles_ago", v.last_run->cycles_ago);
        run.text("result", v.last_run->result);
        run.end();
    }
    // Kept outside the client_run object, so that the sentence is there even when that object is
    // null.
    top.text("client_run_text", v.client_run_line);

    if (!v.error_note_time) {
        top.null("error_note");
    } else {
        json_object note(top.key("error_note"));
        note.time("time", v.error_note_time, src);
        note.boolean("recent", v.error_note_recent);
        note.text("fo_class", v.error_note_class);
        note.text("message", v.error_note_message);
        note.text("text", v.error_note_line);
        note.end();
    }

    top.objects("instant_sales", v.caches, [](json_object& o, const cache_view& c) {
        o.text("cache", c.name);
        o.text("integrator", c.integrator);
        o.text("date", c.date);
        o.boolean("today", c.today);
        o.number("documents", static_cast<long long>(c.documents));
        o.number("entries", static_cast<long long>(c.entries));
    });
    top.text("start_directory", v.start_directory);
    top.text("log_begins", v.log_begins);
    // Closes the outermost brace; it must come after the last member, and the line feed after it
    // ends the one-line output.
    top.end();
    out << "\n";
}

int status(const machine& m, bool json, std::ostream& out, const status_sources& sources) {
    // The same src serves reading and printing, so the times in the view and the ages worked out
    // from now() while printing come from one source.
    const status_sources src = with_defaults(sources);
    const status_view v = read_status(m, src);
    if (json) print_status_json(v, src, out);
    else print_status(v, src, out);
    // The format has no bearing on the result: text and JSON give the same exit status.
    return v.exit_status;
}

}  // namespace config_tool

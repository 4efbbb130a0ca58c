/*
 * Turns a front office's type into a table key, finds the handler stored under it and runs it.
 * today_total builds the key with fo_class and passes a closure to contained_total, which turns a
 * thrown exception into an error note and the number 0. The table does not change after it is
 * built, so lookups share no other state; report_text and describe only format a finished total.
 */
#include "integrators/dispatch.h"

#include <exception>

#include "base/files.h"
#include "integrators/command_totals.h"
#include "integrators/ostrel.h"
#include "integrators/pennick.h"
#include "integrators/readers.h"
#include "integrators/tabelon.h"

namespace integrators {

std::string report_text(const total& t) {
    if (t.is_number()) return number_text(t.as_number());
    if (t.is_text()) return t.as_text();
    return "0";
}

std::string describe(const total& t) {
    if (t.is_number()) return "number " + number_text(t.as_number());
    if (!t.is_text()) return "none";
    std::string out = "text \"";
    // Escaping keeps a text on one line of a log. The backslash is doubled so that a real
    // backslash followed by n can't be mistaken for a line feed.
    for (char c : t.as_text()) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    return out + '"';
}

const std::array<handler_entry, 15>& handler_table() {
    // Built on the first call and kept, with keys that view string literals and so stay valid. The
    // array size has to follow the number of rows: a missing row would leave an entry with an
    // empty key and a null handler.
    static const std::array<handler_entry, 15> table = {{
        {"QV__Client__Integrators__Ostrel__XmlOnlineTransactions", zero_today_sells},
        {"QV__Client__Integrators__ExportAsCSV", zero_today_sells},
        {"QV__Client__Integrators__KvsTimings", zero_today_sells},
        {"QV__Client__Integrators__OnlineMerrow", pos_today_sales},
        {"QV__Client__Integrators__Merrow", pos_today_sales},
        {"QV__Client__Integrators__Umbrix__Online", umbrix_today_sales},
        {"QV__Client__Integrators__Umbrix__Mini", umbrix_today_sales},
        {"QV__Client__Integrators__UmbrixPg", umbrix_today_sales},
        {"QV__Client__Integrators__Umbrix", umbrix_today_sales},
        {"QV__Client__Integrators__Ostrel", QV__Client__Integrators__Ostrel__today_sells},
        {"QV__Client__Integrators__Ostrel__Mini", QV__Client__Integrators__Ostrel__today_sells},
        {"QV__Client__Integrators__Ostrel_20141023", QV__Client__Integrators__Ostrel_20141023__today_sells},
        {"QV__Client__Integrators__Pennick", QV__Client__Integrators__Pennick__today_sells},
        {"QV__Client__Integrators__OnlineTabelon", QV__Client__Tabelon__today_sells},
        {"QV__Client__Tabelon", QV__Client__Tabelon__today_sells},
    }};
    return table;
}

handler find_handler(std::string_view key) {
    // The first match wins, so a second row with the same key would never be reached.
    for (const handler_entry& entry : handler_table())
        if (entry.key == key) return entry.run;
    return nullptr;
}

std::string fo_class_of_type(std::string_view type) {
    std::string out;
    out.reserve(type.size());
    for (size_t i = 0; i < type.size(); ++i) {
        // The bound on i + 1 leaves a single colon at the end as it is, and the extra step skips
        // the second colon of a pair: "a:::b" pairs the first two and gives "a__:b".
        if (type[i] == ':' && i + 1 < type.size() && type[i + 1] == ':') {
            out += "__";
            ++i;
        } else {
            out += type[i];
        }
    }
    return out;
}

std::string fo_class(const config::node& front_office) {
    if (!front_office.is_map()) return {};
    const config::map& m = front_office.as_map();
    auto it = m.find("type");
    if (it == m.end() || !it->second.is_text()) return {};
    return fo_class_of_type(it->second.as_text());
}

namespace {

void write_error_note(const base::dirs& dirs, const std::string& cls, const std::string& message) {
    std::string note = "ERROR IN today_total - &QV::Client::TrayApp::" + cls + ":\n" + message + "\n\n";
    // Nothing else reports a note that cannot be written.
    base::replace_file(dirs.error_note(), note);
}

}  // namespace

total contained_total(const base::dirs& dirs, const std::string& cls, const std::function<total()>& run) {
    // Declared outside the try because the exception is gone once its catch block ends, and the
    // note is written after that.
    std::string message;
    try {
        return run();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown failure";
    }
    write_error_note(dirs, cls, message);
    return total::number(0);
}

total today_total(const handler_context& context, const config::node& front_office) {
    const std::string cls = fo_class(front_office);
    // Capturing by reference is fine here, since contained_total calls the closure before it
    // returns.
    return contained_total(context.dirs, cls, [&] {
        handler run = find_handler(cls);
        // Thrown inside the closure, so a type without a handler leaves a note and gives 0 just as
        // a failing handler does.
        if (!run) throw base::error("Undefined subroutine &QV::Client::TrayApp::" + cls + "__today_sells called");
        return run(context, front_office);
    });
}

}  // namespace integrators

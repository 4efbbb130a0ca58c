// Today's total of a front office: the handler table keyed by the front
// office's type, and the dispatch that runs the handler and contains its
// failure in the error note.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/dirs.h"
#include "base/host.h"
#include "base/server_address.h"
#include "config/tree.h"
#include "integrators/instant_sales_cache.h"

namespace integrators {

// Today's total: no value, a number, or a text taken unchanged from a
// program's output or a file field.
struct total {
    std::variant<std::monostate, double, std::string> value;

    static total none() { return {}; }
    static total number(double n) { return {n}; }
    static total text(std::string t) { return {std::move(t)}; }

    bool has_value() const { return !std::holds_alternative<std::monostate>(value); }
    bool is_number() const { return std::holds_alternative<double>(value); }
    bool is_text() const { return std::holds_alternative<std::string>(value); }
    double as_number() const { return std::get<double>(value); }
    const std::string& as_text() const { return std::get<std::string>(value); }

    bool operator==(const total& other) const = default;
};

// The text the status report sends: no value as "0", a number in its %.15g
// form, a text unchanged (line feeds and quotes included).
std::string report_text(const total& t);

// Readable form for logs and tests: none, number 12.5, text "1500.00\r\n".
std::string describe(const total& t);

// What a handler may use besides the front office: the integrators' memory
// (controls) lives as long as the process, the instant-sales cache files lie
// in the start directory (dirs.start), and the uploads go to server.
struct handler_context {
    const base::host& host;
    const base::dirs& dirs;
    controls& memory;
    const base::server_address& server;
};

// A handler: today's total of the front office, or a thrown exception whose
// message goes into the error note. It never changes the tree.
using handler = total (*)(const handler_context& context, const config::node& front_office);

struct handler_entry {
    std::string_view key;  // fo_class
    handler run;
};

// The 15 fixed entries, keyed by fo_class.
const std::array<handler_entry, 15>& handler_table();

// The handler for fo_class compared as exact text, or nullptr.
handler find_handler(std::string_view fo_class);

// The front office's type with every "::" replaced by "__", taken left to
// right without overlap; an absent type (or one that is not a text, or a
// front office that is not a map) gives the empty text.
std::string fo_class(const config::node& front_office);
// The same for a type text: every "::" written "__", left to right.
std::string fo_class_of_type(std::string_view type);

// The containment of a handler's failure: run's total; when run throws,
// replaces the content of "{root}/log_error.txt" with
//   "ERROR IN today_total - &QV::Client::TrayApp::{cls}:\n{message}\n\n"
// (a failure to write it is ignored) and returns the number 0. Never throws.
total contained_total(const base::dirs& dirs, const std::string& cls, const std::function<total()>& run);

// Today's total of one active front office: the handler for its fo_class
// run with context, contained as contained_total says (no handler is a
// failure too).
total today_total(const handler_context& context, const config::node& front_office);

}  // namespace integrators

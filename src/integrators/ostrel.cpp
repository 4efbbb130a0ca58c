/*
 * Finds the day's total in a point of sale's exported report and clears the export folder as it
 * goes. Both handlers run ostrel_total and differ in the function that picks the label and total
 * fields from a line's field count. The order is fixed: journals are moved aside first, then the
 * report is read up to its first matching line, then it is deleted. A journal that can't be moved
 * doesn't stop the total. move_aside tries a rename and falls back to a copy through a temporary
 * file.
 */
#include "integrators/ostrel.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "integrators/readers.h"

namespace integrators {

namespace {

// Whether name is a temporary file of a copy aside: ".j.{time}.tmp.XXXXXX"
// or ".c.{time}.tmp.XXXXXX".
bool is_copy_leftover(std::string_view name) {
    if (!name.starts_with(".j.") && !name.starts_with(".c.")) return false;
    size_t tmp = name.rfind(".tmp.");
    // The time must have at least one digit. In ".j..tmp.Ab12Cd" tmp is 3, and in ".j.tmp.Ab12Cd"
    // it is 2, where tmp - 3 below would wrap around.
    if (tmp == std::string_view::npos || tmp <= 3) return false;
    for (char c : name.substr(3, tmp - 3))
        if (!base::is_digit(c)) return false;
    // For ".j.77.tmp.Ab12Cd" tmp is 5, the digits checked are "77", and the fixed prefix is the
    // first 10 characters, ".j.77.tmp.".
    return base::is_temporary_name(name, name.substr(0, tmp + 5), "");
}

// Copies in to target through a temporary file beside it; 0 or an errno.
int copy_aside(int in, const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // What an earlier copy cut short left behind.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Removing leftovers is optional: when the folder can't be opened the copy is still tried.
    if (dir >= 0) {
        base::remove_leftovers(dir, is_copy_leftover);
        ::close(dir);
    }
    return base::replace_file(
        target, [in](int out) { return base::copy_rest(in, out); }, {.temporary = folder + "." + name + ".tmp.XXXXXX"});
}

// Which fields of a report line carry the label and the total.
struct report_columns {
    size_t label;
    size_t value;
};

using column_choice = report_columns (*)(size_t field_count);

report_columns fixed_columns(size_t) { return {2, 4}; }
// Fields count from 0. A line of 9 fields has its label in field 5 and its total in field 7; one
// of 8 or 10 fields uses 2 and 4.
report_columns dated_columns(size_t field_count) { return field_count == 9 ? report_columns{5, 7} : report_columns{2, 4}; }

total ostrel_total(const handler_context& context, const config::node& front_office, column_choice columns) {
    const config::node* till = config::lookup(front_office, "till_folder");
    if (!till) return total::none();
    // Taken once, so both archives of a call carry the same time even if the clock moves on
    // between them.
    const std::string time = std::to_string(static_cast<long long>(context.host.now()));
    const std::string exported = config::text_of(till) + "/export/";

    if (config::text_of(config::lookup(front_office, "quorvel/company")) != "pelmaricafe") {
        move_aside(exported + "journal.txt", exported + "j." + time, time);
        move_aside(exported + "checkheaders.txt", exported + "c." + time, time);
    }

    total result = total::number(0);
    const std::string report = exported + "financialrptz1.txt";
    {
        line_reader reader(report);
        if (!reader.opened()) return result;
        std::string_view line;
        while (reader.next(line)) {
            std::vector<std::string_view> fields = comma_fields(line);
            report_columns c = columns(fields.size());
            // The size is checked before the field is indexed. The quotes are part of the compared
            // text, so an unquoted label doesn't match.
            if (fields.size() <= c.label || fields[c.label] != "\"Gross Sales\"") continue;
            // The field is copied because it is a view of the reader's line. As the last field it
            // keeps its line ending, as in "1500.00\r\n".
            result = fields.size() > c.value ? total::text(std::string(fields[c.value])) : total::none();
            break;
        }
    }
    ::unlink(report.c_str());
    return result;
}

}  // namespace

bool move_aside(const std::string& source, const std::string& target, const std::string& time) {
    if (::rename(source.c_str(), target.c_str()) == 0) {
        base::sync_directory_of(target);
        return true;
    }
    // Reached when the rename failed, which includes a source that doesn't exist; that case ends
    // here without a message.
    int in = base::open_regular(source);
    if (in < 0) return false;
    bool copied = copy_aside(in, target) == 0;
    ::close(in);
    // The source is deleted only after a complete copy, so a failure leaves the journal in place
    // for a later call.
    if (!copied) {
        base::write_log("TrayApp: Error writing to " + source + "." + time + "\n");
        return false;
    }
    ::unlink(source.c_str());
    return true;
}

total QV__Client__Integrators__Ostrel__today_sells(const handler_context& context,
                                                   const config::node& front_office) {
    return ostrel_total(context, front_office, fixed_columns);
}

total QV__Client__Integrators__Ostrel_20141023__today_sells(const handler_context& context,
                                                            const config::node& front_office) {
    return ostrel_total(context, front_office, dated_columns);
}

}  // namespace integrators

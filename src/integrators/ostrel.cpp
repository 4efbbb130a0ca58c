#include "integrators/ostrel.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "integrators/readers.h"

namespace integrators {

namespace {

// Copies source into target; true only when every byte was written, synced
// and the target closed without error. A failed regular target is removed.
bool copy_file(int in, const std::string& target) {
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (base::write_all(out, buf, static_cast<size_t>(n)) != 0) {
            ok = false;
            break;
        }
    }
    if (ok && ::fsync(out) < 0) ok = false;
    struct stat st;
    bool regular = ::fstat(out, &st) == 0 && S_ISREG(st.st_mode);
    if (::close(out) < 0) ok = false;
    // Only a plain file that this call filled is removed, never a device.
    if (!ok && regular) ::unlink(target.c_str());
    return ok;
}

// Which fields of a report line carry the label and the total.
struct report_columns {
    size_t label;
    size_t value;
};

using column_choice = report_columns (*)(size_t field_count);

report_columns fixed_columns(size_t) { return {2, 4}; }
report_columns dated_columns(size_t field_count) { return field_count == 9 ? report_columns{5, 7} : report_columns{2, 4}; }

total ostrel_total(const handler_context& context, const config::node& front_office, column_choice columns) {
    const config::node* till = config::lookup(front_office, "till_folder");
    if (!till) return total::none();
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
            if (fields.size() <= c.label || fields[c.label] != "\"Gross Sales\"") continue;
            result = fields.size() > c.value ? total::text(std::string(fields[c.value])) : total::none();
            break;
        }
    }
    ::unlink(report.c_str());
    return result;
}

}  // namespace

bool move_aside(const std::string& source, const std::string& target, const std::string& time) {
    if (::rename(source.c_str(), target.c_str()) == 0) return true;
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool copied = copy_file(in, target);
    ::close(in);
    if (!copied) {
        std::string message = "TrayApp: Error writing to " + source + "." + time + "\n";
        base::write_all(2, message.data(), message.size());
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

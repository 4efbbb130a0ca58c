/*
 * Adds up the rows of the newest daily sales file in a point of sale's "dados" directory. The
 * handler first deletes an oversized log and makes the optional instant-sales upload, then picks a
 * file with newest_sales_file and passes each row to pennick_row_amount. The upload chooses its
 * own file and doesn't affect the sum, but an exception from it ends the call before any row is
 * added.
 */
#include "integrators/pennick.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "integrators/pennick_instant_sales.h"
#include "integrators/readers.h"

namespace integrators {

namespace {

constexpr off_t config_actions_log_limit = 50000;

// The sales file of "{dir}/dados" whose base name (without ".csv" in any
// letter case) sorts last; of two with the same base the one listed later.
// Empty when there is none or the directory cannot be listed.
std::string newest_sales_file(const std::string& dados) {
    auto names = base::list_directory(dados);
    if (!names) return {};
    // Points into names, and best_base views the same string; both hold because the list isn't
    // changed during the loop.
    const std::string* best = nullptr;
    std::string_view best_base;
    for (const std::string& name : *names) {
        if (!ends_with_folded(name, ".csv")) continue;
        std::string_view base = std::string_view(name).substr(0, name.size() - 4);
        // Bases are compared as text, so "2150201" beats "2150131". With >= the later of "a.csv"
        // and "a.CSV" wins.
        if (!best || base >= best_base) {
            best = &name;
            best_base = base;
        }
    }
    return best ? dados + "/" + *best : std::string();
}

}  // namespace

double pennick_row_amount(std::string_view row) {
    // A row shorter than two bytes is emptied, because remove_suffix must not be given more than
    // the view holds.
    row.remove_suffix(row.size() < 2 ? row.size() : 2);
    std::vector<std::string_view> fields = comma_fields(row);
    const bool long_row = fields.size() >= 17;
    const size_t type_index = long_row ? 14 : 13;
    const size_t value_index = long_row ? 5 : 4;
    // The type field lies behind the value field in both layouts, so this one check covers both
    // indexes.
    if (fields.size() <= type_index) return 0;
    std::string_view type = fields[type_index];
    if (type == "7" || type == "8" || type == "2") return 0;
    // A value of 1250 adds 12.5 to the total.
    return numeric_value(fields[value_index]) / 100;
}

total QV__Client__Integrators__Pennick__today_sells(const handler_context& context,
                                                    const config::node& front_office) {
    struct stat st;
    if (::stat(context.host.config_actions_log.c_str(), &st) == 0 && st.st_size > config_actions_log_limit)
        ::unlink(context.host.config_actions_log.c_str());

    if (config::is_set(config::lookup(front_office, "use_instant_sales")))
        pennick_instant_sales(context.host, context.server, context.dirs.start, context.memory, front_office);

    // Stays 0 when the directory, the file or its rows are missing, so the result is a number in
    // those cases too.
    double result = 0;
    const std::string dados = config::text_of(config::lookup(front_office, "dir")) + "/dados";
    if (base::is_directory(dados)) {
        const std::string file = newest_sales_file(dados);
        if (!file.empty()) {
            line_reader reader(file);
            std::string_view row;
            while (reader.next(row)) result += pennick_row_amount(row);
        }
    }
    return total::number(result);
}

}  // namespace integrators

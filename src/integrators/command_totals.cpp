/*
 * Produces totals without opening a data file: a constant zero, or the output of a local program
 * whose path and time limit come from the host settings in the context.
 */
#include "integrators/command_totals.h"

#include "base/files.h"
#include "base/process.h"

namespace integrators {

total zero_today_sells(const handler_context&, const config::node&) { return total::number(0); }

total command_total(const std::string& path, int limit_seconds) {
    if (!base::path_exists(path)) return total::number(0);
    base::run_result run = base::run_tool(path, {path}, limit_seconds);
    if (run.outcome != base::run_outcome::ran || run.timed_out) return total::none();
    std::string out = std::move(run.output);
    // Removes one byte without looking at it: "5\n" becomes "5", while "1234.56" with no line feed
    // becomes "1234.5". The check is needed because pop_back on an empty string is undefined.
    if (!out.empty()) out.pop_back();
    return total::text(std::move(out));
}

total pos_today_sales(const handler_context& context, const config::node&) {
    return command_total(context.host.pos_today_sales_program, context.host.sales_program_limit);
}

total umbrix_today_sales(const handler_context& context, const config::node&) {
    return command_total(context.host.umbrix_today_sales_program, context.host.sales_program_limit);
}

}  // namespace integrators

// Today's total of a Pennick point of sale, from the newest daily sales file
// in its "dados" directory.
#pragma once

#include <string_view>

#include "integrators/dispatch.h"

namespace integrators {

// The handler of QV__Client__Integrators__Pennick. First deletes
// host.config_actions_log when it is larger than 50000 bytes, then makes the
// instant-sales upload (pennick_instant_sales) when use_instant_sales is set
// (its exception is the handler's only failure), then sums the rows of the
// sales file "{dir}/dados/{base}.csv" whose base sorts last. Returns a number.
total QV__Client__Integrators__Pennick__today_sells(const handler_context& context,
                                                    const config::node& front_office);

// What one sales row adds to the total: the value field / 100, or 0 for a
// row without a movement type or with type "7", "8" or "2". The row's last
// two bytes are dropped first, whatever they are.
double pennick_row_amount(std::string_view row);

}  // namespace integrators

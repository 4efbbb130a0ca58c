// The Pennick sales rows, and the handler on a sales file in a scratch
// installation: its total must be the sum of what each row adds.
#include <cmath>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "config/tree.h"
#include "fuzz_support.h"
#include "integrators/dispatch.h"
#include "integrators/pennick.h"
#include "integrators/readers.h"

namespace {

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = fuzz::scratch_dir() + "/pennick";
    static const base::host host = [] {
        ::mkdir(dir.c_str(), 0755);
        ::mkdir((dir + "/dados").c_str(), 0755);
        base::host h;
        h.config_actions_log = dir + "/config_actions.log";
        h.now = [] { return std::time_t(1700000000); };
        return h;
    }();
    static const base::dirs dirs{dir, dir};
    static integrators::controls memory;
    static const base::server_address server;
    static const config::node front_office(config::map{{"dir", config::node(dir)}});

    std::string_view content = fuzz::as_text(data, size);
    double expected = 0;
    for (std::string_view row : integrators::split_lines(content)) expected += integrators::pennick_row_amount(row);

    // Going through the file system costs a hundred times the rows: only
    // inputs whose first byte is a multiple of 8 take that way.
    if (size == 0 || data[0] % 8 != 0) return 0;
    fuzz::write_file(dir + "/dados/2150131.csv", content);
    integrators::total t =
        integrators::QV__Client__Integrators__Pennick__today_sells({host, dirs, memory, server}, front_office);
    fuzz::expect(t.is_number(), "the total is a number");
    fuzz::expect(same(t.as_number(), expected), "the total is the sum of the rows");
    return 0;
}

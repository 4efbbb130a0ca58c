// The Ostrel handlers on a financial report in a scratch export folder, both
// variants: the report is read and deleted, and the total is a field of it.
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/tree.h"
#include "fuzz_support.h"
#include "integrators/dispatch.h"
#include "integrators/ostrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string till = fuzz::scratch_dir() + "/ostrel";
    static const std::string report = till + "/export/financialrptz1.txt";
    static const base::host host = [] {
        ::mkdir(till.c_str(), 0755);
        ::mkdir((till + "/export").c_str(), 0755);
        base::host h;
        h.now = [] { return std::time_t(1700000000); };
        return h;
    }();
    static const base::dirs dirs{till, till};
    static integrators::controls memory;
    static const base::server_address server;
    static const config::node front_office(config::map{{"till_folder", config::node(till)}});

    std::string_view content = fuzz::as_text(data, size);
    for (auto handler : {integrators::QV__Client__Integrators__Ostrel__today_sells,
                         integrators::QV__Client__Integrators__Ostrel_20141023__today_sells}) {
        fuzz::write_file(report, content);
        integrators::total t = handler({host, dirs, memory, server}, front_office);
        fuzz::expect(::access(report.c_str(), F_OK) != 0, "the report is deleted");
        if (t.is_number()) fuzz::expect(t.as_number() == 0, "a number total is 0");
        if (t.is_text()) fuzz::expect(content.find(t.as_text()) != std::string_view::npos, "the total is read from the report");
        fuzz::expect(t.has_value() || content.find("\"Gross Sales\"") != std::string_view::npos,
                     "no value only for a total line without total field");
    }
    return 0;
}

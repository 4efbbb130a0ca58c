// Reading a large configuration: our reader building the whole tree against
// libexpat merely parsing the same bytes with handlers that do nothing. The
// last line printed is the ratio of the two times.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <map>
#include <string>

#include "config/xml/xml_reader.h"

namespace {

// A configuration of the shape the agent reads, with front_offices front
// offices, each with attributes, child elements holding text, a quorvel
// element and a few map entries.
std::string make_configuration(int front_offices) {
    std::string x;
    x.reserve(static_cast<std::size_t>(front_offices) * 1100);
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n";
    x += "  <tray_application refresh_rate_new=\"300\" use_internet_start=\"1\" mount_tabelon=\"0\">\n";
    x += "    <sync_time>06:30</sync_time>\n    <sync_time>23:00</sync_time>\n";
    x += "    <rsync_passwd>s3cret</rsync_passwd>\n  </tray_application>\n  <frontoffices>\n";
    for (int i = 0; i < front_offices; ++i) {
        std::string n = std::to_string(i);
        x += "    <frontoffice type=\"QV::Client::Tabelon\" active=\"1\" dir=\"/srv/pos/store" + n +
             "\" use_instant_sales=\"1\" today_total_without_vat=\"0\">\n";
        x += "      <!-- front office " + n + " -->\n";
        x += "      <quorvel company=\"company" + n + "\" store=\"" + n +
             "\" login=\"login" + n + "\" passwd=\"pw&amp;" + n + "\" host=\"srv" + n + ".example.test\"/>\n";
        x += "      <system_command_on_begin>/usr/local/bin/before.sh --store " + n + "</system_command_on_begin>\n";
        x += "      <system_command_on_end>/usr/local/bin/after.sh --store " + n + "</system_command_on_end>\n";
        x += "      <temperature_file>/var/lib/temp/sensor" + n + ".txt</temperature_file>\n";
        x += "      <dispense_folder>/var/lib/dispense/" + n + "</dispense_folder>\n";
        x += "      <watch_files_in_directory>/srv/pos/store" + n + "/watch</watch_files_in_directory>\n";
        x += "      <map_sale_locals>\n";
        for (int m = 0; m < 3; ++m)
            x += "        <map local=\"" + std::to_string(m) + "\" code=\"L" + n + "-" + std::to_string(m) +
                 "\">Sala &#233; " + std::to_string(m) + "</map>\n";
        x += "      </map_sale_locals>\n      <item>first</item>\n      <item>second</item>\n";
        x += "    </frontoffice>\n";
    }
    x += "  </frontoffices>\n</config>\n";
    return x;
}

const std::string& document() {
    static const std::string doc = make_configuration(4000);
    return doc;
}

// Building the tree; freeing it is left out of the time (see BM_reader_and_free).
void BM_reader(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        config::node tree = config::read_document(doc, config::plain_options());
        benchmark::DoNotOptimize(tree);
        state.PauseTiming();
        tree = config::node();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// Building the tree and freeing it again, as one configuration load costs the agent.
void BM_reader_and_free(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        config::node tree = config::read_document(doc, config::plain_options());
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void XMLCALL no_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL no_end(void*, const XML_Char*) {}
void XMLCALL no_text(void*, const XML_Char*, int) {}

void BM_expat(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetElementHandler(p, no_start, no_end);
        XML_SetCharacterDataHandler(p, no_text);
        if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK)
            state.SkipWithError(XML_ErrorString(XML_GetErrorCode(p)));
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// Repeated, and compared by the median, since the machine is shared.
BENCHMARK(BM_reader)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_reader_and_free)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_expat)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Prints as usual and keeps each benchmark's CPU time per iteration (the
// machine is shared, so wall time carries other people's load): the median
// over repetitions when there are some, else the single run.
struct keeping_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> cpu_time;
    std::map<std::string, bool> from_median;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string& name = r.run_name.function_name;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((median || (r.run_type == Run::RT_Iteration && !from_median[name])) && r.iterations > 0) {
                cpu_time[name] = r.GetAdjustedCPUTime();
                from_median[name] = median;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double ratio(const keeping_reporter& r, const char* a, const char* b) {
    auto x = r.cpu_time.find(a), y = r.cpu_time.find(b);
    if (x == r.cpu_time.end() || y == r.cpu_time.end() || y->second <= 0) return -1;
    return x->second / y->second;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("document: %zu bytes\n", document().size());
    keeping_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double with_free = ratio(reporter, "BM_reader_and_free", "BM_expat");
    double build = ratio(reporter, "BM_reader", "BM_expat");
    if (with_free > 0) std::printf("ratio reader with freeing the tree/expat: %.2f\n", with_free);
    if (build < 0) return 1;
    std::printf("ratio reader/expat: %.2f\n", build);
    return 0;
}

// Today's total of a generated Tabelon day (20,000 documents, 200,000 detail
// lines) against the physical floor: reading the same two files once with a
// plain buffered read. Prints the ratio and the peak resident size, which
// must not grow with the day's size (the files are streamed, not held), and
// the ratio of the fastest single runs of each.
//
// The files are written a line at a time, as a point of sale appends to
// them all day. The kernel's copy depends on that: a file written in one go
// may sit in the page cache in larger pieces, which the kernel copies about
// twice as fast, so the same parse then weighs more in the ratio.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "base/dirs.h"
#include "base/host.h"
#include "integrators/dispatch.h"
#include "integrators/readers.h"

namespace {

namespace fs = std::filesystem;

struct day {
    std::string root;  // the front office's dir
    std::string headers, details;
    config::node front_office;
};

std::string field(std::string line, size_t col, const std::string& text) {
    line.replace(col, text.size(), text);
    return line;
}

std::string right(const std::string& text, size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Writes headers and details of a day into a fresh directory, line by line.
day generate(int documents, int lines_per_document) {
    std::string tmpl = (fs::temp_directory_path() / "qvbench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    day d;
    d.root = tmpl;
    fs::create_directories(d.root + "/files/data");
    d.headers = d.root + "/files/data/fdocheader.000";
    d.details = d.root + "/files/data/fdocdetail.000";
    std::FILE* h = std::fopen(d.headers.c_str(), "w");
    std::FILE* t = std::fopen(d.details.c_str(), "w");
    std::mt19937 random(2015);
    char buf[32];
    for (int doc = 1; doc <= documents; ++doc) {
        std::string number = right(std::to_string(doc), 9);
        std::string line(120, ' ');
        line = field(line, 0, number);
        line = field(line, 20, "150131 12:00 CASHIER01 TABLE0042");
        line = field(line, 57, random() % 50 == 0 ? "4" : "1");
        line = field(line, 94, random() % 50 == 0 ? "T" : "F");
        std::fputs((line + "\r\n").c_str(), h);
        for (int i = 0; i < lines_per_document; ++i) {
            std::string l(97, ' ');
            l = field(l, 0, number);
            l = field(l, 13, random() % 10 == 0 ? "0" : "1");
            l = field(l, 15, "ARTICLE " + std::to_string(random() % 5000));
            std::snprintf(buf, sizeof buf, "%d", static_cast<int>(1 + random() % 4));
            l = field(l, 47, right(buf, 8));
            std::snprintf(buf, sizeof buf, "%.2f", (random() % 5000) / 100.0);
            l = field(l, 55, right(buf, 12));
            std::snprintf(buf, sizeof buf, "%.2f", (random() % 3 == 0) ? (random() % 100) / 100.0 : 0.0);
            l = field(l, 67, right(buf, 12));
            l = field(l, 79, right("0.00", 12));
            l = field(l, 91, right(random() % 2 ? "23.00" : "13.00", 6));
            std::fputs((l + "\r\n").c_str(), t);
        }
    }
    std::fclose(h);
    std::fclose(t);
    d.front_office = config::node(config::map{{"type", config::node("QV::Client::Tabelon")},
                                              {"dir", config::node(d.root)}});
    return d;
}

struct sizes {
    int documents, lines;
};
const std::map<int, sizes> days = {{0, {2000, 10}}, {1, {20000, 10}}};

day& day_of(int which) {
    static std::map<int, day> made;
    auto it = made.find(which);
    if (it == made.end()) it = made.emplace(which, generate(days.at(which).documents, days.at(which).lines)).first;
    return it->second;
}

long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Today's total of the day, once.
double total_of(const day& d) {
    base::host host;
    host.now = [] { return std::time_t(1422705600); };
    base::dirs dirs{d.root, d.root};
    integrators::controls memory;
    const base::server_address address;
    integrators::total t = integrators::today_total({host, dirs, memory, address}, d.front_office);
    return t.is_number() ? t.as_number() : 0;
}

// The day's two files read once with a plain buffered read.
size_t read_plain(const day& d) {
    static char buf[1 << 16];
    size_t total = 0;
    for (const std::string* path : {&d.headers, &d.details}) {
        std::FILE* f = std::fopen(path->c_str(), "re");
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) total += n + static_cast<unsigned char>(buf[n - 1]);
        std::fclose(f);
    }
    return total;
}

void BM_today_total(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    double sum = 0;
    for (auto _ : state) {
        sum += total_of(d);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
    state.counters["bytes"] = static_cast<double>(fs::file_size(d.headers) + fs::file_size(d.details));
}

void BM_plain_read(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    size_t total = 0;
    for (auto _ : state) {
        total += read_plain(d);
        benchmark::DoNotOptimize(total);
    }
}

// The fastest of many single runs of each, taking turns, in milliseconds.
// On a shared machine, a busy neighbour adds the same time to both means
// above, which pulls their ratio towards 1; the fastest runs leave it out.
std::pair<double, double> best_single_runs(const day& d, int runs) {
    using clock = std::chrono::steady_clock;
    double total = 1e300, plain = 1e300, sink = 0;
    for (int i = 0; i < runs; ++i) {
        const clock::time_point t0 = clock::now();
        sink += static_cast<double>(read_plain(d));
        const clock::time_point t1 = clock::now();
        sink += total_of(d);
        const clock::time_point t2 = clock::now();
        plain = std::min(plain, std::chrono::duration<double, std::milli>(t1 - t0).count());
        total = std::min(total, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    benchmark::DoNotOptimize(sink);
    return {total, plain};
}

// The same files cut into lines and nothing more: what the parsing costs on
// top of it shows as the difference to BM_today_total.
void BM_lines_only(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    size_t total = 0;
    for (auto _ : state) {
        for (const std::string* path : {&d.headers, &d.details}) {
            integrators::line_reader reader(*path);
            std::string_view line;
            while (reader.next(line)) total += line.size();
        }
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(BM_today_total)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lines_only)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Five interleaved repetitions unless the command line asks otherwise.
    bench::initialize(argc, argv, 5, true);
    bench::best_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* arg : {"0", "1"}) {
        auto total = reporter.best.find(std::string("BM_today_total/") + arg);
        auto floor = reporter.best.find(std::string("BM_plain_read/") + arg);
        auto lines = reporter.best.find(std::string("BM_lines_only/") + arg);
        if (total == reporter.best.end() || floor == reporter.best.end()) continue;
        std::printf("%s documents: today_total %.2f ms CPU / plain read %.2f ms = %.2f real, %.2f CPU",
                    arg[0] == '1' ? "20,000" : "2,000", total->second.cpu, floor->second.cpu,
                    total->second.real / floor->second.real, total->second.cpu / floor->second.cpu);
        if (lines != reporter.best.end())
            std::printf(" (lines only: %.2f real)", lines->second.real / floor->second.real);
        std::printf(" (goal: at most 2)\n");
    }
    for (int which : {0, 1}) {
        const auto [total, plain] = best_single_runs(day_of(which), 100);
        std::printf("%s documents, fastest of 100 single runs: today_total %.2f ms / plain read %.2f ms = %.2f\n",
                    which == 1 ? "20,000" : "2,000", total, plain, total / plain);
    }
    for (int which : {0, 1}) fs::remove_all(day_of(which).root);
    benchmark::Shutdown();
}

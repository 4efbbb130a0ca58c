// The Tabelon instant-sales upload of a generated day (5,000 documents,
// 50,000 detail lines, 10,000 footer lines, and the same day doubled)
// against the physical floor: reading the four files once with a plain
// buffered read. Measured:
//   first upload  - fresh process memory, no cache: every document is sent
//                   to a loopback server (a process of its own, answering 200 OK)
//                   and 5,000 keys are appended to the cache;
//   second cycle  - the cache holds every key: the files are read, every
//                   key computed, nothing sent.
// Both with the snapshot (copies of the document and cashier files, each
// fsynced) and without it (its folder can't be created); and the first
// upload's body and cache work alone, without the request. Prints the ratios to
// the floor, the ratios of the doubled day to the day (linear: about 2), and
// what one per-document read of the footers and details costs, which the
// upload would pay once per document if it read them anew for each.
// The steady cycle's own floor is the read of the four files plus the MD5
// of the detail bytes, which every document key needs: its goal is at most
// 1.5 x that floor (CPU, without the snapshot), and at most 2.2 x from the
// day to the doubled day. Both are printed from the fastest repetitions and
// from the fastest of many single runs, floor and cycle taking turns. Last,
// what a fresh page of memory costs on this machine and how many a single
// steady cycle makes: where a page costs many times what it does on a PC,
// as on some virtual machines, they weigh in the single runs' ratio.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/file_reader.h"
#include "base/memory.h"
#include "integrators/instant_sales_cache.h"
#include "integrators/tabelon_instant_sales.h"
#include "integrators/tabelon_records.h"

namespace {

namespace fs = std::filesystem;

struct day {
    std::string root;  // the front office's dir, the start directory below it
    std::string start;
    std::vector<std::string> files;  // headers, details, footers, cashiers
    config::node front_office;
};

// A day of documents (10 details and 2 footers each) and 200 cashier
// lines in a fresh directory.
day generate(int documents) {
    std::string tmpl = (fs::temp_directory_path() / "qvbench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    day d;
    d.root = tmpl;
    d.start = d.root + "/start";
    const std::string data = d.root + "/files/data";
    fs::create_directories(data);
    fs::create_directories(d.start);
    d.files = bench::write_tabelon_day(data, documents);
    d.front_office = config::node(config::map{{"type", config::node("QV::Client::Tabelon")},
                                              {"dir", config::node(d.root)},
                                              {"use_instant_sales", config::node("1")},
                                              {"instant_sales_include_cashier", config::node("1")}});
    return d;
}

const std::map<int, int> documents = {{0, 5000}, {1, 10000}};

day& day_of(int which) {
    static std::map<int, day> made;
    auto it = made.find(which);
    if (it == made.end()) it = made.emplace(which, generate(documents.at(which))).first;
    return it->second;
}

bench::ok_server& server() {
    static bench::ok_server s;
    return s;
}

base::host host_for(const day& d, bool snapshot) {
    base::host host;
    host.now = [] { return std::time_t(1422705600); };
    // Without the snapshot its folder lies below a regular file: it can't be
    // created and the snapshot is left out without a line.
    host.isales_dir = snapshot ? d.root + "/isales" : d.files[0] + "/isales";
    return host;
}

base::server_address server_address() { return {"127.0.0.1", std::to_string(server().port)}; }

double cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

const std::string cache_name = "/.tabelon_instant_sales_cache_2015131";

void BM_first_upload(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    const base::host host = host_for(d, state.range(1) != 0);
    const base::server_address address = server_address();
    bench::quiet_stderr quiet;
    for (auto _ : state) {
        ::unlink((d.start + cache_name).c_str());
        integrators::controls memory;
        integrators::tabelon_instant_sales(host, address, d.start, memory, d.front_office);
    }
    state.counters["cache_bytes"] = static_cast<double>(fs::file_size(d.start + cache_name));
}

void BM_second_cycle(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    const base::host host = host_for(d, state.range(1) != 0);
    const base::server_address address = server_address();
    bench::quiet_stderr quiet;
    ::unlink((d.start + cache_name).c_str());
    integrators::controls memory;
    integrators::tabelon_instant_sales(host, address, d.start, memory, d.front_office);
    for (auto _ : state) integrators::tabelon_instant_sales(host, address, d.start, memory, d.front_office);
}

void BM_floor(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    static char buf[1 << 16];
    size_t total = 0;
    for (auto _ : state) {
        for (const std::string& path : d.files) {
            std::FILE* f = std::fopen(path.c_str(), "re");
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) total += n + static_cast<unsigned char>(buf[n - 1]);
            std::fclose(f);
        }
        benchmark::DoNotOptimize(total);
    }
    size_t bytes = 0;
    for (const std::string& path : d.files) bytes += fs::file_size(path);
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The floor with the MD5 of the detail bytes (one digest over them all, in
// the blocks read): what no upload can do without.
size_t read_with_md5(const day& d, base::md5_stream& md5, unsigned char digest[16]) {
    static char buf[1 << 16];
    size_t total = 0;
    for (const std::string& path : d.files) {
        std::FILE* f = std::fopen(path.c_str(), "re");
        const bool details = &path == &d.files[1];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            if (details) md5.update(std::string_view(buf, n));
            total += n;
        }
        std::fclose(f);
    }
    md5.finish(digest);
    return total;
}

void BM_floor_md5(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    size_t total = 0;
    base::md5_stream md5;
    unsigned char digest[16];
    for (auto _ : state) {
        total += read_with_md5(d, md5, digest);
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(digest);
    }
}

// The first upload without the request: files, cache, sections, body and
// the cache append; what the post adds (the form body and the loopback
// transfer) shows as the difference to BM_first_upload without snapshot.
void BM_first_body_and_cache(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    const std::string data = d.root + "/files/data";
    const std::string cache = d.start + cache_name;
    size_t bytes = 0;
    for (auto _ : state) {
        ::unlink(cache.c_str());
        integrators::controls memory;
        const integrators::tabelon_files files = integrators::resolve_upload_files(data, "150131");
        integrators::tabelon_sections sections;
        integrators::read_cashiers(files.cashiers, memory, sections);
        integrators::collect_documents(files, cache, sections);
        const std::string body = integrators::tabelon_body(sections, false, true);
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
        integrators::append_cache_keys(cache, sections.new_keys);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

// One lookup of one document in the footers and the details by reading them
// from the start: what each document would cost without the grouping.
void BM_one_document_read_anew(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    size_t total = 0;
    for (auto _ : state) {
        total += integrators::tabelon_get_recs(d.files[2], "77").size();
        total += integrators::tabelon_get_recs(d.files[1], "77").size();
        benchmark::DoNotOptimize(total);
    }
}

// The fastest of many steady cycles and floors, taking turns, in
// milliseconds of CPU. The repetitions above measure the two in windows
// seconds apart, and on a shared machine the floor alone moves by a tenth
// from one window to the next; taking turns, both see the same machine. Each
// cycle ends as the agent's does, giving the freed memory back, so its large
// tables and its line reader's block are fresh pages in every cycle. Five
// more cycles give pages: the fewest a cycle held at its peak above what
// it holds between cycles.
struct single_runs {
    double cycle = 1e300, floor = 1e300;
    long pages = -1;  // -1 when the peak can't be read
};

single_runs best_single_cycles(const day& d, int runs) {
    const base::host host = host_for(d, false);
    const base::server_address address = server_address();
    bench::quiet_stderr quiet;
    integrators::controls memory;
    ::unlink((d.start + cache_name).c_str());
    integrators::tabelon_instant_sales(host, address, d.start, memory, d.front_office);
    base::md5_stream md5;
    unsigned char digest[16];
    size_t total = 0;
    single_runs best;
    for (int i = 0; i < runs; ++i) {
        const double t0 = cpu_ms();
        total += read_with_md5(d, md5, digest);
        const double t1 = cpu_ms();
        integrators::tabelon_instant_sales(host, address, d.start, memory, d.front_office);
        base::give_back_free_memory();
        const double t2 = cpu_ms();
        best.floor = std::min(best.floor, t1 - t0);
        best.cycle = std::min(best.cycle, t2 - t1);
    }
    // The pages, apart from the timed runs: the peak is reset by a write to
    // /proc and read from it after the cycle.
    for (int i = 0; i < 5; ++i) {
        const long before = bench::reset_peak() ? bench::status_kb("VmRSS") : 0;
        integrators::tabelon_instant_sales(host, address, d.start, memory, d.front_office);
        base::give_back_free_memory();
        const long peak = bench::status_kb("VmHWM");
        const long pages = (peak - before) * 1024 / ::sysconf(_SC_PAGESIZE);
        if (before > 0 && peak >= before && (best.pages < 0 || pages < best.pages)) best.pages = pages;
    }
    benchmark::DoNotOptimize(total);
    return best;
}

// What a fresh page costs on this machine, in microseconds: the headers file
// read whole into fresh memory made present at once, as the upload makes
// its line reader's block (a new mapping, given back after), and summed,
// against the same file read into memory used before and summed. On a PC
// it is a fault and the zeroing of the page; where the host of a virtual
// machine takes part in its paging, it can be many times that.
double fresh_page_us(const std::string& path, int runs) {
    const size_t size = static_cast<size_t>(fs::file_size(path));
    std::vector<char> used(size, 1);
    auto sum = [](const char* p, size_t n) {
        unsigned s = 0;
        for (size_t i = 0; i < n; ++i) s += static_cast<unsigned char>(p[i]);
        return s;
    };
    double fresh = 1e300, reused = 1e300;
    unsigned sink = 0;
    for (int i = 0; i < runs; ++i) {
        const double t0 = cpu_ms();
        void* fresh_memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh_memory != MAP_FAILED) {
            char* const bytes = static_cast<char*>(fresh_memory);
            base::prefault(bytes, size);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                if (base::read_at(fd, 0, bytes, size)) sink += sum(bytes, size);
                ::close(fd);
            }
            ::munmap(fresh_memory, size);
        }
        const double t1 = cpu_ms();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (base::read_at(fd, 0, used.data(), size)) sink += sum(used.data(), size);
            ::close(fd);
        }
        const double t2 = cpu_ms();
        fresh = std::min(fresh, t1 - t0);
        reused = std::min(reused, t2 - t1);
    }
    benchmark::DoNotOptimize(sink);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (fresh - reused) * 1e3 / static_cast<double>((size + page - 1) / page);
}

BENCHMARK(BM_first_upload)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_second_cycle)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_body_and_cache)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_md5)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_document_read_anew)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

using best_reporter = bench::best_reporter;

}  // namespace

int main(int argc, char** argv) {
    // glibc raises its mmap threshold after large blocks are freed, so the
    // cost of a benchmark's multi-megabyte buffers (fresh pages or reused
    // heap) would depend on which benchmark ran before it. Fixed at its
    // initial value, every large buffer is fresh memory in every benchmark,
    // as in an agent's first upload. QV_BENCH_REUSE_MEMORY=1 leaves glibc's
    // own policy, under which buffers are mostly reused.
    const char* reuse = std::getenv("QV_BENCH_REUSE_MEMORY");
    if (!reuse || std::string(reuse) != "1") ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    bench::initialize(argc, argv, 5, true);
    best_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // "a ms (b CPU) = r x floor (c CPU)": the best real and CPU times, and
    // their ratios to the floor's.
    auto show = [](const best_reporter::times& t, const best_reporter::times& floor) {
        std::printf("%.2f ms (%.2f CPU) = %.1f x floor (%.1f CPU)", t.real, t.cpu, t.real / floor.real,
                    t.cpu / floor.cpu);
    };
    std::printf("\nbest of the repetitions:\n");
    for (int which : {0, 1}) {
        const std::string s = std::to_string(which);
        const best_reporter::times floor = reporter.at("BM_floor/" + s);
        if (floor.real <= 0) continue;
        std::printf("%d documents: floor (four files read once) %.2f ms (%.2f CPU)\n", documents.at(which), floor.real,
                    floor.cpu);
        for (const char* snap : {"0", "1"}) {
            std::printf("  snapshot %s: first upload ", snap[0] == '1' ? "on " : "off");
            show(reporter.at("BM_first_upload/" + s + "/" + snap), floor);
            std::printf("\n                second cycle ");
            show(reporter.at("BM_second_cycle/" + s + "/" + snap), floor);
            std::printf("\n");
        }
        std::printf("  first upload without the request (body and cache only): ");
        show(reporter.at("BM_first_body_and_cache/" + s), floor);
        const best_reporter::times anew = reporter.at("BM_one_document_read_anew/" + s);
        std::printf("\n  reading footers and details anew for one document: %.2f ms (%.2f CPU); for all %d: about %.0f "
                    "ms\n",
                    anew.real, anew.cpu, documents.at(which), anew.real * documents.at(which));
    }
    std::printf("doubled day / day, real (CPU), linear is 2:\n");
    for (const char* name : {"BM_first_upload/%d/0", "BM_first_upload/%d/1", "BM_second_cycle/%d/0",
                             "BM_second_cycle/%d/1", "BM_first_body_and_cache/%d", "BM_floor/%d",
                             "BM_floor_md5/%d"}) {
        char small[64], large[64];
        std::snprintf(small, sizeof small, name, 0);
        std::snprintf(large, sizeof large, name, 1);
        const best_reporter::times a = reporter.at(small), b = reporter.at(large);
        if (a.real > 0) std::printf("  %s %.2f (%.2f)\n", small, b.real / a.real, b.cpu / a.cpu);
    }
    // The goals of the steady cycle, in CPU time.
    const best_reporter::times steady = reporter.at("BM_second_cycle/0/0"),
                               steady2 = reporter.at("BM_second_cycle/1/0"),
                               floor = reporter.at("BM_floor_md5/0"), floor2 = reporter.at("BM_floor_md5/1");
    if (steady.cpu > 0 && floor.cpu > 0) {
        std::printf("steady cycle (second cycle, no snapshot) against its floor (four files read + MD5 of the "
                    "details), CPU:\n");
        std::printf("  %d documents: %.2f ms / %.2f ms = %.2f x (goal: at most 1.5)\n", documents.at(0), steady.cpu,
                    floor.cpu, steady.cpu / floor.cpu);
        if (steady2.cpu > 0 && floor2.cpu > 0) {
            std::printf("  %d documents: %.2f ms / %.2f ms = %.2f x\n", documents.at(1), steady2.cpu, floor2.cpu,
                        steady2.cpu / floor2.cpu);
            std::printf("  doubled day / day: %.2f (goal: at most 2.2; the floor's own: %.2f)\n",
                        steady2.cpu / steady.cpu, floor2.cpu / floor.cpu);
        }
    }
    // The same goals from the fastest single runs, floor and cycle taking turns.
    const single_runs one = best_single_cycles(day_of(0), 100), two = best_single_cycles(day_of(1), 100);
    std::printf("steady cycle against its floor, fastest of many single runs taking turns, CPU:\n");
    std::printf("  %d documents (100 runs): %.2f ms / %.2f ms = %.2f x (goal: at most 1.5)\n", documents.at(0),
                one.cycle, one.floor, one.cycle / one.floor);
    std::printf("  %d documents (100 runs): %.2f ms / %.2f ms = %.2f x\n", documents.at(1), two.cycle, two.floor,
                two.cycle / two.floor);
    std::printf("  doubled day / day: %.2f (goal: at most 2.2; the floor's own: %.2f)\n", two.cycle / one.cycle,
                two.floor / one.floor);
    const double page_us = fresh_page_us(day_of(0).files[0], 100);
    std::printf("fresh pages: %.2f us a page on this machine (a file read into them, against memory used before)\n",
                page_us);
    if (one.pages >= 0 && two.pages >= 0)
        std::printf("  at its peak, a single steady cycle holds %ld pages more than between cycles at %d documents, "
                    "%ld at %d\n",
                    one.pages, documents.at(0), two.pages, documents.at(1));
    for (int which : {0, 1}) fs::remove_all(day_of(which).root);
    benchmark::Shutdown();
}

// The Tabelon instant-sales upload of a generated day (5,000 documents,
// 50,000 detail lines, 10,000 footer lines, and the same day doubled)
// against the physical floor: reading the four files once with a plain
// buffered read. Measured:
//   first upload  - fresh process memory, no cache: every document is sent
//                   to a loopback server in this process (answering 200 OK)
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
// day to the doubled day.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "base/codec.h"
#include "integrators/instant_sales_cache.h"
#include "integrators/tabelon_instant_sales.h"
#include "integrators/tabelon_records.h"

namespace {

namespace fs = std::filesystem;

// A loopback server that reads each request to its end and answers 200 OK.
struct ok_server {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    ok_server() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~ok_server() {
        stop = true;
        thread.join();
        ::close(fd);
    }

    void serve() {
        std::string request;
        static char buf[1 << 16];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            request.clear();
            size_t need = std::string::npos;
            for (;;) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
                if (need == std::string::npos) {
                    size_t end = request.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    size_t cl = request.find("Content-Length: ");
                    need = end + 4 + (cl < end ? std::strtoul(request.c_str() + cl + 16, nullptr, 10) : 0);
                }
                if (request.size() >= need) break;
            }
            static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ssize_t ignored = ::write(c, reply, sizeof reply - 1);
            (void)ignored;
            ::close(c);
        }
    }
};

struct day {
    std::string root;  // the front office's dir, the start directory below it
    std::string start;
    std::vector<std::string> files;  // headers, details, footers, cashiers
    config::node front_office;
};

std::string right(const std::string& text, size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Writes a day of documents (10 details and 2 footers each) and 200 cashier
// lines into a fresh directory.
day generate(int documents) {
    std::string tmpl = (fs::temp_directory_path() / "qvbench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    day d;
    d.root = tmpl;
    d.start = d.root + "/start";
    const std::string data = d.root + "/files/data";
    fs::create_directories(data);
    fs::create_directories(d.start);
    d.files = {data + "/fdocheader.000", data + "/fdocdetail.000", data + "/fdocfooter.000", data + "/cashier.000"};
    std::FILE* h = std::fopen(d.files[0].c_str(), "w");
    std::FILE* t = std::fopen(d.files[1].c_str(), "w");
    std::FILE* f = std::fopen(d.files[2].c_str(), "w");
    std::FILE* x = std::fopen(d.files[3].c_str(), "w");
    std::FILE* date = std::fopen((data + "/tblndata.000").c_str(), "w");
    std::fputs("1/31/2015 00:00\r\n", date);
    std::fclose(date);
    std::mt19937 random(2015);
    for (int doc = 1; doc <= documents; ++doc) {
        const std::string number = right(std::to_string(doc), 9);
        std::string header = number + " 150131 12:00 CASHIER01 TABLE0042 1";
        header += right(std::to_string(random() % 100000), 40) + std::string(30, ' ') + "F\r\n";
        std::fputs(header.c_str(), h);
        for (int i = 0; i < 10; ++i) {
            std::string l = number + "    1 ARTICLE " + right(std::to_string(random() % 5000), 24);
            l += right(std::to_string(1 + random() % 4), 8) + right(std::to_string(random() % 5000) + ".00", 12);
            l += right("0.00", 12) + right("0.00", 12) + right("23.00", 6) + "\r\n";
            std::fputs(l.c_str(), t);
        }
        for (int i = 0; i < 2; ++i) {
            std::string l = number + " PAY" + std::to_string(i) + right(std::to_string(random() % 100000), 40) + "\r\n";
            std::fputs(l.c_str(), f);
        }
    }
    for (int i = 0; i < 200; ++i) std::fprintf(x, "%d;CASHIER%03d;NAME\r\n", i % 3 ? 19 : 20, i);
    for (std::FILE* file : {h, t, f, x}) std::fclose(file);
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

ok_server& server() {
    static ok_server s;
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

// The agent log line of every upload goes to /dev/null while measuring.
struct quiet_stderr {
    int saved = ::dup(2);
    quiet_stderr() {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~quiet_stderr() {
        ::dup2(saved, 2);
        ::close(saved);
    }
};

void point_at_server() {
    ::setenv("QUORVEL_SERVER", "127.0.0.1", 1);
    ::setenv("QUORVEL_SERVER_PORT", std::to_string(server().port).c_str(), 1);
}

const std::string cache_name = "/.tabelon_instant_sales_cache_2015131";

void BM_first_upload(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    const base::host host = host_for(d, state.range(1) != 0);
    point_at_server();
    quiet_stderr quiet;
    for (auto _ : state) {
        ::unlink((d.start + cache_name).c_str());
        integrators::controls memory;
        integrators::tabelon_instant_sales(host, d.start, memory, d.front_office);
    }
    state.counters["cache_bytes"] = static_cast<double>(fs::file_size(d.start + cache_name));
}

void BM_second_cycle(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    const base::host host = host_for(d, state.range(1) != 0);
    point_at_server();
    quiet_stderr quiet;
    ::unlink((d.start + cache_name).c_str());
    integrators::controls memory;
    integrators::tabelon_instant_sales(host, d.start, memory, d.front_office);
    for (auto _ : state) integrators::tabelon_instant_sales(host, d.start, memory, d.front_office);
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
void BM_floor_md5(benchmark::State& state) {
    day& d = day_of(static_cast<int>(state.range(0)));
    static char buf[1 << 16];
    size_t total = 0;
    base::md5_stream md5;
    unsigned char digest[16];
    for (auto _ : state) {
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

BENCHMARK(BM_first_upload)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_second_cycle)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_body_and_cache)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_md5)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_document_read_anew)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps the fastest repetition of each benchmark, in real and in CPU time:
// on a shared machine the slower ones measure the neighbours, not the code.
struct best_reporter : benchmark::ConsoleReporter {
    struct times {
        double real = 0, cpu = 0;  // per iteration, in the benchmark's unit
    };
    std::map<std::string, times> best;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            times t{r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
            auto [it, fresh] = best.try_emplace(r.run_name.str(), t);
            if (!fresh) {
                it->second.real = std::min(it->second.real, t.real);
                it->second.cpu = std::min(it->second.cpu, t.cpu);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    times at(const std::string& name) const {
        auto it = best.find(name);
        return it == best.end() ? times{} : it->second;
    }
};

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
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
    bool asked = false;
    for (int i = 1; i < argc; ++i) asked = asked || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!asked) {
        args.push_back(reps.data());
        args.push_back(interleave.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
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
    for (int which : {0, 1}) fs::remove_all(day_of(which).root);
    benchmark::Shutdown();
}

// The spool backlog: time to deliver 10,000 spool files (and 5,000, for
// linearity) to a loopback server that accepts every request, one request
// per file as the agent makes them, each file deleted once delivered; and
// the cost of one pass that finds no spool file in a bin directory holding
// the usual files. Prints the time per file and the ratio of the backlogs,
// which is 2 when the delivery is linear in the backlog.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/dirs.h"
#include "exchange/spool.h"
#include "exchange/status_report.h"

namespace {

namespace fs = std::filesystem;

bench::ok_server& server() {
    static bench::ok_server s;
    return s;
}

// An installation root whose bin holds what an installation's does (the
// agent, its scripts, settings and auth keys), and no spool file.
base::dirs installation() {
    static std::string root;
    if (root.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "qvspool.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        fs::create_directories(root + "/bin");
        for (const char* name : {"quorvel-agent", "quorvel-config", "run_client.sh", "internet_start.sh",
                                 "client_config.sh", ".auth_acme_1.key", ".auth_acme_2.key", "hdparm"}) {
            std::FILE* f = std::fopen((root + "/bin/" + name).c_str(), "w");
            std::fputs("x\n", f);
            std::fclose(f);
        }
    }
    return base::dirs{root + "/bin", root};
}

// A status string of the usual size.
const std::string aux_str = "TEMP=" + std::string(300, 'T') + "#VPN_IP=10.8.0.6#HDD_ID=WD-WCAV12345678";

config::identity identity() {
    return config::identity_of(config::node(config::map{
        {"quorvel", config::map{{"company", "acme"}, {"store", "1"}, {"login", "shop"}, {"passwd", "pw"},
                                {"host", "shop.acme.example"}}}}));
}

std::string url() { return "http://127.0.0.1:" + std::to_string(server().port) + "/cgi-bin/control_executions.cgi"; }

void BM_deliver_backlog(benchmark::State& state) {
    const base::dirs dirs = installation();
    const size_t backlog = static_cast<size_t>(state.range(0));
    exchange::http_client client;
    client.time_limit = 10;
    bench::quiet_stderr quiet;
    for (auto _ : state) {
        state.PauseTiming();
        // Spool files as spool_report leaves them, without its fsync each.
        for (size_t i = 0; i < backlog; ++i) {
            const std::string path = dirs.bin(".post_" + std::to_string(::getpid()) + std::to_string(i) + ".txt");
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, aux_str.data(), aux_str.size()) != static_cast<ssize_t>(aux_str.size())) std::abort();
            ::close(fd);
        }
        state.ResumeTiming();
        exchange::repost_spooled(client, dirs, url(), identity(), "key");
        state.PauseTiming();
        if (!exchange::spool_entries(dirs).empty()) state.SkipWithError("spool files left");
        state.ResumeTiming();
    }
    state.counters["per_file_ms"] =
        benchmark::Counter(static_cast<double>(backlog), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void BM_pass_without_spool(benchmark::State& state) {
    const base::dirs dirs = installation();
    exchange::http_client client;
    bench::quiet_stderr quiet;
    for (auto _ : state) exchange::repost_spooled(client, dirs, url(), identity(), "key");
}

BENCHMARK(BM_deliver_backlog)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pass_without_spool)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    bench::initialize(argc, argv, 3, false);
    server();
    bench::best_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto small = reporter.best.find("BM_deliver_backlog/5000/iterations:1/real_time");
    const auto large = reporter.best.find("BM_deliver_backlog/10000/iterations:1/real_time");
    const auto empty = reporter.best.find("BM_pass_without_spool");
    std::printf("\nbest of the repetitions:\n");
    if (large != reporter.best.end())
        std::printf("  10,000 spool files delivered: %.0f ms (%.0f CPU), %.3f ms a file\n", large->second.real,
                    large->second.cpu, large->second.real / 10000);
    if (small != reporter.best.end())
        std::printf("  5,000 spool files delivered: %.0f ms (%.0f CPU), %.3f ms a file\n", small->second.real,
                    small->second.cpu, small->second.real / 5000);
    if (small != reporter.best.end() && large != reporter.best.end())
        std::printf("  10,000 / 5,000: %.2f real, %.2f CPU (linear: 2)\n", large->second.real / small->second.real,
                    large->second.cpu / small->second.cpu);
    if (empty != reporter.best.end())
        std::printf("  one pass finding no spool file: %.1f us (%.1f CPU)\n", empty->second.real, empty->second.cpu);
    fs::remove_all(installation().root);
    benchmark::Shutdown();
}

// The spool backlog: time to deliver 10,000 spool files (and 5,000, for
// linearity) to a loopback server that accepts every request, one request
// per file as the agent makes them, each file deleted once delivered; and
// the cost of one pass that finds no spool file in a bin directory holding
// the usual files. Prints the time per file and the ratio of the backlogs,
// which is 2 when the delivery is linear in the backlog.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "base/dirs.h"
#include "exchange/spool.h"
#include "exchange/status_report.h"

namespace {

namespace fs = std::filesystem;

// A loopback server in a process of its own: reads each request to its end
// and answers 200 OK.
struct ok_server {
    pid_t pid = -1;
    int port = 0;

    ok_server() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        pid = ::fork();
        if (pid == 0) {
            serve(fd);
            ::_exit(0);
        }
        ::close(fd);
    }
    ~ok_server() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    static void serve(int fd) {
        static char buf[1 << 16];
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            size_t need = std::string::npos;
            for (;;) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
                if (need == std::string::npos) {
                    size_t end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    size_t cl = head.find("Content-Length: ");
                    need = end + 4 + (cl < end ? std::strtoul(head.c_str() + cl + 16, nullptr, 10) : 0);
                }
                if (head.size() >= need) break;
            }
            static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ssize_t ignored = ::write(c, reply, sizeof reply - 1);
            (void)ignored;
            ::close(c);
        }
    }
};

ok_server& server() {
    static ok_server s;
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

exchange::report_identity identity() { return {"acme", "1", "shop", "pw", "shop.acme.example"}; }

std::string url() { return "http://127.0.0.1:" + std::to_string(server().port) + "/cgi-bin/control_executions.cgi"; }

// The agent log of every repost goes to /dev/null while measuring.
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

void BM_deliver_backlog(benchmark::State& state) {
    const base::dirs dirs = installation();
    const size_t backlog = static_cast<size_t>(state.range(0));
    exchange::http_client client;
    client.time_limit = 10;
    quiet_stderr quiet;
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
    quiet_stderr quiet;
    for (auto _ : state) exchange::repost_spooled(client, dirs, url(), identity(), "key");
}

BENCHMARK(BM_deliver_backlog)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pass_without_spool)->Unit(benchmark::kMicrosecond);

// Keeps the fastest repetition of each benchmark: on a shared machine the
// slower ones measure the neighbours, not the code.
struct best_reporter : benchmark::ConsoleReporter {
    std::map<std::string, std::pair<double, double>> best;  // real and CPU time per iteration
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto [it, fresh] = best.try_emplace(r.run_name.str(), r.GetAdjustedRealTime(), r.GetAdjustedCPUTime());
            if (!fresh) {
                it->second.first = std::min(it->second.first, r.GetAdjustedRealTime());
                it->second.second = std::min(it->second.second, r.GetAdjustedCPUTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=3";
    bool asked = false;
    for (int i = 1; i < argc; ++i) asked = asked || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!asked) args.push_back(reps.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    server();
    best_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto small = reporter.best.find("BM_deliver_backlog/5000/iterations:1/real_time");
    const auto large = reporter.best.find("BM_deliver_backlog/10000/iterations:1/real_time");
    const auto empty = reporter.best.find("BM_pass_without_spool");
    std::printf("\nbest of the repetitions:\n");
    if (large != reporter.best.end())
        std::printf("  10,000 spool files delivered: %.0f ms (%.0f CPU), %.3f ms a file\n", large->second.first,
                    large->second.second, large->second.first / 10000);
    if (small != reporter.best.end())
        std::printf("  5,000 spool files delivered: %.0f ms (%.0f CPU), %.3f ms a file\n", small->second.first,
                    small->second.second, small->second.first / 5000);
    if (small != reporter.best.end() && large != reporter.best.end())
        std::printf("  10,000 / 5,000: %.2f real, %.2f CPU (linear: 2)\n", large->second.first / small->second.first,
                    large->second.second / small->second.second);
    if (empty != reporter.best.end())
        std::printf("  one pass finding no spool file: %.1f us (%.1f CPU)\n", empty->second.first,
                    empty->second.second);
    fs::remove_all(installation().root);
    benchmark::Shutdown();
}

// What the benchmarks share: a loopback server that accepts every request,
// the agent log silenced while measuring, a reporter that keeps the best
// repetition of each benchmark, the default repetitions, a generated
// Tabelon day, and the process's resident size and its peak.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace bench {

// A loopback server in a process of its own (its work is not the measured
// process's): reads each request to its end, discarding it, and answers
// 200 OK.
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
    ok_server(const ok_server&) = delete;
    ok_server& operator=(const ok_server&) = delete;

    static void serve(int fd) {
        static char buf[1 << 16];
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            size_t need = std::string::npos, got = 0;
            for (;;) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
                if (need == std::string::npos) {
                    head.append(buf, static_cast<size_t>(n));
                    size_t end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    size_t cl = head.find("Content-Length: ");
                    need = end + 4 + (cl < end ? std::strtoul(head.c_str() + cl + 16, nullptr, 10) : 0);
                    got = head.size();
                }
                if (got >= need) break;
            }
            static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ssize_t ignored = ::write(c, reply, sizeof reply - 1);
            (void)ignored;
            ::close(c);
        }
    }
};

// The agent log (standard error) goes to /dev/null while this lives.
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
    quiet_stderr(const quiet_stderr&) = delete;
    quiet_stderr& operator=(const quiet_stderr&) = delete;
};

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

// Initialises Google Benchmark with the given repetitions (and random
// interleaving when asked) unless the command line asks for repetitions.
inline void initialize(int argc, char** argv, int repetitions, bool interleave) {
    static std::vector<char*> args;
    static std::string reps, mix = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + argc);
    bool asked = false;
    for (int i = 1; i < argc; ++i) asked = asked || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!asked) {
        reps = "--benchmark_repetitions=" + std::to_string(repetitions);
        args.push_back(reps.data());
        if (interleave) args.push_back(mix.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

inline std::string right(const std::string& text, size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Writes a Tabelon day into data: "tblndata.000" dated 1/31/2015, documents
// with 10 detail lines and 2 footer lines each, until there are documents
// of them or the details file holds details_bytes (whichever is given), and
// 200 cashier lines. Returns the paths of the headers, details, footers and
// cashiers files.
inline std::vector<std::string> write_tabelon_day(const std::string& data, int documents, size_t details_bytes = 0) {
    std::vector<std::string> files = {data + "/fdocheader.000", data + "/fdocdetail.000", data + "/fdocfooter.000",
                                      data + "/cashier.000"};
    std::FILE* h = std::fopen(files[0].c_str(), "w");
    std::FILE* t = std::fopen(files[1].c_str(), "w");
    std::FILE* f = std::fopen(files[2].c_str(), "w");
    std::FILE* x = std::fopen(files[3].c_str(), "w");
    std::FILE* date = std::fopen((data + "/tblndata.000").c_str(), "w");
    std::fputs("1/31/2015 00:00\r\n", date);
    std::fclose(date);
    std::mt19937 random(2015);
    size_t written = 0;
    for (int doc = 1; details_bytes ? written < details_bytes : doc <= documents; ++doc) {
        const std::string number = right(std::to_string(doc), 9);
        std::string header = number + " 150131 12:00 CASHIER01 TABLE0042 1";
        header += right(std::to_string(random() % 100000), 40) + std::string(30, ' ') + "F\r\n";
        std::fputs(header.c_str(), h);
        for (int i = 0; i < 10; ++i) {
            std::string l = number + "    1 ARTICLE " + right(std::to_string(random() % 5000), 24);
            l += right(std::to_string(1 + random() % 4), 8) + right(std::to_string(random() % 5000) + ".00", 12);
            l += right("0.00", 12) + right("0.00", 12) + right("23.00", 6) + "\r\n";
            std::fputs(l.c_str(), t);
            written += l.size();
        }
        for (int i = 0; i < 2; ++i) {
            std::string l = number + " PAY" + std::to_string(i) + right(std::to_string(random() % 100000), 40) + "\r\n";
            std::fputs(l.c_str(), f);
        }
    }
    for (int i = 0; i < 200; ++i) std::fprintf(x, "%d;CASHIER%03d;NAME\r\n", i % 3 ? 19 : 20, i);
    for (std::FILE* file : {h, t, f, x}) std::fclose(file);
    return files;
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB; 0 when it can't
// be read.
inline long status_kb(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kb;
}

// Sets the peak resident size (VmHWM) back to the present one; false when
// it can't.
inline bool reset_peak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

}  // namespace bench

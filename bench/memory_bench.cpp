// Peak memory of the sales-file readers on a big day, against the size of
// the largest file read. Each case runs in a child process whose peak
// resident size is reset when it starts (/proc/self/clear_refs), so the
// figure is what the case itself added to the resident memory; the
// libraries are initialised before the children are made.
//
// Cases: a Tabelon day whose details file is 100 MB (first upload of every
// document to a loopback server that accepts it, the steady cycle with
// nothing new, today's total); a Pennick sales file of 100 MB (first upload
// and total); a Pennick sales file and a locals file of 100 MB without any
// line end. The goal of the Tabelon upload: at most 1.3 x the largest file,
// plus the cache set (here the cache file, which the upload reads a line at
// a time and does not hold). Every reader: never a multiple of its file.
//
//   build-bench/bench/memory_bench [MB]      (the details size, default 100)
#include <arpa/inet.h>
#include <curl/curl.h>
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
#include <functional>
#include <random>
#include <string>

#include "base/codec.h"
#include "base/dirs.h"
#include "base/host.h"
#include "integrators/dispatch.h"
#include "integrators/instant_sales_cache.h"
#include "integrators/pennick_instant_sales.h"
#include "integrators/readers.h"
#include "integrators/tabelon.h"
#include "integrators/tabelon_instant_sales.h"

namespace {

namespace fs = std::filesystem;

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

long status_kb(const char* field) {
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

// What f adds to the resident memory at its peak, in KiB, run in a child.
long peak_added_kb(const std::function<void()>& f) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int clear = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        if (clear >= 0) {
            ssize_t ignored = ::write(clear, "5", 1);  // the peak starts again from here
            (void)ignored;
            ::close(clear);
        }
        const long before = status_kb("VmRSS");
        f();
        const long added = status_kb("VmHWM") - before;
        ssize_t ignored = ::write(fds[1], &added, sizeof added);
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    long added = -1;
    if (::read(fds[0], &added, sizeof added) != sizeof added) added = -1;
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    return added;
}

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
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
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
                    head.clear();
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

std::string right(const std::string& text, size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

struct files {
    std::string root, start, headers, details, footers, cashiers, pennick, pennick_flat, locals_flat;
};

// A Tabelon day of documents with 10 details (about 1,000 bytes) and 2
// footers each; a Pennick file of about the same size; two files without
// line ends.
files generate(size_t details_bytes) {
    files d;
    std::string tmpl = (fs::temp_directory_path() / "qvmem.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    d.root = tmpl;
    d.start = d.root + "/start";
    const std::string data = d.root + "/files/data";
    fs::create_directories(data);
    fs::create_directories(d.start);
    fs::create_directories(d.root + "/pennick/dados");
    fs::create_directories(d.root + "/flat/dados");
    d.headers = data + "/fdocheader.000";
    d.details = data + "/fdocdetail.000";
    d.footers = data + "/fdocfooter.000";
    d.cashiers = data + "/cashier.000";
    std::FILE* date = std::fopen((data + "/tblndata.000").c_str(), "w");
    std::fputs("1/31/2015 00:00\r\n", date);
    std::fclose(date);
    std::FILE* h = std::fopen(d.headers.c_str(), "w");
    std::FILE* t = std::fopen(d.details.c_str(), "w");
    std::FILE* f = std::fopen(d.footers.c_str(), "w");
    std::FILE* x = std::fopen(d.cashiers.c_str(), "w");
    std::mt19937 random(2015);
    size_t written = 0;
    for (int doc = 1; written < details_bytes; ++doc) {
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

    d.pennick = d.root + "/pennick/dados/2150131.csv";
    std::FILE* p = std::fopen(d.pennick.c_str(), "w");
    written = 0;
    for (int row = 0; written < details_bytes; ++row) {
        char line[160];
        int n = std::snprintf(line, sizeof line, "Z%d,20150131,12:00,1,%d,%d,0,0,0,0,0,0,0,0,1,0,0,%040d\r\n", row,
                              static_cast<int>(1 + random() % 3), static_cast<int>(random() % 5000), row);
        std::fwrite(line, 1, static_cast<size_t>(n), p);
        written += static_cast<size_t>(n);
    }
    std::fclose(p);

    // Without line ends: one row of a sales file, and a locals file.
    d.pennick_flat = d.root + "/flat/dados/2150131.csv";
    d.locals_flat = d.root + "/locals_flat.000";
    for (const std::string* path : {&d.pennick_flat, &d.locals_flat}) {
        std::FILE* out = std::fopen(path->c_str(), "w");
        std::string chunk(1 << 20, 'x');
        chunk[0] = 'Z';
        chunk[1] = ',';
        std::fwrite(chunk.data(), 1, chunk.size(), out);
        chunk[0] = chunk[1] = 'x';
        for (size_t done = chunk.size(); done < details_bytes; done += chunk.size())
            std::fwrite(chunk.data(), 1, chunk.size(), out);
        std::fclose(out);
    }
    return d;
}

config::node tabelon_office(const files& d, bool instant) {
    config::map fo{{"type", config::node("QV::Client::Tabelon")}, {"dir", config::node(d.root)}};
    if (instant) {
        fo["use_instant_sales"] = config::node("1");
        fo["instant_sales_include_cashier"] = config::node("1");
    }
    return config::node(std::move(fo));
}

config::node pennick_office(const std::string& dir, bool instant) {
    config::map fo{{"type", config::node("QV::Client::Integrators::Pennick")}, {"dir", config::node(dir)}};
    if (instant) fo["use_instant_sales"] = config::node("1");
    return config::node(std::move(fo));
}

void row(const char* what, long kb, double largest) {
    std::printf("  %-44s %8.1f MB = %.2f x the largest file\n", what, mb(kb * 1024.0), kb * 1024.0 / largest);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t details_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const files d = generate(details_mb << 20);
    ok_server server;
    ::setenv("QUORVEL_SERVER", "127.0.0.1", 1);
    ::setenv("QUORVEL_SERVER_PORT", std::to_string(server.port).c_str(), 1);
    // Library initialisation happens here, not in the measured children.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    base::md5_hex("warm");
    int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(quiet, 2);

    base::host host;
    host.now = [] { return std::time_t(1422705600); };
    host.config_actions_log = d.root + "/config_actions.log";
    host.isales_dir = d.headers + "/isales";  // below a file: no snapshot
    const base::dirs dirs{d.start, d.root};
    const std::string cache = d.start + "/.tabelon_instant_sales_cache_2015131";
    const double largest = static_cast<double>(std::max(fs::file_size(d.details), fs::file_size(d.pennick)));

    std::printf("Tabelon day: headers %.1f MB, details %.1f MB, footers %.1f MB\n", mb(fs::file_size(d.headers)),
                mb(fs::file_size(d.details)), mb(fs::file_size(d.footers)));
    const long first = peak_added_kb([&] {
        integrators::controls memory;
        integrators::tabelon_instant_sales(host, d.start, memory, tabelon_office(d, true));
    });
    const double cache_bytes = fs::exists(cache) ? static_cast<double>(fs::file_size(cache)) : 0;
    const long steady = peak_added_kb([&] {
        integrators::controls memory;
        integrators::tabelon_instant_sales(host, d.start, memory, tabelon_office(d, true));
    });
    const long total = peak_added_kb([&] { integrators::today_total(host, dirs, tabelon_office(d, false)); });
    std::printf("  (cache file after the first upload: %.1f MB)\n", mb(cache_bytes));
    row("first upload, every document sent:", first, largest);
    row("steady cycle, nothing new:", steady, largest);
    row("today's total:", total, largest);
    std::printf("  goal: the upload at most 1.3 x the largest file, plus the cache set (%.2f x with it)\n",
                1.3 + cache_bytes / largest);

    std::printf("Pennick sales file %.1f MB:\n", mb(fs::file_size(d.pennick)));
    // Each with a start directory of its own: no cache but its own.
    auto pennick_upload = [&](const std::string& dir) {
        const std::string start = dir + "/start";
        fs::create_directories(start);
        return peak_added_kb([&] {
            integrators::controls memory;
            integrators::pennick_instant_sales(host, start, memory, pennick_office(dir, true));
        });
    };
    auto pennick_total = [&](const std::string& dir) {
        return peak_added_kb([&] { integrators::today_total(host, dirs, pennick_office(dir, false)); });
    };
    row("first upload, every row sent:", pennick_upload(d.root + "/pennick"), largest);
    row("total:", pennick_total(d.root + "/pennick"), largest);

    const double flat = static_cast<double>(fs::file_size(d.pennick_flat));
    std::printf("Files of %.1f MB without line ends:\n", mb(flat));
    row("Pennick upload of its one row:", pennick_upload(d.root + "/flat"), flat);
    row("Pennick total:", pennick_total(d.root + "/flat"), flat);
    row("locals file read as lines:", peak_added_kb([&] { integrators::extract_autocs_from_locals(d.locals_flat); }),
        flat);
    std::printf("  goal: every reader at most its file's size (1.0 x, and never a multiple)\n");

    fs::remove_all(d.root);
    return 0;
}

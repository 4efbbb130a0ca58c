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
#include "bench_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// What f adds to the resident memory at its peak, in KiB, run in a child.
long peak_added_kb(const std::function<void()>& f) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        bench::reset_peak();  // the peak starts again from here
        const long before = bench::status_kb("VmRSS");
        f();
        const long added = bench::status_kb("VmHWM") - before;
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
    const std::vector<std::string> day = bench::write_tabelon_day(data, 0, details_bytes);
    d.headers = day[0];
    d.details = day[1];
    d.footers = day[2];
    d.cashiers = day[3];

    d.pennick = d.root + "/pennick/dados/2150131.csv";
    std::FILE* p = std::fopen(d.pennick.c_str(), "w");
    std::mt19937 random(2015);
    size_t written = 0;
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
    bench::ok_server server;
    const base::server_address address{"127.0.0.1", std::to_string(server.port)};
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
        integrators::tabelon_instant_sales(host, address, d.start, memory, tabelon_office(d, true));
    });
    const double cache_bytes = fs::exists(cache) ? static_cast<double>(fs::file_size(cache)) : 0;
    const long steady = peak_added_kb([&] {
        integrators::controls memory;
        integrators::tabelon_instant_sales(host, address, d.start, memory, tabelon_office(d, true));
    });
    const long total = peak_added_kb([&] {
        integrators::controls memory;
        integrators::today_total({host, dirs, memory, address}, tabelon_office(d, false));
    });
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
            integrators::pennick_instant_sales(host, address, start, memory, pennick_office(dir, true));
        });
    };
    auto pennick_total = [&](const std::string& dir) {
        return peak_added_kb([&] {
            integrators::controls memory;
            integrators::today_total({host, dirs, memory, address}, pennick_office(dir, false));
        });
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

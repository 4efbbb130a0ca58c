/*
 * Builds the surroundings a test runs in: a temporary directory, a host record whose paths lie
 * below it, and a file size limit that imitates a full disk. A fake_host makes its directories
 * through the temp_dir it is given, and its two clock functions work on its own fields, so no test
 * has to wait for real time. The directory and the limit are undone by their destructors.
 */
#include "test_support/test_host.h"

#include "base/files.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/resource.h>

namespace testing_support {

namespace fs = std::filesystem;

std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime decide whether daylight saving applies on that date.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

temp_dir::temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "qvtest.XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so path is taken from it afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // A test may have taken away rights on the directory, and without them its entries couldn't be
    // removed. The error code keeps both calls from throwing in a destructor.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

std::string temp_dir::write(const std::string& relative, const std::string& content, int mode) const {
    fs::path p = fs::path(path) / relative;
    fs::create_directories(p.parent_path());
    base::write_file(p.string(), content, static_cast<mode_t>(mode));
    // A mode given at creation is cut by the umask (0666 under 022 becomes 0644), so the exact
    // mode is set here.
    fs::permissions(p, static_cast<fs::perms>(mode));
    return p.string();
}

std::string temp_dir::read(const std::string& relative) const {
    return base::read_file((fs::path(path) / relative).string()).value_or("<missing>");
}

std::string temp_dir::mkdir(const std::string& relative) const {
    fs::path p = fs::path(path) / relative;
    fs::create_directories(p);
    return p.string();
}

fake_host::fake_host(const temp_dir& dir) {
    dirs.start = dir.mkdir("start");
    dirs.root = dir.mkdir("root");
    dir.mkdir("root/etc");
    dir.mkdir("root/bin");
    const std::string sys = dir.mkdir("sys");
    host.root_candidates = {dirs.root};
    host.ifconfig_paths = {sys + "/sbin/ifconfig", sys + "/bin/ifconfig"};
    host.hdparm_paths = {sys + "/bin/hdparm", sys + "/sbin/hdparm"};
    host.init2_path = sys + "/sbin/init2";
    host.mount_tool = sys + "/bin/mount";
    host.mount_tool_fallback = sys + "/sbin/mount";
    host.internet_stop = sys + "/sbin/internet_stop";
    host.mount_command = sys + "/bin/mount /mnt/Tabelon";
    host.umount_command = sys + "/bin/umount /mnt/Tabelon";
    host.config_actions_log = sys + "/var/log/config_actions.log";
    host.pos_today_sales_program = sys + "/root/Quorvel/bin/pos_today_sales";
    host.umbrix_today_sales_program = sys + "/root/Quorvel/bin/umbrix_today_sales";
    host.isales_dir = sys + "/tmp/isales";
    host.probe_hosts = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
    host.probe_port = 9;
    // Blanks make every name under it invalid, so the system resolver refuses
    // it without sending a query: no test can leak a DNS question.
    host.service_domain = "no dns in tests";
    host.now = [this] { return clock; };
    // Returns at once but moves the clock: from 1700000000, a sleep of 30 makes now() return
    // 1700000030.
    host.sleep_seconds = [this](unsigned s) {
        slept += s;
        clock += s;
    };
}

file_size_limit::file_size_limit(unsigned long long bytes) {
    rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    saved_cur_ = limit.rlim_cur;
    // By default this signal ends the process; ignored, it lets the write return an error instead.
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes, since an unprivileged process couldn't raise a lowered hard
    // limit again.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

file_size_limit::~file_size_limit() {
    rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = saved_cur_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, saved_handler_);
}

}  // namespace testing_support

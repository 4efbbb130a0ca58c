/*
 * Finds out whether an agent runs by comparing what its lock file says with what the kernel's lock
 * table says. find_agent() opens the file to read its pid, inode and device, passes them with the
 * table's text to flock_holder(), and asks process_start_time() when the holder began. The
 * kernel's answer decides the state; the pid in the file helps only to match an entry and to word
 * the note. Parse failures come back as an empty optional, so malformed text counts as no answer.
 */
#include "agent_lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

namespace config_tool {

namespace {

std::vector<std::string_view> words(std::string_view line) { return base::split_words(line, base::is_blank); }

// Strict: the whole text must be a number, so "12x", an empty text and an overflow (errno set by
// strtoull) give none. With base 16, "2e" gives 46.
std::optional<unsigned long long> number(std::string_view text, int base) {
    if (text.empty()) return std::nullopt;
    std::string s(text);
    char* end = nullptr;
    // strtoull reports overflow through errno alone and doesn't reset it on success, so an old
    // value must be cleared first.
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, base);
    if (errno || *end) return std::nullopt;
    return v;
}

// The pid written in a lock file: decimal digits, then a line feed.
std::optional<long> pid_in(const std::string& content) {
    size_t digits = 0;
    while (digits < content.size() && base::is_digit(content[digits])) ++digits;
    // Nine digits at most fit a long of any width, so strtol below can't overflow. "12\n" gives
    // 12; "12" without the line feed, as in a half-written file, gives none.
    if (digits == 0 || digits > 9 || content.substr(digits) != "\n") return std::nullopt;
    return std::strtol(content.c_str(), nullptr, 10);
}

}  // namespace

std::optional<long> flock_holder(std::string_view proc_locks, unsigned major, unsigned minor, ino_t inode,
                                 std::optional<long> expected_pid) {
    // A fallback, returned when no line matches the device too; an exact match returns from inside
    // the loop at once.
    std::optional<long> same_inode;
    while (!proc_locks.empty()) {
        const size_t nl = proc_locks.find('\n');
        std::string_view line = proc_locks.substr(0, nl);
        proc_locks = nl == std::string_view::npos ? std::string_view() : proc_locks.substr(nl + 1);
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
        auto w = words(line);
        // A waiting request has "->" as its second word, so this test drops it along with POSIX
        // and other locks. Six words are needed because w[5] is read below.
        if (w.size() < 6 || w[1] != "FLOCK") continue;
        auto pid = number(w[4], 10);
        const std::string_view id = w[5];
        // The id must hold two different colons: "08:01:5678" splits at 2 and 5 into major 8,
        // minor 1 (both hexadecimal) and inode 5678 (decimal).
        const size_t c1 = id.find(':'), c2 = id.rfind(':');
        if (!pid || c1 == std::string_view::npos || c1 == c2) continue;
        auto maj = number(id.substr(0, c1), 16), min = number(id.substr(c1 + 1, c2 - c1 - 1), 16);
        auto ino = number(id.substr(c2 + 1), 10);
        if (!maj || !min || !ino || *ino != static_cast<unsigned long long>(inode)) continue;
        if (*maj == major && *min == minor) return static_cast<long>(*pid);
        if (expected_pid && static_cast<long>(*pid) == *expected_pid) same_inode = static_cast<long>(*pid);
    }
    return same_inode;
}

std::optional<std::time_t> process_start_time(const std::string& proc, long pid) {
    const std::optional<std::string> stat_read = base::read_file(proc + "/" + std::to_string(pid) + "/stat");
    if (!stat_read) return std::nullopt;
    const std::optional<std::string> boot_read = base::read_file(proc + "/stat");
    if (!boot_read) return std::nullopt;
    const std::string& stat_text = *stat_read;
    const std::string& boot_text = *boot_read;
    // The name in parentheses may hold blanks and parentheses: the fields
    // that count come after the last ')'. Field 22, starttime, is then the 20th.
    const size_t close = stat_text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    auto fields = words(std::string_view(stat_text).substr(close + 1));
    // The state letter, field 3, is fields[0] here, so field 22 is fields[19] and at least 20
    // words must follow the name.
    if (fields.size() < 20) return std::nullopt;
    auto ticks = number(fields[19], 10);
    std::optional<unsigned long long> boot;
    std::istringstream lines(boot_text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("btime ", 0) == 0) boot = number(line.substr(6), 10);
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || hz <= 0) return std::nullopt;
    // starttime counts clock ticks since boot: with btime 1700000000, 12345 ticks and 100 ticks a
    // second, the result is 1700000123. The division drops the part of a second.
    return static_cast<std::time_t>(*boot + *ticks / static_cast<unsigned long long>(hz));
}

agent_state find_agent(const std::string& lock_file, const std::string& proc_dir) {
    agent_state a;
    // Opened only to read, never locked; O_NONBLOCK so a planted fifo can't hold us.
    int fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A missing file leaves the default state, never. Other failures give unknown, among them
        // a symbolic link, which O_NOFOLLOW refuses.
        if (errno != ENOENT) {
            a.state = agent_state::unknown;
            a.note = "can't open " + lock_file + ": " + base::errno_text(errno);
        }
        return a;
    }
    struct stat st;
    std::string content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A valid content is ten bytes at most, so 64 are enough: a longer file still fails in
        // pid_in(), whose digits must be followed by one line feed and nothing else.
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) content.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!S_ISREG(st.st_mode)) {
        a.state = agent_state::unknown;
        a.note = lock_file + " is not a regular file";
        return a;
    }
    a.lock_written = st.st_mtime;
    const std::optional<long> written = pid_in(content);

    int err = 0;
    const std::optional<std::string> locks_read = base::read_file(proc_dir + "/locks", &err);
    if (!locks_read) {
        a.state = agent_state::unknown;
        a.pid = written;
        a.note = "can't read " + proc_dir + "/locks: " + base::errno_text(err);
        return a;
    }
    // The written pid goes along for the case where the device numbers of fstat and of the table
    // differ; flock_holder() then accepts an entry with this inode and this pid.
    const std::optional<long> holder = flock_holder(*locks_read, major(st.st_dev), minor(st.st_dev), st.st_ino, written);
    if (!holder) {
        // The file outlives its agent, so its presence proves nothing; the pid kept here is that
        // of the last agent that wrote it.
        a.state = agent_state::not_running;
        a.pid = written;
        return a;
    }
    a.state = agent_state::running;
    a.pid = holder;
    // Compares optionals: a file without a readable pid differs from the holder too, and the note
    // then says "no pid".
    if (written != holder)
        a.note = "the lock file names " + (written ? "pid " + std::to_string(*written) : std::string("no pid")) +
                 ", the lock is held by pid " + std::to_string(*holder);
    a.since = process_start_time(proc_dir, *holder);
    // Without a start time from proc, the lock file's modification time stands in, and the flag
    // lets the caller say so.
    if (!a.since) {
        a.since = a.lock_written;
        a.since_from_lock_file = true;
    }
    return a;
}

}  // namespace config_tool

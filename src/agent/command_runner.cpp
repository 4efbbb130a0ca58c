#include "agent/command_runner.h"

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {

namespace {

constexpr std::string_view shell_specials = "$&*(){}[]'\";\\|?<>~`";

std::string_view without_final_line_feed(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

// Where execvp would find program: as given when it holds a "/", else the
// first executable regular file of that name in PATH. Returns "" and sets err
// when there is none.
std::string find_program(const std::string& program, int& err) {
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/bin:/usr/bin";
    err = ENOENT;
    size_t pos = 0;
    for (;;) {
        size_t colon = path.find(':', pos);
        std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            err = EACCES;
        }
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return {};
}

// Starts the program, trying again every 5 seconds while the system is short
// of processes.
base::run_result start(const base::host& host, const std::string& program, const std::vector<std::string>& argv,
                       int limit_seconds) {
    for (;;) {
        base::run_result r = base::run_program(program, argv, {.time_limit = limit_seconds});
        if (!(r.outcome == base::run_outcome::fork_failed && r.error == EAGAIN)) return r;
        host.sleep_seconds(5);
    }
}

base::run_result run_line(const base::host& host, const std::string& line, int limit_seconds) {
    const std::vector<std::string> shell_argv = {"sh", "-c", line};
    if (needs_shell(line)) return start(host, "/bin/sh", shell_argv, limit_seconds);

    std::vector<std::string> words = split_words(line);
    std::string program = words.empty() ? std::string() : words[0];
    int err = ENOENT;
    std::string path = program.empty() ? std::string() : find_program(program, err);
    base::run_result r;
    if (!path.empty()) {
        r = start(host, path, words, limit_seconds);
        // A file without an executable format (a script without "#!") is
        // the shell's to run.
        if (r.outcome == base::run_outcome::exec_failed && r.error == ENOEXEC)
            return start(host, "/bin/sh", shell_argv, limit_seconds);
        if (r.outcome != base::run_outcome::exec_failed) return r;
        err = r.error;
    }
    base::write_log("Can't exec \"" + program + "\": " + base::errno_text(err) + "\n");
    r.outcome = base::run_outcome::exec_failed;
    r.error = err;
    return r;
}

// SIGINT and SIGQUIT are ignored while a command runs; the former handling
// comes back when the wait is over, whichever way it ends.
struct interrupts_ignored {
    struct sigaction old_int {}, old_quit {};
    interrupts_ignored() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        ::sigaction(SIGINT, &ign, &old_int);
        ::sigaction(SIGQUIT, &ign, &old_quit);
    }
    ~interrupts_ignored() {
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGQUIT, &old_quit, nullptr);
    }
    interrupts_ignored(const interrupts_ignored&) = delete;
    interrupts_ignored& operator=(const interrupts_ignored&) = delete;
};

}  // namespace

bool needs_shell(std::string_view line) {
    std::string_view l = without_final_line_feed(line);
    for (char c : l)
        if (c == '\n' || shell_specials.find(c) != std::string_view::npos) return true;
    size_t i = 0;
    while (i < l.size() && base::is_c_space(l[i])) ++i;
    std::string_view rest = l.substr(i);
    if (rest.size() >= 2 && rest[0] == '.' && base::is_c_space(rest[1])) return true;
    if (rest.size() >= 5 && rest.substr(0, 4) == "exec" && base::is_c_space(rest[4])) return true;
    size_t n = 0;
    while (n < rest.size() && base::is_word_char(rest[n])) ++n;
    return n > 0 && n < rest.size() && rest[n] == '=';
}

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    for (std::string_view word : base::split_words(without_final_line_feed(line), base::is_c_space))
        words.emplace_back(word);
    return words;
}

void call_command_with_timeout(const base::host& host, const std::string& command, int limit_seconds) {
    const std::time_t started_at = host.now();
    base::write_log("Will call " + command + "\n");
    base::run_result r;
    {
        interrupts_ignored guard;
        r = run_line(host, command, limit_seconds);
    }
    const long long seconds = static_cast<long long>(host.now() - started_at);
    if (r.timed_out) {
        base::write_log("The process hung... was killed... (" + std::to_string(seconds) + " secs waiting)\n");
        return;
    }
    int result = r.outcome == base::run_outcome::ran ? base::encode_wait_status(r.wait_status) : -1;
    base::write_log("Successful (res: " + std::to_string(result) + ") (took " + std::to_string(seconds) +
                    " seconds)\n");
}

std::string process_list(const std::vector<int>& run_list) {
    std::string out;
    for (size_t k = 0; k < run_list.size(); ++k) {
        if (k) out += ',';
        out += std::to_string(run_list[k]);
    }
    return out;
}

void execute_client(const base::host& host, const base::dirs& dirs, bool manual, const std::vector<int>& run_list) {
    const std::string log = dirs.agent_log();
    struct stat st;
    if (::stat(log.c_str(), &st) == 0 && st.st_size > 50000) {
        // Appending, and emptied after it is open: a command still holding
        // the log writes at its new end, not at its old offset, so the log
        // gets no holes.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0 && ::ftruncate(fd, 0) < 0) {
            int err = errno;
            ::close(fd);
            fd = -1;
            errno = err;
        }
        if (fd < 0) {
            int err = errno;
            // Descriptor 2 must not stay closed: the next file the agent
            // opens would take its number and receive the log lines.
            int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null_fd >= 0) {
                ::dup2(null_fd, 2);
                ::close(null_fd);
            }
            throw base::error("Can't write to " + log + ": " + base::errno_text(err));
        }
        if (fd != 2) {
            ::dup2(fd, 2);  // the duplicate on 2 is inherited by commands
            ::close(fd);
        } else {
            ::fcntl(2, F_SETFD, 0);
        }
    }
    ::setenv("QUOR_PROCESS_LIST", process_list(run_list).c_str(), 1);
    base::write_log("### start execute_client()\n");
    ::setenv("CLIENT_RUN_MANUAL", manual ? "1" : "0", 1);
    call_command_with_timeout(host, dirs.root + "/bin/run_client.sh", 1200);
    base::write_log("### end execute_client()\n");
}

}  // namespace agent

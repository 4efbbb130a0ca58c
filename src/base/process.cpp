#include "base/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/memory.h"
#include "base/stop.h"

extern char** environ;

namespace base {

namespace {

// Children that did not end after SIGKILL, collected by reap_leftovers.
std::vector<pid_t> leftovers;

long long monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// One running child and what the agent reads from it.
struct child_watch {
    pid_t pid = -1;
    int pidfd = -1;
    int out_fd = -1;   // capture pipe
    int exec_fd = -1;  // closed by a successful exec; carries errno when exec fails
    int exec_error = 0;
    int status = -1;
    std::string output;
    bool output_cut = false;
    piece_buffer capture_buffer;  // what one read from the capture pipe takes in

    void close_fds() {
        for (int* fd : {&pidfd, &out_fd, &exec_fd})
            if (*fd >= 0) ::close(*fd), *fd = -1;
    }
};

// Reads once from the capture pipe; bytes past max_capture are dropped.
// Returns the number of bytes read (0 at the end or when nothing was there).
size_t read_capture(child_watch& c) {
    ssize_t got = ::read(c.out_fd, c.capture_buffer.data(), c.capture_buffer.size);
    if (got > 0) {
        size_t keep = std::min(static_cast<size_t>(got), max_capture - std::min(max_capture, c.output.size()));
        c.output.append(c.capture_buffer.data(), keep);
        if (keep < static_cast<size_t>(got)) c.output_cut = true;
        return static_cast<size_t>(got);
    }
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(c.out_fd);
        c.out_fd = -1;
    }
    return 0;
}

void read_exec_report(child_watch& c) {
    int err = 0;
    ssize_t got = ::read(c.exec_fd, &err, sizeof err);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got == static_cast<ssize_t>(sizeof err)) c.exec_error = err;
    ::close(c.exec_fd);
    c.exec_fd = -1;
}

enum class wait_end { collected, deadline, stop };

// Waits until the child can be collected, deadline_ms passes (-1: no
// deadline) or, when stop_ends, a stop signal comes; reads the capture and
// exec pipes meanwhile.
wait_end wait_child(child_watch& c, long long deadline_ms, bool stop_ends) {
    for (;;) {
        int status;
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            c.status = status;
            return wait_end::collected;
        }
        if (r < 0 && errno != EINTR) {
            c.status = -1;
            return wait_end::collected;
        }
        if (stop_ends && stop_signal()) return wait_end::stop;
        int timeout = -1;
        if (deadline_ms >= 0) {
            long long left = deadline_ms - monotonic_ms();
            if (left <= 0) return wait_end::deadline;
            timeout = static_cast<int>(left);
        }
        pollfd fds[3];
        nfds_t n = 0;
        int out_at = -1, exec_at = -1;
        if (c.pidfd >= 0) fds[n++] = {c.pidfd, POLLIN, 0};
        if (c.out_fd >= 0) out_at = static_cast<int>(n), fds[n++] = {c.out_fd, POLLIN, 0};
        if (c.exec_fd >= 0) exec_at = static_cast<int>(n), fds[n++] = {c.exec_fd, POLLIN, 0};
        // Without a pidfd (old kernels) look again every 20 ms.
        if (c.pidfd < 0 && (timeout < 0 || timeout > 20)) timeout = 20;
        int pr = stop_ends ? poll_unless_stopped(fds, n, timeout) : ::poll(fds, n, timeout);
        if (pr < 0) {
            if (errno != EINTR) ::usleep(20000);  // not expected; never spin
            continue;
        }
        const short ready = POLLIN | POLLHUP | POLLERR;
        if (out_at >= 0 && (fds[out_at].revents & ready)) read_capture(c);
        if (exec_at >= 0 && (fds[exec_at].revents & ready)) read_exec_report(c);
    }
}

// What the child wrote just before it ended is still in the pipe. A
// grandchild may hold the pipe open and write on: read what is there, up to
// a bound, and no more.
void drain_capture(child_watch& c) {
    if (c.out_fd < 0) return;
    ::fcntl(c.out_fd, F_SETFL, O_NONBLOCK);
    size_t drained = 0;
    while (c.out_fd >= 0 && drained <= max_capture) {
        size_t got = read_capture(c);
        if (got == 0 && errno == EAGAIN) break;
        drained += got;
    }
}

// In the child: makes fd the descriptor target. dup2 onto itself would keep
// the close-on-exec flag, so that case clears it instead.
void redirect(int fd, int target) {
    if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);
    } else {
        ::dup2(fd, target);
    }
}

// Starts program in a process group of its own, c watching it. Returns 0,
// or the errno of the pipe or fork that failed.
int spawn(const std::string& program, const std::vector<std::string>& argv, const run_options& options,
          child_watch& c) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int exec_pipe[2];
    if (options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) < 0) return errno;
    if (::pipe2(exec_pipe, O_CLOEXEC) < 0) {
        int err = errno;
        if (out_pipe[0] >= 0) ::close(out_pipe[0]), ::close(out_pipe[1]);
        return err;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(exec_pipe[0]);
        ::close(exec_pipe[1]);
        if (out_pipe[0] >= 0) ::close(out_pipe[0]), ::close(out_pipe[1]);
        return err;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // The child starts with default dispositions for the signals the
        // agent ignores while it waits.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        if (out_pipe[1] >= 0) {
            ::dup2(out_pipe[1], 1);
        } else if (options.stdout_fd >= 0) {
            redirect(options.stdout_fd, 1);
        }
        if (options.stderr_fd >= 0) redirect(options.stderr_fd, 2);
        ::execve(program.c_str(), args.data(), environ);
        int err = errno;
        ssize_t ignored = ::write(exec_pipe[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from here, so the group exists before we may signal it
    ::close(exec_pipe[1]);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);

    c.pid = pid;
    c.out_fd = out_pipe[0];
    c.exec_fd = exec_pipe[0];
    c.pidfd = pidfd_open(pid);
    return 0;
}

// Waits for the child until time_limit seconds (0: without limit) pass or a
// stop signal comes. Then its whole group gets SIGTERM, SIGKILL after the
// grace, and the child is waited for at most kill_wait_ms more, else left to
// reap_leftovers; a stop signal stops the agent (stop_now).
void wait_with_limit(const std::string& program, child_watch& c, int time_limit, run_result& result) {
    const long long deadline = time_limit > 0 ? monotonic_ms() + time_limit * 1000LL : -1;
    wait_end end = wait_child(c, deadline, true);
    if (end == wait_end::collected) return;
    const pid_t pid = c.pid;
    ::kill(-pid, SIGTERM);
    bool collected = wait_child(c, monotonic_ms() + term_grace_ms, false) == wait_end::collected;
    ::kill(-pid, SIGKILL);
    if (end == wait_end::stop) stop_now();
    result.timed_out = true;
    if (!collected && !collect_within(pid, kill_wait_ms, c.status)) {
        leave_to_reap(pid);
        stop_if_requested();  // the wait ended on a stop signal, not at its bound
        result.left_running = true;
        c.status = -1;
        write_log(program + " (pid " + std::to_string(pid) +
                  ") did not end after SIGKILL, left to be reaped later...\n");
    }
}

}  // namespace

int encode_wait_status(int status) {
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status) * 256;
    if (WIFSIGNALED(status)) return WTERMSIG(status) + (WCOREDUMP(status) ? 128 : 0);
    return status;
}

bool collect_within(pid_t pid, int timeout_ms, int& status) {
    const long long deadline = monotonic_ms() + timeout_ms;
    int pidfd = pidfd_open(pid);
    bool collected = false;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            if (r != pid) status = -1;
            collected = true;
            break;
        }
        long long left = deadline - monotonic_ms();
        if (left <= 0) break;
        pollfd fd{pidfd, POLLIN, 0};
        int timeout = pidfd >= 0 ? static_cast<int>(left) : static_cast<int>(std::min(left, 20LL));
        if (poll_unless_stopped(pidfd >= 0 ? &fd : nullptr, pidfd >= 0 ? 1 : 0, timeout) < 0 && stop_signal()) break;
    }
    if (pidfd >= 0) ::close(pidfd);
    return collected;
}

void leave_to_reap(pid_t pid) { leftovers.push_back(pid); }

size_t reap_leftovers() {
    std::erase_if(leftovers, [](pid_t pid) {
        int status;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
    return leftovers.size();
}

run_result run_program(const std::string& program, const std::vector<std::string>& argv,
                       const run_options& options) {
    reap_leftovers();
    run_result result;
    child_watch c;
    if (int err = spawn(program, argv, options, c)) {
        result.outcome = run_outcome::fork_failed;
        result.error = err;
        return result;
    }
    wait_with_limit(program, c, options.time_limit, result);
    drain_capture(c);
    if (c.exec_fd >= 0) {
        // The child has ended (or is left running): the report, if any, is there already.
        ::fcntl(c.exec_fd, F_SETFL, O_NONBLOCK);
        read_exec_report(c);
    }
    c.close_fds();
    stop_if_requested();

    result.output = std::move(c.output);
    result.output_cut = c.output_cut;
    if (c.exec_error) {
        result.outcome = run_outcome::exec_failed;
        result.error = c.exec_error;
        return result;
    }
    result.outcome = run_outcome::ran;
    result.wait_status = c.status;
    return result;
}

run_result run_tool(const std::string& program, const std::vector<std::string>& argv, int limit_seconds,
                    int stderr_fd) {
    run_result r = run_program(program, argv, {.capture_stdout = true, .time_limit = limit_seconds, .stderr_fd = stderr_fd});
    if (r.timed_out) {
        r.output.clear();
        r.output_cut = false;
        write_log(program + " did not end within " + std::to_string(limit_seconds) +
                  " seconds, it was killed and its output ignored...\n");
    }
    return r;
}

}  // namespace base

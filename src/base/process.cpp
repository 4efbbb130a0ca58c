#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace base {

namespace {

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

// Waits until the child can be collected or deadline_ms passes (-1: no
// deadline), reading the capture pipe meanwhile. Returns true when collected.
bool wait_child(pid_t pid, int pidfd, int& out_fd, std::string& output, long long deadline_ms, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) {
            status = -1;
            return true;
        }
        int timeout = -1;
        if (deadline_ms >= 0) {
            long long left = deadline_ms - monotonic_ms();
            if (left <= 0) return false;
            timeout = static_cast<int>(left);
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        // Without a pidfd (old kernels) look again every 20 ms.
        if (pidfd < 0 && (timeout < 0 || timeout > 20)) timeout = 20;
        int pr = n ? ::poll(fds, n, timeout) : ::poll(nullptr, 0, timeout);
        if (pr < 0 && errno != EINTR) return false;
        if (out_fd >= 0) {
            pollfd& p = fds[n - 1];
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[65536];
                ssize_t got = ::read(out_fd, buf, sizeof buf);
                if (got > 0) {
                    output.append(buf, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ::close(out_fd);
                    out_fd = -1;
                }
            }
        }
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

}  // namespace

int encode_wait_status(int status) {
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status) * 256;
    if (WIFSIGNALED(status)) return WTERMSIG(status) + (WCOREDUMP(status) ? 128 : 0);
    return status;
}

run_result run_program(const std::string& program, const std::vector<std::string>& argv,
                       const run_options& options) {
    run_result result;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int exec_pipe[2];
    if (options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) < 0) {
        result.start_error = errno;
        result.fork_failed = true;
        return result;
    }
    if (::pipe2(exec_pipe, O_CLOEXEC) < 0) {
        result.start_error = errno;
        result.fork_failed = true;
        if (out_pipe[0] >= 0) ::close(out_pipe[0]), ::close(out_pipe[1]);
        return result;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        result.start_error = errno;
        result.fork_failed = true;
        ::close(exec_pipe[0]);
        ::close(exec_pipe[1]);
        if (out_pipe[0] >= 0) ::close(out_pipe[0]), ::close(out_pipe[1]);
        return result;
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
    int out_fd = out_pipe[0];

    int exec_err = 0;
    ssize_t got;
    do {
        got = ::read(exec_pipe[0], &exec_err, sizeof exec_err);
    } while (got < 0 && errno == EINTR);
    ::close(exec_pipe[0]);

    int pidfd = pidfd_open(pid);
    long long deadline = options.time_limit > 0 ? monotonic_ms() + options.time_limit * 1000LL : -1;
    int status = -1;
    bool collected = wait_child(pid, pidfd, out_fd, result.output, deadline, status);
    if (!collected) {
        result.timed_out = true;
        ::kill(-pid, SIGTERM);
        collected = wait_child(pid, pidfd, out_fd, result.output, monotonic_ms() + 2000, status);
        ::kill(-pid, SIGKILL);  // whatever of the group is left, the child included
        if (!collected) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (out_fd >= 0) {
        // What the child wrote just before it ended is still in the pipe; a
        // grandchild holding the pipe open must not keep us here.
        ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
        char buf[65536];
        ssize_t n;
        while ((n = ::read(out_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) result.output.append(buf, static_cast<size_t>(n));
        ::close(out_fd);
    }

    if (got == static_cast<ssize_t>(sizeof exec_err)) {
        result.start_error = exec_err;
        return result;
    }
    result.started = true;
    result.wait_status = status;
    return result;
}

}  // namespace base

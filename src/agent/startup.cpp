#include "agent/startup.h"

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {

std::string start_directory() {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) throw base::error("Can't read the working directory: " + base::errno_text(errno));
    char resolved[PATH_MAX];
    if (::realpath(buf, resolved)) return resolved;
    return buf;
}

std::string installation_root(const base::host& host, const std::string& start) {
    for (const auto& candidate : host.root_candidates)
        if (base::is_directory(candidate)) return candidate;
    return start + "/..";
}

[[noreturn]] static void die(const std::string& message) {
    base::write_log(message + "\n");
    std::_Exit(1);
}

// Points fd at path opened with flags; on failure returns errno and leaves fd alone.
static int reopen(int fd, const std::string& path, int flags) {
    int nfd = ::open(path.c_str(), flags, 0644);
    if (nfd < 0) return errno;
    int err = 0;
    if (nfd != fd) {
        if (::dup2(nfd, fd) < 0) err = errno;
        ::close(nfd);
    }
    return err;
}

std::string lock_path(const base::dirs& dirs) { return dirs.bin("quorvel-agent.lock"); }

agent_lock take_agent_lock(const base::dirs& dirs) {
    agent_lock lock;
    int fd = ::open(lock_path(dirs).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        lock.error = errno;
        return lock;
    }
    struct stat st;
    if (::fstat(fd, &st) < 0) {
        lock.error = errno;
        ::close(fd);
        return lock;
    }
    if (!S_ISREG(st.st_mode)) {
        lock.error = EINVAL;
        ::close(fd);
        return lock;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        lock.error = errno;
        if (errno == EWOULDBLOCK) {
            lock.held_elsewhere = true;
            char buf[32];
            ssize_t got = ::pread(fd, buf, sizeof buf, 0);
            std::string text(buf, got > 0 ? static_cast<size_t>(got) : 0);
            size_t digits = text.find_first_not_of("0123456789");
            lock.holder = digits > 0 && digits != std::string::npos && text[digits] == '\n' ? text.substr(0, digits)
                                                                                           : "unknown";
        }
        ::close(fd);
        return lock;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    lock.fd = fd;
    return lock;
}

void daemonize(const base::dirs& dirs) {
    const std::string log = dirs.agent_log();
    // Created under the mask the agent inherited. A failure is not reported
    // here: pointing standard error at the log below fails the same way and
    // says so. Not emptied yet: a second agent must leave it as it is.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);

    std::fflush(nullptr);
    if (int err = reopen(0, "/dev/null", O_RDONLY)) die("Can't read /dev/null: " + base::errno_text(err));
    if (int err = reopen(1, "/dev/null", O_WRONLY | O_APPEND)) die("Can't write to /dev/null: " + base::errno_text(err));
    // Appending: a command that still holds the log after it was emptied
    // writes at its end, not at its old offset.
    if (int err = reopen(2, log, O_WRONLY | O_CREAT | O_APPEND))
        die("Can't write to " + log + ": " + base::errno_text(err));

    pid_t pid = ::fork();
    if (pid < 0) die("Can't fork: " + base::errno_text(errno));
    if (pid > 0) std::_Exit(0);
    if (::setsid() < 0) die("Can't start a new session: " + base::errno_text(errno));
    ::umask(0);

    static agent_lock lock;  // held until the process ends
    lock = take_agent_lock(dirs);
    if (lock.held_elsewhere) die("Another agent is running (pid " + lock.holder + "), exiting...");
    // Emptied only now that this is the one agent. (A log that is no
    // regular file can't be emptied and stays as it is.)
    int emptied = ::ftruncate(2, 0);
    (void)emptied;
    if (lock.fd < 0) {
        base::write_log("Can't lock " + lock_path(dirs) + ": " + base::errno_text(lock.error) +
                        ", going on without it...\n");
    }
}

}  // namespace agent

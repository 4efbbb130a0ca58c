#include "agent/startup.h"

#include "base/error.h"
#include "base/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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
    std::string line = message + "\n";
    base::write_all(2, line.data(), line.size());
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

void daemonize(const base::dirs& dirs) {
    const std::string log = dirs.agent_log();
    // Created under the mask the agent inherited; a failure shows at step 4.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);

    std::fflush(nullptr);
    if (int err = reopen(0, "/dev/null", O_RDONLY)) die("Can't read /dev/null: " + base::errno_text(err));
    if (int err = reopen(1, "/dev/null", O_WRONLY | O_APPEND)) die("Can't write to /dev/null: " + base::errno_text(err));
    if (int err = reopen(2, log, O_WRONLY | O_CREAT | O_TRUNC))
        die("Can't write to " + log + ": " + base::errno_text(err));

    pid_t pid = ::fork();
    if (pid < 0) die("Can't fork: " + base::errno_text(errno));
    if (pid > 0) std::_Exit(0);
    if (::setsid() < 0) die("Can't start a new session: " + base::errno_text(errno));
    ::umask(0);
}

}  // namespace agent

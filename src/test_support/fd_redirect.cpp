/*
 * Swaps a descriptor for a file with dup2 and keeps a duplicate of the old one to put back at
 * destruction.
 */
#include "test_support/fd_redirect.h"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace testing_support {

fd_redirect::fd_redirect(int target, const std::string& path, bool keep) : fd(target) {
    // The duplicate gets number 10 or higher and is closed on exec.
    saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    int nfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keep ? 0 : O_TRUNC), 0644);
    if (saved < 0 || nfd < 0) throw std::runtime_error("can't redirect to " + path);
    if (keep) ::lseek(nfd, 0, SEEK_END);
    ::dup2(nfd, fd);
    ::close(nfd);
}

fd_redirect::~fd_redirect() {
    ::dup2(saved, fd);
    ::close(saved);
}

}  // namespace testing_support

/*
 * Gives the size of an open file and reads ranges of it, leaving the descriptor's own position
 * unmoved.
 */
#include "base/file_reader.h"

#include "base/files.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

int64_t file_size_now(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool read_at(int fd, uint64_t offset, char* buf, size_t size) {
    while (size > 0) {
        ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The file ended early; buf may already hold part of the range.
        if (n == 0) return false;
        buf += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace base

#include "base/files.h"

#include "base/error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

bool read_file(const std::string& path, std::string& out, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    err = 0;
    return true;
}

int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

void atomic_replace(const std::string& path, const std::string& data, mode_t mode) {
    atomic_replace_via(path + ".tmp." + std::to_string(::getpid()), path, data, mode);
}

void atomic_replace_via(const std::string& tmp, const std::string& path, const std::string& data, mode_t mode) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw error("Can't create " + tmp + ": " + errno_text(errno));
    // The file may have existed with a wider mode; the mode asked for wins.
    int err = ::fchmod(fd, mode) < 0 ? errno : 0;
    if (!err) err = write_all(fd, data.data(), data.size());
    if (!err && ::fsync(fd) < 0) err = errno;
    if (::close(fd) < 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) < 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        throw error("Can't write " + path + ": " + errno_text(err));
    }
}

static int write_with_flags(const std::string& path, const std::string& data, mode_t mode, int flags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
    if (fd < 0) return errno;
    int err = write_all(fd, data.data(), data.size());
    if (::close(fd) < 0 && !err) err = errno;
    return err;
}

int write_file(const std::string& path, const std::string& data, mode_t mode) {
    return write_with_flags(path, data, mode, O_TRUNC);
}

int append_file(const std::string& path, const std::string& data, mode_t mode) {
    return write_with_flags(path, data, mode, O_APPEND);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace base

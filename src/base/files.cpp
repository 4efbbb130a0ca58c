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
    // Room for the whole file at once: a large file is then neither copied
    // while it grows nor spread over several fresh allocations.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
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

replace_status replace_through(const std::string& tmp, const std::string& path, const std::string& data, mode_t mode,
                               uid_t uid, gid_t gid) {
    replace_status st;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        st.open_error = errno;
        return st;
    }
    int err = 0;
    // Owner first: changing it clears set-id bits, which the mode then restores.
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::fchown(fd, uid, gid) < 0) err = errno;
    // A left-over file keeps its old mode through O_CREAT; the mode asked for wins.
    if (!err && ::fchmod(fd, mode) < 0) err = errno;
    if (!err) err = write_all(fd, data.data(), data.size());
    if (!err && ::fsync(fd) < 0) err = errno;
    if (::close(fd) < 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) < 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        st.error = err;
    }
    return st;
}

void atomic_replace_via(const std::string& tmp, const std::string& path, const std::string& data, mode_t mode) {
    replace_status st = replace_through(tmp, path, data, mode);
    if (st.open_error) throw error("Can't create " + tmp + ": " + errno_text(st.open_error));
    if (st.error) throw error("Can't write " + path + ": " + errno_text(st.error));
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

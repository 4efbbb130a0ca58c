#include "base/files.h"

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

int file_type_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

// The directory part of path, for the directory fsync after a rename.
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr char temp_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t random_length = 6;

// Six random characters of temp_alphabet. The kernel's generator is asked
// without blocking (the agent starts early at boot); before it is ready the
// clock and the process id stand in, as glibc's own temporary names do.
std::string random_part() {
    unsigned char bytes[random_length];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        static uint64_t counter = 0;
        uint64_t v = (static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                      (static_cast<uint64_t>(::getpid()) << 40)) + 0x9e3779b97f4a7c15ULL * ++counter;
        for (unsigned char& b : bytes) {
            v ^= v >> 29;
            v *= 0xbf58476d1ce4e5b9ULL;
            b = static_cast<unsigned char>(v >> 56);
        }
    }
    std::string out(random_length, 'X');
    for (size_t i = 0; i < random_length; ++i) out[i] = temp_alphabet[bytes[i] % (sizeof temp_alphabet - 1)];
    return out;
}

constexpr int temp_flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Creates the temporary file named by tmp (see replace_through). Returns the
// descriptor and the name made, or -1 with err.
int open_temporary(const std::string& tmp, std::string& made, int& err) {
    const size_t x = tmp.rfind("XXXXXX");
    const size_t slash = tmp.rfind('/');
    if (x != std::string::npos && (slash == std::string::npos || x > slash)) {
        return create_temporary(AT_FDCWD, std::string_view(tmp).substr(0, x),
                                std::string_view(tmp).substr(x + random_length), made, err);
    }
    // A fixed name: what an earlier run left there goes first; unlink removes
    // a link itself and fails on a directory.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        err = errno;
        return -1;
    }
    int fd = ::open(tmp.c_str(), temp_flags, 0600);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    made = tmp;
    return fd;
}

int write_with_flags(const std::string& path, const std::string& data, mode_t mode, int flags, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, mode);
    if (fd < 0) return errno;
    struct stat st;
    int err = ::fstat(fd, &st) < 0 ? errno : S_ISREG(st.st_mode) ? 0 : file_type_error(st.st_mode);
    if (!err) err = write_all(fd, data.data(), data.size());
    if (!err && sync && ::fsync(fd) < 0) err = errno;
    if (::close(fd) < 0 && !err) err = errno;
    // A file this call created has its name in the directory only.
    if (!err && sync) sync_directory_of(path);
    return err;
}

// Lists the directory open at fd, closing fd.
std::optional<std::vector<std::string>> list_and_close(int fd, int* err) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        if (err) *err = errno;
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    int read_error = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            read_error = errno;
            break;
        }
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    if (err) *err = read_error;
    if (read_error) return std::nullopt;
    return names;
}

}  // namespace

int read_all(int fd, std::string& out, size_t limit) {
    out.clear();
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // The bytes the file holds now, in memory of exactly that size: what
        // is appended meanwhile is read next time, and a string that grew
        // past its room would double it.
        if (static_cast<unsigned long long>(st.st_size) > limit) return EFBIG;
        std::string().swap(out);
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                out.clear();
                return errno;
            }
            if (n == 0) break;  // shortened meanwhile
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        return 0;
    }
    // No size to go by (a file of the kernel's, a pipe): read to the end,
    // held to the cap.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (static_cast<size_t>(n) > limit - out.size()) return EFBIG;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::vector<std::string>> list_directory(const std::string& path, int* err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return std::nullopt;
    }
    return list_and_close(fd, err);
}

std::optional<std::vector<std::string>> list_directory(int dir_fd, int* err) {
    // The listing goes through a descriptor of its own: closedir closes it.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return std::nullopt;
    }
    return list_and_close(fd, err);
}

bool read_file(const std::string& path, std::string& out, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    err = read_all(fd, out, no_cap);
    ::close(fd);
    return err == 0;
}

int open_regular(const std::string& path, int& err, links link_rule, uint64_t* size) {
    struct stat st;
    const bool follow = link_rule == links::follow;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        err = errno;
        return -1;
    }
    if (!follow && S_ISLNK(st.st_mode)) {
        err = ELOOP;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        err = file_type_error(st.st_mode);
        return -1;
    }
    // What was looked at may have been swapped since: check what was opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        err = errno;
        return -1;
    }
    err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : file_type_error(st.st_mode);
    if (err) {
        ::close(fd);
        return -1;
    }
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

bool read_regular_file(const std::string& path, std::string& out, int& err, size_t cap, links link_rule) {
    int fd = open_regular(path, err, link_rule);
    if (fd < 0) return false;
    err = read_all(fd, out, cap);
    ::close(fd);
    if (err == EFBIG && cap != no_cap) {
        out.clear();
        write_log(path + " is larger than " + std::to_string(cap) + " bytes, not read...\n");
    }
    return err == 0;
}

int create_temporary(int dir_fd, std::string_view prefix, std::string_view suffix, std::string& name, int& err) {
    // Another name is drawn while the one drawn is taken; a bounded number
    // of draws keeps a directory that refuses every name from looping.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate;
        candidate.reserve(prefix.size() + random_length + suffix.size());
        candidate.append(prefix).append(random_part()).append(suffix);
        int fd = ::openat(dir_fd, candidate.c_str(), temp_flags, 0600);
        if (fd >= 0) {
            name = std::move(candidate);
            err = 0;
            return fd;
        }
        err = errno;
        if (err != EEXIST) return -1;
    }
    return -1;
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

int sync_directory_of(const std::string& path) {
    int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) < 0 ? errno : 0;
    ::close(fd);
    return err;
}

void atomic_replace(const std::string& path, const std::string& data, mode_t mode) {
    atomic_replace_via(temporary_for(path), path, data, mode);
}

replace_status replace_through(const std::string& tmp, const std::string& path, const file_writer& write, mode_t mode,
                               uid_t uid, gid_t gid) {
    replace_status st;
    std::string made;
    int fd = open_temporary(tmp, made, st.open_error);
    if (fd < 0) return st;
    int err = 0;
    // Owner first: changing it clears set-id bits, which the mode then restores.
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::fchown(fd, uid, gid) < 0) err = errno;
    if (!err && ::fchmod(fd, mode) < 0) err = errno;
    if (!err) err = write(fd);
    if (!err && ::fsync(fd) < 0) err = errno;
    if (::close(fd) < 0 && !err) err = errno;
    if (!err && ::rename(made.c_str(), path.c_str()) < 0) err = errno;
    if (err) {
        ::unlink(made.c_str());
        st.error = err;
        return st;
    }
    // The new name itself must survive a power cut; the content already
    // does. A failure here can't be undone, and the file is in place.
    sync_directory_of(path);
    return st;
}

replace_status replace_through(const std::string& tmp, const std::string& path, const std::string& data, mode_t mode,
                               uid_t uid, gid_t gid) {
    return replace_through(
        tmp, path, [&data](int fd) { return write_all(fd, data.data(), data.size()); }, mode, uid, gid);
}

void atomic_replace_via(const std::string& tmp, const std::string& path, const std::string& data, mode_t mode) {
    replace_status st = replace_through(tmp, path, data, mode);
    if (st.open_error) throw error("Can't create " + tmp + ": " + errno_text(st.open_error));
    if (st.error) throw error("Can't write " + path + ": " + errno_text(st.error));
}

int write_file(const std::string& path, const std::string& data, mode_t mode) {
    return write_with_flags(path, data, mode, O_TRUNC, false);
}

int append_file(const std::string& path, const std::string& data, mode_t mode, bool sync) {
    return write_with_flags(path, data, mode, O_APPEND, sync);
}

bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    bool digits = true, chars = true;
    for (char c : middle) {
        digits = digits && is_digit(c);
        chars = chars && is_letter_or_digit(c);
    }
    return digits || (chars && middle.size() == random_length);
}

size_t remove_leftovers(int dir_fd, const std::function<bool(std::string_view name)>& leftover) {
    const auto names = list_directory(dir_fd);
    if (!names) return 0;
    size_t removed = 0;
    for (const std::string& name : *names) {
        if (!leftover(name)) continue;
        struct stat st;
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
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

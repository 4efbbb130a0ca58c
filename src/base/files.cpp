#include "base/files.h"

#include "base/error.h"
#include "base/log.h"
#include "base/memory.h"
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

// Creates the temporary file named by tmp (see replace_options). Returns the
// descriptor and the name made, or -1 with err.
int open_temporary(const std::string& tmp, std::string& made, int& err) {
    const size_t x = tmp.rfind("XXXXXX");
    const size_t slash = tmp.rfind('/');
    if (x != std::string::npos && (slash == std::string::npos || x > slash)) {
        return create_temporary(AT_FDCWD, std::string_view(tmp).substr(0, x),
                                std::string_view(tmp).substr(x + random_length), made, &err);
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
    piece_buffer buf;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (static_cast<size_t>(n) > limit - out.size()) return EFBIG;
        out.append(buf.data(), static_cast<size_t>(n));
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

std::optional<std::string> read_file(const std::string& path, int* err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return std::nullopt;
    }
    std::string out;
    const int e = read_all(fd, out, no_cap);
    ::close(fd);
    if (err) *err = e;
    if (e) return std::nullopt;
    return out;
}

int open_regular(const std::string& path, int* err_out, links link_rule, uint64_t* size) {
    int unused = 0;
    int& err = err_out ? *err_out : unused;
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

std::optional<std::string> read_regular_file(const std::string& path, size_t cap, int* err, links link_rule) {
    int e = 0;
    int fd = open_regular(path, &e, link_rule);
    if (fd >= 0) {
        std::string out;
        e = read_all(fd, out, cap);
        ::close(fd);
        if (!e) {
            if (err) *err = 0;
            return out;
        }
        if (e == EFBIG && cap != no_cap)
            write_log(path + " is larger than " + std::to_string(cap) + " bytes, not read...\n");
    }
    if (err) *err = e;
    return std::nullopt;
}

int create_temporary(int dir_fd, std::string_view prefix, std::string_view suffix, std::string& name, int* err_out) {
    int unused = 0;
    int& err = err_out ? *err_out : unused;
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

int copy_rest(int in, int out) {
    piece_buffer buf;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (int err = write_all(out, buf.data(), static_cast<size_t>(n))) return err;
    }
}

int sync_directory_of(const std::string& path) {
    int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) < 0 ? errno : 0;
    ::close(fd);
    return err;
}

// The temporary name replace_file starts from.
static std::string temporary_of(const std::string& path, const replace_options& options) {
    return options.temporary.empty() ? temporary_for(path) : options.temporary;
}

int replace_file(const std::string& path, const file_writer& fill, const replace_options& options,
                 replace_step* failed) {
    const std::string tmp = temporary_of(path, options);
    if (failed) *failed = replace_step::none;
    std::string made;
    int err = 0;
    int fd = open_temporary(tmp, made, err);
    if (fd < 0) {
        if (failed) *failed = replace_step::create;
        return err;
    }
    // Owner first: changing it clears set-id bits, which the mode then restores.
    if ((options.uid != static_cast<uid_t>(-1) || options.gid != static_cast<gid_t>(-1)) &&
        ::fchown(fd, options.uid, options.gid) < 0)
        err = errno;
    if (!err && ::fchmod(fd, options.mode) < 0) err = errno;
    if (!err) err = fill(fd);
    if (!err && ::fsync(fd) < 0) err = errno;
    if (::close(fd) < 0 && !err) err = errno;
    if (!err && ::rename(made.c_str(), path.c_str()) < 0) err = errno;
    if (err) {
        ::unlink(made.c_str());
        if (failed) *failed = replace_step::fill;
        return err;
    }
    // The new name itself must survive a power cut; the content already
    // does. A failure here can't be undone, and the file is in place.
    sync_directory_of(path);
    return 0;
}

int replace_file(const std::string& path, const std::string& data, const replace_options& options,
                 replace_step* failed) {
    return replace_file(
        path, [&data](int fd) { return write_all(fd, data.data(), data.size()); }, options, failed);
}

void replace_file_or_throw(const std::string& path, const std::string& data, const replace_options& options) {
    replace_step failed;
    const int err = replace_file(path, data, options, &failed);
    if (!err) return;
    if (failed == replace_step::create)
        throw error("Can't create " + temporary_of(path, options) + ": " + errno_text(err));
    throw error("Can't write " + path + ": " + errno_text(err));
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

#include "integrators/isales_snapshot.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "integrators/readers.h"

namespace integrators {

namespace {

// Creates the missing parents of path (mode 0755) and path itself (0700).
void make_folder(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    ::mkdir(path.c_str(), 0700);
}

bool private_folder(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(); }

// The folder opened as a directory, or -1 when it isn't there or isn't
// safe to write into (then the log line says so).
int open_folder(const std::string& folder) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode) || !private_folder(st)) {
        base::write_log("Instant sales snapshot skipped: " + folder + " is not a private directory\n");
        return -1;
    }
    // What was checked may have been swapped since: check what was opened.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            base::write_log("Instant sales snapshot skipped: " + folder + " is not a private directory\n");
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !private_folder(st)) {
        base::write_log("Instant sales snapshot skipped: " + folder + " is not a private directory\n");
        ::close(fd);
        return -1;
    }
    return fd;
}

bool copied_name(std::string_view name) {
    return (name.starts_with("fdoc") || name.starts_with("cashier")) && name.ends_with("000");
}

// Whether name is the temporary file of a copy: ".{copied name}.tmp.XXXXXX".
bool is_copy_leftover(std::string_view name) {
    size_t tmp = name.rfind(".tmp.");
    if (!name.starts_with(".") || tmp == std::string_view::npos || !copied_name(name.substr(1, tmp - 1)))
        return false;
    return base::is_temporary_name(name, name.substr(0, tmp + 5), "");
}

// Copies source to name inside the folder through a new temporary name.
void copy_in(int folder_fd, const std::string& source, const std::string& name) {
    // Only regular files are copied; a FIFO named like a document file can't
    // hold the cycle.
    int in = base::open_regular(source);
    if (in < 0) return;
    std::string tmp;
    int out = base::create_temporary(folder_fd, "." + name + ".tmp.", "", tmp);
    if (out < 0) {
        ::close(in);
        return;
    }
    bool ok = ::fchmod(out, 0644) == 0 && base::copy_rest(in, out) == 0 && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok || ::renameat(folder_fd, tmp.c_str(), folder_fd, name.c_str()) != 0) ::unlinkat(folder_fd, tmp.c_str(), 0);
}

}  // namespace

void snapshot_isales(const base::host& host, const std::string& data) {
    const std::string& folder = host.isales_dir;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) make_folder(folder);
    int folder_fd = open_folder(folder);
    if (folder_fd < 0) return;
    base::remove_leftovers(folder_fd, is_copy_leftover);
    if (auto names = base::list_directory(data)) {
        for (const char* prefix : {"fdoc", "cashier"})
            for (const std::string& name : *names)
                if (name.starts_with(prefix) && copied_name(name)) copy_in(folder_fd, data + "/" + name, name);
    }
    ::close(folder_fd);
}

}  // namespace integrators

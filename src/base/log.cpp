#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"

namespace base {

void write_log(std::string_view text) { write_all(2, text.data(), text.size()); }

bool rotate_log_if_large(const dirs& dirs) {
    const std::string log = dirs.agent_log();
    const std::string older = log + ".1";
    struct stat st;
    if (::stat(log.c_str(), &st) < 0 || st.st_size <= log_rotate_size) return false;
    if (::rename(log.c_str(), older.c_str()) < 0) {
        write_log("Can't write to " + older + ": " + errno_text(errno) + "\n");
        return false;
    }
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        // Descriptor 2 still writes to the renamed file: give it its name
        // back, so the next cycle tries again.
        ::rename(older.c_str(), log.c_str());
        write_log("Can't write to " + log + ": " + errno_text(err) + "\n");
        return false;
    }
    std::fflush(nullptr);
    if (fd != 2) {
        ::dup2(fd, 2);  // the duplicate on 2 is inherited by commands
        ::close(fd);
    } else {
        ::fcntl(2, F_SETFD, 0);
    }
    write_log("Agent log rotated, earlier lines are in log_tray.txt.1...\n");
    return true;
}

}  // namespace base

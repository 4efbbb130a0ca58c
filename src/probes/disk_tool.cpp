#include "probes/disk_tool.h"

#include "base/codec.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace probes {

namespace {

constexpr std::string_view download_path = "/downloads/Quorvel_Client/hdparm/hdparm";


// Reads the file at path through one descriptor and, when its digest is the
// expected one, gives that same file rwxr-xr-x and flushes it, so what runs is
// exactly what was checked. Returns true when it was made executable.
bool verify_and_seal(const std::string& path, const std::string& expected) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string bytes;
    ok = ok && base::read_all(fd, bytes, base::no_cap) == 0 && base::sha256_hex(bytes) == expected;
    ok = ok && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> expected_digest(std::string_view content) {
    if (content.size() < 64) return std::nullopt;
    std::string digest;
    for (char c : content.substr(0, 64)) {
        if (!base::is_hex_digit(c)) return std::nullopt;
        digest += base::to_lower(c);
    }
    std::string_view rest = content.substr(64);
    if (!rest.empty() && rest[0] != '\n' && rest[0] != ' ' && rest[0] != '\t' && rest.substr(0, 2) != "\r\n")
        return std::nullopt;
    return digest;
}

void fetch_disk_tool(const base::host& host, const base::dirs& dirs, const status_settings& settings,
                     const base::server_address& server, const download_function& download) {
    const std::string target = dirs.start + "/hdparm";
    for (const auto& path : host.hdparm_paths)
        if (base::path_exists(path)) return;
    if (base::path_exists(target)) return;

    // The download never lands on the path the disk probe runs: only a
    // verified file is renamed there. Its temporary name is new and
    // unpredictable, so no link can be waiting there.
    std::string temp;
    int err = 0;
    int fd = base::create_temporary(AT_FDCWD, dirs.start + "/" + std::string(download_temporary_prefix), "", temp, &err);
    if (fd < 0) {
        base::write_log("Can't fetch the disk tool: can't create a file in " + dirs.start + ": " +
                        base::errno_text(err) + "\n");
        return;
    }
    ::close(fd);
    try {
        download({.server = server.server,
                  .port = server.port,
                  .proxy_host = settings.proxy_host,
                  .proxy_port = settings.proxy_port,
                  .proxy_user = settings.proxy_user,
                  .proxy_pass = settings.proxy_passwd,
                  .dl_path = std::string(download_path),
                  .save_to = temp});
    } catch (const std::exception& e) {
        ::unlink(temp.c_str());
        base::write_log("Can't fetch the disk tool: " + std::string(e.what()) + "\n");
        return;
    }
    if (!base::path_exists(temp)) return;

    std::optional<std::string> expected;
    if (const auto text = base::read_file(dirs.root + "/etc/hdparm.sha256")) expected = expected_digest(*text);
    if (!expected || !verify_and_seal(temp, *expected) || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    base::sync_directory_of(target);
}

}  // namespace probes

#include "agent/leftovers.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "base/files.h"
#include "exchange/spool.h"
#include "probes/disk_tool.h"

namespace agent {

namespace {

using name_test = bool (*)(std::string_view name, std::string_view target);

size_t remove_in(const std::string& folder, std::string_view target, name_test leftover) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t removed = base::remove_leftovers(fd, [&](std::string_view name) { return leftover(name, target); });
    ::close(fd);
    return removed;
}

// "{target}.tmp.XXXXXX": what base::temporary_for names.
bool replacement_of(std::string_view name, std::string_view target) {
    return name.starts_with(target) && base::is_temporary_name(name.substr(target.size()), ".tmp.", "");
}

bool spool_temporary(std::string_view name, std::string_view) {
    return base::is_temporary_name(name, exchange::spool_temporary_prefix, exchange::spool_temporary_suffix);
}

// The settings file's companion keeps the fixed name it has always had.
bool settings_companion(std::string_view name, std::string_view) { return name == "client_config.sh.new"; }

bool download_temporary(std::string_view name, std::string_view) {
    std::string_view prefix = probes::download_temporary_prefix;
    // Older agents downloaded to the prefix without its final dot.
    return name == prefix.substr(0, prefix.size() - 1) || base::is_temporary_name(name, prefix, "");
}

// Removes the temporaries of the file at path that is replaced in place.
size_t remove_replacements_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return remove_in(path.substr(0, slash), std::string_view(path).substr(slash + 1), replacement_of);
}

}  // namespace

size_t remove_leftover_temporaries(const base::dirs& dirs) {
    // The configuration is replaced beside the file a link points to.
    std::string config = dirs.config_file();
    if (char* real = ::realpath(config.c_str(), nullptr)) {
        config = real;
        std::free(real);
    }
    size_t removed = 0;
    removed += remove_in(dirs.root + "/bin", "", spool_temporary);
    removed += remove_in(dirs.root + "/bin", "", settings_companion);
    removed += remove_replacements_of(config);
    removed += remove_replacements_of(dirs.error_note());
    removed += remove_in(dirs.start, "", download_temporary);
    return removed;
}

}  // namespace agent

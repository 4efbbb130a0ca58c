#include "exchange/spool.h"

#include "base/error.h"
#include "base/files.h"

#include <random>
#include <unistd.h>

namespace exchange {

std::string spool_report(const base::dirs& dirs, const std::string& aux_str) {
    static std::mt19937 engine{std::random_device{}()};
    return spool_report(dirs, aux_str, [] { return std::uniform_int_distribution<int>(0, 99999)(engine); });
}

std::string spool_report(const base::dirs& dirs, const std::string& aux_str, const std::function<int()>& draw) {
    const std::string pid = std::to_string(::getpid());
    std::string id;
    // Process ids repeat across restarts; a spool file left by an earlier
    // process must not be overwritten. A bounded number of draws keeps an
    // unreadable directory from looping forever.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        id = pid + std::to_string(draw());
        if (!base::path_exists(dirs.bin(".post_" + id + ".txt"))) break;
    }
    const std::string path = dirs.bin(".post_" + id + ".txt");
    const int err = base::replace_file(
        path, aux_str,
        {.temporary = dirs.bin(std::string(spool_temporary_prefix) + "XXXXXX" + std::string(spool_temporary_suffix))});
    return err ? "" : path;
}

std::vector<std::string> spool_entries(const base::dirs& dirs) {
    const std::string dir = dirs.root + "/bin";
    int err = 0;
    auto listed = base::list_directory(dir, &err);
    if (!listed) throw base::error("Can't list " + dir + ": " + base::errno_text(err));
    std::vector<std::string> names;
    for (std::string& name : *listed)
        if (name.starts_with(".post_")) names.push_back(std::move(name));
    return names;
}

}  // namespace exchange

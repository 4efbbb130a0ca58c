#include "probes/machine_id.h"

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "probes/network.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace probes {

namespace {

std::optional<std::string> first_existing(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (base::path_exists(p)) return p;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> mount_devices(std::string_view output) {
    std::vector<std::string> devices;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] != '/') continue;
        const auto blank = std::find_if(line.begin(), line.end(), base::is_inline_space);
        devices.emplace_back(line.substr(0, static_cast<size_t>(blank - line.begin())));
    }
    return devices;
}

std::optional<std::string> hdparm_serial(std::string_view output) {
    static constexpr std::string_view label = "SerialNo=";
    size_t at = output.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(at + label.size());
    rest = rest.substr(0, rest.find('\n'));
    return std::string(base::trim(rest, base::is_inline_space));
}

std::vector<std::string> disk_devices(const base::host& host) {
    if (base::path_exists(host.init2_path)) {
        return {"/dev/discs/disc0/disc", "/dev/discs/disc1/disc", "/dev/discs/disc2/disc", "/dev/discs/disc3/disc",
                "/dev/discs/disc4/disc"};
    }
    auto tool = first_existing({host.mount_tool, host.mount_tool_fallback});
    if (!tool) return {};
    return mount_devices(base::run_tool(*tool, {*tool}, host.tool_limit).output);
}

std::optional<std::string> disk_serial(const base::host& host, const std::string& fallback_tool,
                                       const std::string& temp_file) {
    std::vector<std::string> candidates = host.hdparm_paths;
    candidates.push_back(fallback_tool);
    auto tool = first_existing(candidates);
    if (!tool) return std::nullopt;

    for (const auto& device : disk_devices(host)) {
        // The output may become the key of the protected configuration:
        // owner-only, in a file of its own made anew (whatever was left or
        // planted at the name goes first, a link itself and not what it
        // points to).
        ::unlink(temp_file.c_str());
        int out = ::open(temp_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) continue;
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Captured through a pipe, so that a tool printing without end fills
        // neither the disk nor memory; what it printed goes to temp_file.
        auto run = base::run_tool(*tool, {*tool, "-i", device}, host.tool_limit, null);
        base::write_all(out, run.output.data(), run.output.size());
        if (null >= 0) ::close(null);
        if (run.outcome != base::run_outcome::ran || run.timed_out || !WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0) {
            ::close(out);
            continue;
        }

        // What temp_file now holds, as written through its descriptor.
        const std::optional<std::string> serial = hdparm_serial(run.output);
        ::close(out);
        ::unlink(temp_file.c_str());
        return serial;
    }
    return std::nullopt;
}

std::optional<std::string> harddrive_id(const base::host& host, const base::dirs& dirs, id_variant variant) {
    if (variant == id_variant::status) return disk_serial(host, dirs.start + "/hdparm", dirs.start + "/hdd.txt");
    if (auto macs = mac_string(network_decode(host))) return macs;
    return disk_serial(host, dirs.root + "/bin/hdparm", dirs.root + "/bin/hdd.txt");
}

}  // namespace probes

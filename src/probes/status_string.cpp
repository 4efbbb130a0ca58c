#include "probes/status_string.h"

#include "base/codec.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "probes/disk_tool.h"
#include "probes/machine_id.h"
#include "probes/network.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <random>
#include <unistd.h>
#include <vector>

namespace probes {

namespace {

size_t digit_run(std::string_view text, size_t from) {
    size_t end = from;
    while (end < text.size() && base::is_digit(text[end])) ++end;
    return end - from;
}

void add(std::string& out, std::string_view item) {
    if (!out.empty()) out += '#';
    out += item;
}

// The whole content of a file others write, up to the cap; none when it
// can't be read, isn't a regular file or is larger (then with its line).
std::optional<std::string> read_whole(const std::string& path, base::links links, int* error = nullptr) {
    return base::read_regular_file(path, base::whole_content_cap, error, links);
}

// Whether the entry path (not what a link there points to) is a regular
// file; a symbolic link or anything else present there is skipped with a
// line. Nothing present: false, silently.
bool regular_entry(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    base::write_log(path + " is not a regular file, skipped...\n");
    return false;
}

// The TEMP item from the temperature file, or else TEMP_TABELON from the
// point-of-sale system's hand-over file.
void add_temperature(std::string& out, const status_settings& settings) {
    if (settings.temperature_file) {
        auto content = read_whole(*settings.temperature_file, base::links::follow);
        if (!content) return;
        if (auto t = parse_temperature(*content)) add(out, "TEMP=" + t->node + "|" + t->reading);
        return;
    }
    if (!settings.temperature_tabelon || !settings.temperature_tabelon_file) return;
    const std::string& file = *settings.temperature_tabelon_file;
    // The file is taken away: only the point of sale's own file, never what
    // a link placed there points to.
    if (!regular_entry(file)) return;
    const std::string done = file + ".done";
    if (std::rename(file.c_str(), done.c_str()) != 0) return;
    auto content = read_whole(done, base::links::refuse);
    if (!content) return;
    ::unlink(done.c_str());
    std::string data = encode_content(*content);
    if (!data.empty()) add(out, "TEMP_TABELON=" + data);
}

// The DISPENSE items: every "*.log" of the dispense folder, archived, then taken away
// under a new name and reported. Only regular files count: a link there is
// neither read nor appended to.
void add_dispense(std::string& out, const std::string& folder) {
    // The listing is taken whole first, so the renames below can't show up in it.
    const std::vector<std::string> names = base::list_directory(folder).value_or(std::vector<std::string>{});
    std::random_device random;
    std::uniform_int_distribution<long> draw(0, 9999999);
    const std::string archive = folder + "/dispense.sent";
    std::optional<bool> archive_usable;  // looked at once per pass, when first needed
    for (const auto& name : names) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
        const std::string path = folder + "/" + name;
        if (!regular_entry(path)) continue;
        int err = 0;
        auto bytes = read_whole(path, base::links::refuse, &err);
        if (bytes && !archive_usable) {
            struct stat st;
            archive_usable = ::lstat(archive.c_str(), &st) != 0 || regular_entry(archive);
        }
        // On disk before the log is taken away; append_file itself never
        // follows a link put there meanwhile.
        if (bytes && *archive_usable) base::append_file(archive, *bytes, 0644, true);
        const std::string sent = path + "_" + std::to_string(draw(random)) + ".send";
        if (std::rename(path.c_str(), sent.c_str()) != 0) continue;
        // Too large to read: it stays under its new name, said once.
        if (err == EFBIG) continue;
        auto content = read_whole(sent, base::links::refuse);
        if (!content) continue;
        ::unlink(sent.c_str());
        std::string data = encode_content(*content);
        if (!data.empty()) add(out, "DISPENSE=" + data);
    }
}

}  // namespace

std::string encode_content(std::string_view bytes) {
    std::string out = base::base64_encode_lines(bytes);
    for (char& c : out)
        if (c == '\n') c = '@';
    return out;
}

std::optional<temperature_reading> parse_temperature(std::string_view text) {
    static constexpr std::string_view head = "Node";
    if (text.substr(0, head.size()) != head) return std::nullopt;
    size_t pos = head.size();
    if (pos >= text.size() || !base::is_space(text[pos])) return std::nullopt;
    ++pos;
    size_t digits = digit_run(text, pos);
    if (digits == 0) return std::nullopt;
    std::string node(text.substr(pos, digits));
    pos += digits;
    size_t blanks = pos;
    while (pos < text.size() && base::is_space(text[pos])) ++pos;
    if (pos == blanks || text.substr(pos, 2) != "T=") return std::nullopt;
    std::string_view reading = text.substr(pos + 2);
    if (!reading.empty() && reading.back() == '\n') reading.remove_suffix(1);
    if (reading.find('\n') != std::string_view::npos) return std::nullopt;
    return temperature_reading{std::move(node), std::string(reading)};
}

std::optional<std::string> vpn_address(std::string_view text) {
    static constexpr std::string_view prefix = "10.8.";
    for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        size_t a = at + prefix.size();
        size_t a_len = digit_run(text, a);
        if (a_len == 0 || a + a_len >= text.size() || text[a + a_len] != '.') continue;
        size_t b = a + a_len + 1;
        size_t b_len = digit_run(text, b);
        if (b_len == 0) continue;
        return "10.8." + std::string(text.substr(a, a_len)) + "." + std::string(text.substr(b, b_len));
    }
    return std::nullopt;
}

std::optional<std::string> get_vpn_ip(const base::host& host) { return vpn_address(run_ifconfig(host)); }

std::string Common(const base::host& host, const base::dirs& dirs, const status_settings& settings,
                   const base::server_address& server, const download_function& download) {
    std::string out;
    add_temperature(out, settings);
    if (auto vpn = get_vpn_ip(host)) add(out, "VPN_IP=" + *vpn);
    fetch_disk_tool(host, dirs, settings, server, download);
    if (auto serial = harddrive_id(host, dirs, id_variant::status)) add(out, "HDD_ID=" + *serial);
    if (settings.dispense_folder) add_dispense(out, *settings.dispense_folder);
    return out;
}

}  // namespace probes

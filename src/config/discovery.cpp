/*
 * Turns the first front office's identity into an IPv4 address, writes that address with the sync
 * password to a settings file, and loads such a file into the process environment. Writing and
 * reading are separate calls that share only the file, so new settings reach the environment when
 * read_config_file runs after write_client_config_file. The parser between them touches neither
 * files nor environment. A failed resolution returns early and leaves the earlier file for the
 * next read.
 */
#include "config/discovery.h"

#include "base/error.h"
#include "base/files.h"
#include "config/identity.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace config {

namespace {

void trace(const base::dirs& dirs, const std::string& line) {
    // A trace that can't be opened loses the line; nothing else happens.
    base::append_file(dirs.network_trace(), line);
}

std::string dotted(in_addr address) {
    char buf[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &address, buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

std::string resolve(const std::string& name) {
    if (name.empty()) return {};
    in_addr numeric;
    // Tried first so that short forms are normalised here: "10.1" is filled out to 10.0.0.1.
    if (::inet_aton(name.c_str(), &numeric)) return dotted(numeric);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
    std::string address;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            // The address is copied into a string before freeaddrinfo releases the list it comes
            // from.
            address = dotted(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            break;
        }
    }
    ::freeaddrinfo(result);
    return address;
}

void write_client_config_file(const node& tree, const base::host& host, const base::dirs& dirs) {
    // Bound by position: the names here must follow the order of discovery_tree_keys.
    const auto& [custom_dns_key, rsync_passwd_key] = discovery_tree_keys;
    const std::string path = dirs.bin("client_config.sh");
    trace(dirs, "### WILL TRY TO WRITE CONFIG FILE (" + path + ")\n");
    const bool custom_dns = is_set(lookup(tree, custom_dns_key));
    if (custom_dns) trace(dirs, "### USING custom_dns FLAG...\n");

    std::string address;
    auto offices = front_offices(tree);
    if (!offices.empty()) {
        const identity id = identity_of(*offices[0]);
        const std::string company = id.company.set_text();
        const std::string server_host = id.host.set_text();
        if (!company.empty()) {
            // Company "acme" and service domain "example.test" give "acme.example.test"; the flag
            // swaps in the host, which may be empty and then resolves to nothing.
            std::string name = custom_dns ? server_host : company + "." + host.service_domain;
            trace(dirs, "### WILL TRY TO RESOLVE - " + name + "\n");
            address = resolve(name);
        }
    }
    if (address.empty()) {
        trace(dirs, "### NOTHING RESOLVED, CHECK DNS!!... !!!!! ERROR !!!!!\n");
        return;
    }

    trace(dirs, "### GOT: " + address + "\n");
    std::string content = "QUOR_RSYNC_SERVER=" + address + "\n" +
                          "QUOR_RSYNC_PORT=80\n"
                          "RSYNC_PASSWORD=" + text_of(lookup(tree, rsync_passwd_key)) + "\n" +
                          "QUORVEL_SERVER=" + address + "\n" +
                          "QUORVEL_SERVER_PORT=80\n";
    // The file holds the sync password: owner-only, whatever umask the agent has.
    base::replace_step failed;
    const int err = base::replace_file(path, content, {.temporary = path + ".new", .mode = 0600}, &failed);
    if (failed == base::replace_step::create) throw base::error("error - " + base::errno_text(err) + "\n");
}

std::vector<std::pair<std::string, std::string>> parse_client_settings(std::string_view content) {
    std::vector<std::pair<std::string, std::string>> settings;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        end = end == std::string_view::npos ? content.size() : end + 1;
        std::string_view line = content.substr(pos, end - pos);
        pos = end;

        // Each line holds at least one character here, since pos is below the content size and a
        // found line feed is counted in, so there is something to remove.
        line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        // Comes after the '#' test, so "set #x=1" yields the key "#x".
        if (line.starts_with("set ")) line.remove_prefix(4);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string value(line.substr(eq + 1));
        std::erase(value, '\r');
        settings.emplace_back(std::string(line.substr(0, eq)), std::move(value));
    }
    return settings;
}

base::server_address read_config_file(const std::string& path) {
    int err = 0;
    const std::optional<std::string> content = base::read_file(path, &err);
    if (!content) throw base::error("Can't open " + path + ": " + base::errno_text(err));
    // The final 1 lets setenv overwrite, so the last of several lines with one key wins.
    for (const auto& [key, value] : parse_client_settings(*content)) ::setenv(key.c_str(), value.c_str(), 1);
    // The environment is what every child inherits; the agent's own requests
    // take the same values from here on.
    auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // Copied at once, because a later setenv may invalidate getenv's pointer.
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    return {variable("QUORVEL_SERVER"), variable("QUORVEL_SERVER_PORT")};
}

}  // namespace config

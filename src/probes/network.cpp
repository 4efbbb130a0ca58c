/*
 * Reads interface names and MAC addresses from ifconfig's output, and separately tests whether a
 * probe host accepts a TCP connection. The output is decoded into an inventory keyed by interface
 * number; mac_sequence fixes the order and drops all-zero addresses, and mac_list and mac_string
 * join that one sequence with and without commas. The joined string serves as a machine
 * identifier, so a change to order, filter or spelling changes the identifier. The connection test
 * resolves each host to one IPv4 address and waits in short steps, so that a stop signal is
 * noticed.
 */
#include "probes/network.h"

#include "base/files.h"
#include "base/process.h"
#include "base/stop.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace probes {

namespace {

bool is_separator(char c) { return c == ':' || c == '-' || c == '|'; }

constexpr size_t address_length = 17;  // six groups of two, five separators

// The six-group stretch that starts furthest to the right, joined by "-".
std::optional<std::string> rightmost_address(std::string_view text) {
    // Keeps the unsigned subtraction below from wrapping around.
    if (text.size() < address_length) return std::nullopt;
    // The condition tests start before lowering it, so the body sees size - 17 down to 0: for 20
    // characters 3, 2, 1, 0.
    for (size_t start = text.size() - address_length + 1; start-- > 0;) {
        std::string_view s = text.substr(start, address_length);
        bool found = true;
        // Only offsets 2, 5, 8, 11 and 14 are tested. The groups are copied as they stand,
        // including their case, so "00:0C" becomes "00-0C". A tunnel's sixteen zero groups yield
        // the last six, which mac_sequence drops.
        for (size_t sep = 2; sep < address_length; sep += 3) found = found && is_separator(s[sep]);
        if (!found) continue;
        std::string mac;
        for (size_t group = 0; group < address_length; group += 3) {
            if (group) mac += '-';
            mac.append(s.substr(group, 2));
        }
        return mac;
    }
    return std::nullopt;
}

}  // namespace

network_inventory network_decode(std::string_view output) {
    network_inventory inventory;
    int counter = 0;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(pos, end - pos);
        pos = end + 1;
        // Indented lines continue the interface above, so an address is found only on an
        // interface's first line.
        if (line.empty() || base::is_inline_space(line[0])) continue;
        // Counted before the address is looked for, so an interface without one still uses up a
        // number: eth0, lo, eth1 give keys 1 and 3.
        ++counter;
        auto blank = std::find_if(line.begin(), line.end(), base::is_inline_space);
        if (blank == line.end()) continue;
        size_t name_length = static_cast<size_t>(blank - line.begin());
        // A whitespace character was found, so name_length + 1 is at most the line's length and
        // substr can't throw.
        auto mac = rightmost_address(line.substr(name_length + 1));
        if (mac) inventory[counter] = {*mac, std::string(line.substr(0, name_length))};
    }
    return inventory;
}

// Runs only the first path that exists; the others aren't tried even if that run prints nothing.
// Without ifconfig the text is empty, and so is the inventory.
std::string run_ifconfig(const base::host& host) {
    for (const auto& path : host.ifconfig_paths) {
        if (!base::path_exists(path)) continue;
        return base::run_tool(path, {path}, host.tool_limit).output;
    }
    return {};
}

network_inventory network_decode(const base::host& host) { return network_decode(run_ifconfig(host)); }

std::vector<std::string> mac_sequence(const network_inventory& inventory) {
    std::vector<std::pair<std::string, const std::string*>> keyed;
    // Keys are compared as text, not as numbers: interfaces 1, 2 and 10 come out as 1, 10, 2. The
    // pointers refer into inventory, which outlives keyed.
    for (const auto& [counter, entry] : inventory) keyed.emplace_back(std::to_string(counter), &entry.mac);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> sequence;
    for (const auto& [key, mac] : keyed)
        if (*mac != "00-00-00-00-00-00") sequence.push_back(*mac);
    return sequence;
}

std::string mac_list(const network_inventory& inventory) {
    std::string out;
    for (const auto& mac : mac_sequence(inventory)) {
        if (!out.empty()) out += ',';
        out += mac;
    }
    return out;
}

// No value, rather than empty text, when no address is left: harddrive_id then turns to the disk
// serial number.
std::optional<std::string> mac_string(const network_inventory& inventory) {
    auto sequence = mac_sequence(inventory);
    if (sequence.empty()) return std::nullopt;
    std::string out;
    for (const auto& mac : sequence) out += mac;
    return out;
}

namespace {

std::optional<sockaddr_in> resolve_ipv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
    std::optional<sockaddr_in> address;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            // Copied, because freeaddrinfo releases the list the pointer leads into.
            address = *reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            break;
        }
    }
    ::freeaddrinfo(result);
    return address;
}

// Whether a TCP connection to address and port is made within limit seconds
// (no limit when 0 or less).
bool connects(sockaddr_in address, int port, int limit) {
    using clock = std::chrono::steady_clock;
    // Non-blocking, so that connect returns at once and the waiting is done in poll, where the
    // limit and stop signals can be observed.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool made = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // After EINTR the connection attempt goes on in the background, so it is awaited just like
    // EINPROGRESS.
    if (!made && (errno == EINPROGRESS || errno == EINTR)) {
        const auto deadline = clock::now() + std::chrono::seconds(limit);
        for (;;) {
            if (base::stop_signal()) {
                ::close(fd);
                base::stop_now();
            }
            // Short slices: a stop signal that comes just before poll must not wait out the limit.
            int slice = 250;
            if (limit > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
                if (left <= 0) break;
                // With 100 ms left the slice is 100, not 250, so the wait doesn't overrun the
                // deadline.
                slice = static_cast<int>(std::min<long long>(left, slice));
            }
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, slice);
            // An interrupted poll goes round again, which brings it back to the stop signal check.
            if (r < 0 && errno != EINTR) break;
            if (r > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                // A failed attempt also makes the socket ready, so only SO_ERROR tells whether the
                // connection was made.
                made = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                break;
            }
        }
    }
    ::close(fd);
    return made;
}

}  // namespace

// Returns 1 at the first host that connects, and 0 when none does or the list is empty. The
// connect limit applies to each host anew, so the waits add up.
int net_detect(const base::host& host) {
    for (const auto& name : host.probe_hosts) {
        auto address = resolve_ipv4(name);
        if (address && connects(*address, host.probe_port, host.probe_connect_limit)) return 1;
    }
    return 0;
}

}  // namespace probes

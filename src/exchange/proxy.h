// Proxy addresses: the agent's proxy (tray_application/proxy_host and
// proxy_port) and a front office's proxy (its quorvel/proxy_host and
// proxy_port), each built from its settings in its own way; the check made
// when a client is given one, and how a request reads one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace exchange {

// The set test on a text: neither empty nor "0". Callers pass "" for a key
// that is absent.
bool text_is_set(std::string_view text);

// The agent's proxy, for the status report: "http://{host}" followed by
// ":{port}" when port is set; no proxy when host is not set.
std::optional<std::string> agent_proxy(std::string_view host, std::string_view port);

// A front office's proxy, for its instant sales and the disk-tool download:
// host unchanged when it begins with "http" in any letter case, else
// "http://{host}"; ":{port}" added when port is set; no proxy when host is
// not set.
std::optional<std::string> front_office_proxy(std::string_view host, std::string_view port);

// Throws base::error "Proxy must be specified as absolute URI; '{address}' is
// not" when the address does not begin with a scheme and ":", and "Bad http
// proxy specification '{address}'" when it begins with "http:" or "https:"
// not followed by "//" and a letter, digit or underscore.
void validate_proxy(const std::string& address);

// A validated proxy address as a request uses it.
struct proxy_target {
    bool usable = false;          // the scheme is http (any letter case) followed by "//"
    std::string address;          // "http://{host}[:{port}]" without user information
    std::optional<std::string> user;      // user information, percent-escapes decoded
    std::optional<std::string> password;
};
proxy_target parse_proxy(const std::string& address);

}  // namespace exchange

/*
 * Turns proxy host and port settings into an address, checks such an address, and splits it into a
 * bare address plus credentials. The functions share no state and none of the public steps calls
 * another, so the caller chains them. validate_proxy reports a bad address by throwing, whereas
 * parse_proxy returns a result whose usable flag is not raised.
 */
#include "exchange/proxy.h"

#include "base/error.h"
#include "base/text.h"

namespace exchange {

// A setting of "0" counts as unset, just like an empty one, for hosts as well as ports.
bool text_is_set(std::string_view text) { return !text.empty() && text != "0"; }

std::optional<std::string> agent_proxy(std::string_view host, std::string_view port) {
    if (!text_is_set(host)) return std::nullopt;
    std::string address = "http://" + std::string(host);
    if (text_is_set(port)) address += ":" + std::string(port);
    return address;
}

// Only text is lowered before comparing, so prefix must be passed in lower case.
static bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (base::to_lower(text[i]) != prefix[i]) return false;
    return true;
}

std::optional<std::string> front_office_proxy(std::string_view host, std::string_view port) {
    if (!text_is_set(host)) return std::nullopt;
    std::string address = starts_with_nocase(host, "http") ? std::string(host) : "http://" + std::string(host);
    if (text_is_set(port)) address += ":" + std::string(port);
    return address;
}

// Length of the scheme at the start of address (a letter, then letters,
// digits, "+", "-" or "."), 0 when there is none.
static size_t scheme_length(std::string_view address) {
    if (address.empty() || !base::is_letter(address[0])) return 0;
    size_t i = 1;
    while (i < address.size()) {
        const char c = address[i];
        if (!base::is_letter_or_digit(c) && c != '+' && c != '-' && c != '.') break;
        ++i;
    }
    return i;
}

void validate_proxy(const std::string& address) {
    size_t n = scheme_length(address);
    if (n == 0 || n >= address.size() || address[n] != ':')
        throw base::error("Proxy must be specified as absolute URI; '" + address + "' is not");
    std::string_view scheme(address.data(), n);
    if (scheme == "http" || scheme == "https") {
        std::string_view rest = std::string_view(address).substr(n + 1);
        bool good = rest.size() >= 3 && rest.substr(0, 2) == "//" && base::is_word_char(rest[2]);
        if (!good) throw base::error("Bad http proxy specification '" + address + "'");
    }
}

static int hex_value(char c) {
    if (base::is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hex, otherwise the percent sign is copied literally: "%40"
        // becomes "@", while "%4" stays "%4".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

proxy_target parse_proxy(const std::string& address) {
    proxy_target out;
    size_t n = scheme_length(address);
    if (n == 0 || n != 4 || !starts_with_nocase(address, "http") || address.compare(n, 3, "://") != 0) return out;
    std::string_view rest = std::string_view(address).substr(n + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" ends the credentials, so a raw "@" inside a password does not cut the host
    // short.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        if (!info.empty()) {
            size_t colon = info.find(':');
            out.user = percent_decode(info.substr(0, colon));
            if (colon != std::string_view::npos) out.password = percent_decode(info.substr(colon + 1));
        }
    }
    out.usable = !authority.empty();
    out.address = "http://" + std::string(authority);
    return out;
}

}  // namespace exchange

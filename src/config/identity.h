// A front office's identity at the agent's server: the five quorvel keys
// that the status report, the instant-sales upload and server discovery
// send or use, read in one place.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tree.h"

namespace config {

// The identity's keys under frontoffice/quorvel, in the order the server's
// forms carry them.
inline constexpr std::array<std::string_view, 5> identity_key_names = {"company", "store", "login", "passwd", "host"};

// One identity key as the tree holds it.
struct identity_key {
    std::string text;       // text_of: "" when absent, a map or a list
    bool present = false;   // the key exists, whatever it holds
    bool set = false;       // is_set: present and not "" nor "0" (a map or a list is set)
    bool not_text = false;  // present as a map or a list

    // The text when set, else "" (set_text).
    std::string set_text() const { return set ? text : std::string(); }
    // The text when set, else no value (set_value).
    std::optional<std::string> set_value() const { return set ? std::optional<std::string>(text) : std::nullopt; }
};

struct identity {
    identity_key company, store, login, passwd, host;

    // The keys in identity_key_names order.
    std::array<const identity_key*, 5> keys() const { return {&company, &store, &login, &passwd, &host}; }
    // All five keys set: the front office can report to the server.
    bool complete() const;
    // The names of the keys not set, in identity_key_names order.
    std::vector<std::string> missing() const;
};

// The identity of a front office. Throws shape_fault as lookup does (its
// quorvel entry, or the front office itself, is a text or a list).
identity identity_of(const node& front_office);

}  // namespace config

/*
 * Reads the five identity keys of a front office and reports which are unset; both checks go
 * through keys(), so they share one order.
 */
#include "config/identity.h"

namespace config {

namespace {

// n is null for an absent key, so its kind is asked only after the null test.
identity_key key_of(const node& front_office, std::string_view name) {
    const node* n = lookup(front_office, "quorvel/" + std::string(name));
    return {text_of(n), n != nullptr, is_set(n), n && !n->is_text()};
}

}  // namespace

bool identity::complete() const {
    for (const identity_key* k : keys())
        if (!k->set) return false;
    return true;
}

std::vector<std::string> identity::missing() const {
    std::vector<std::string> out;
    const auto all = keys();
    for (size_t i = 0; i < all.size(); ++i)
        if (!all[i]->set) out.emplace_back(identity_key_names[i]);
    return out;
}

identity identity_of(const node& front_office) {
    // Filled by position: the order must be that of the members of identity.
    return {key_of(front_office, "company"), key_of(front_office, "store"), key_of(front_office, "login"),
            key_of(front_office, "passwd"), key_of(front_office, "host")};
}

}  // namespace config

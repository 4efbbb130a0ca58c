// The configuration tree: nested texts, maps and lists as the XML reader makes
// them, and the access every subsystem uses to read keys by path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace config {

struct node;
using text = std::string;
using map = std::map<std::string, node, std::less<>>;  // order carries no meaning
using list = std::vector<node>;                        // document order

struct node {
    std::variant<text, map, list> value;

    node() : value(map{}) {}
    node(text t) : value(std::move(t)) {}
    node(const char* t) : value(text(t)) {}
    node(map m) : value(std::move(m)) {}
    node(list l) : value(std::move(l)) {}

    bool is_text() const { return std::holds_alternative<text>(value); }
    bool is_map() const { return std::holds_alternative<map>(value); }
    bool is_list() const { return std::holds_alternative<list>(value); }
    const text& as_text() const { return std::get<text>(value); }
    const map& as_map() const { return std::get<map>(value); }
    const list& as_list() const { return std::get<list>(value); }
    map& as_map() { return std::get<map>(value); }
    list& as_list() { return std::get<list>(value); }

    bool operator==(const node& other) const { return value == other.value; }
};

// Looking up a name below a text or a list: the configuration has another
// shape than the agent reads.
struct shape_fault : base::error {
    using base::error::error;
};

// Looks up a key path ("tray_application/refresh_rate_new", or for a front
// office "quorvel/store" from the front office's node). Returns nullptr when a
// name is missing or a node on the way is absent. Throws shape_fault when a
// name is looked up below a text or a list.
const node* lookup(const node* root, std::string_view path);
inline const node* lookup(const node& root, std::string_view path) { return lookup(&root, path); }

// present: the key exists. set: present and not the empty text nor "0"
// (maps and lists are set).
inline bool present(const node* n) { return n != nullptr; }
bool is_set(const node* n);

// The text of a key: "" when absent; a map or a list has no text of its own
// and reads as "" too.
std::string text_of(const node* n);

// Text of the key when it is set, else "": for the keys whose unset value
// ("" or "0") counts as absent.
std::string set_text(const node* n);

// The same with absence kept apart: the key's text when it is set (a set map
// or list gives ""), else no value.
std::optional<std::string> set_value(const node* n);

// The values of a key that holds one value or several: a list's entries, or
// the node itself as a list of one; absent gives none.
std::vector<const node*> one_or_many(const node* n);

// The front offices of a tree: the entries of frontoffices/frontoffice (a
// single map counts as a list of one). Empty when absent.
std::vector<const node*> front_offices(const node& tree);

// A readable rendering of a node, for messages and tests:
// "text" quoted, {a: ..., b: ...} and [x, y].
std::string describe(const node& n);

}  // namespace config

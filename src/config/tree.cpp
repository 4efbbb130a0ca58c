/*
 * Reads values out of a configuration tree and renders trees as text. Lookups hand back pointers
 * into the tree, null for an absent key, and the helpers accept that null, so calls can be chained
 * without checks between them. The pointers are borrowed: the tree must outlive them.
 */
#include "config/tree.h"

namespace config {

const node* lookup(const node* root, std::string_view path) {
    const node* cur = root;
    size_t pos = 0;
    // For "a/b" the first round takes a and moves pos to 2, the second takes b and stops. An
    // absent name makes cur null and ends the walk before the shape check, so only an existing
    // text or list throws. The <= lets "a/" look up an empty last name.
    while (cur && pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string_view name = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!cur->is_map())
            throw shape_fault("Not a map where '" + std::string(name) + "' is looked up in '" + std::string(path) +
                              "': the configuration has another shape than expected");
        const map& m = cur->as_map();
        auto it = m.find(name);
        cur = it == m.end() ? nullptr : &it->second;
        // Must come before pos is advanced: npos + 1 wraps to 0 and the path would start over.
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return cur;
}

bool is_set(const node* n) {
    if (!n) return false;
    if (!n->is_text()) return true;
    const text& t = n->as_text();
    // The comparison is with the text, not a number, so "00" and "0.0" are set.
    return !t.empty() && t != "0";
}

std::string text_of(const node* n) {
    if (!n || !n->is_text()) return {};
    return n->as_text();
}

std::string set_text(const node* n) { return is_set(n) ? text_of(n) : std::string(); }

std::optional<std::string> set_value(const node* n) {
    if (!is_set(n)) return std::nullopt;
    return text_of(n);
}

std::vector<const node*> one_or_many(const node* n) {
    std::vector<const node*> out;
    if (!n) return out;
    // An empty list gives no entries, while a text or a map, even an empty one, gives one.
    if (n->is_list()) {
        for (const node& e : n->as_list()) out.push_back(&e);
    } else {
        out.push_back(n);
    }
    return out;
}

std::vector<const node*> front_offices(const node& tree) {
    return one_or_many(lookup(tree, "frontoffices/frontoffice"));
}

static void quote(std::string& out, const std::string& t) {
    out += '"';
    for (char c : t) {
        switch (c) {
            case '"': out += "\\\""; break;
            // Escaping the backslash itself keeps a real line feed distinct from a backslash
            // followed by n.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
}

static void describe_into(std::string& out, const node& n) {
    if (n.is_text()) {
        quote(out, n.as_text());
    } else if (n.is_map()) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : n.as_map()) {
            if (!first) out += ", ";
            first = false;
            out += k;
            out += ": ";
            describe_into(out, v);
        }
        out += '}';
    } else {
        out += '[';
        bool first = true;
        for (const node& v : n.as_list()) {
            if (!first) out += ", ";
            first = false;
            describe_into(out, v);
        }
        out += ']';
    }
}

std::string describe(const node& n) {
    std::string out;
    describe_into(out, n);
    return out;
}

}  // namespace config

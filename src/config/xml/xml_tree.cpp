/*
 * Builds the tree bottom up on an explicit stack: attributes, text and closed children fill the
 * innermost frame's map, and close turns that frame into a node for its parent or the result. Text
 * waits as a pending run until the next open or close, which settles whether it is the element's
 * whole value or one entry among others. Lists are folded into maps only at close, when no further
 * entry can arrive.
 */
#include "config/xml/xml_tree.h"

#include <algorithm>

#include "base/text.h"

namespace config {

namespace {

bool blank(std::string_view t) {
    return std::all_of(t.begin(), t.end(), base::is_space);
}

// Replaces list l by a map keyed by each entry's first key attribute, when
// every entry is a map holding one of them with a text value; else leaves it.
void fold(node& l, const std::vector<std::string>& key_attributes) {
    // The first pass only checks, so a return from it leaves the list whole; entries are moved
    // only once each has its key.
    std::vector<const std::string*> keys;
    keys.reserve(l.as_list().size());
    for (const node& entry : l.as_list()) {
        if (!entry.is_map()) return;
        const map& m = entry.as_map();
        const std::string* key = nullptr;
        // The order of key_attributes is the priority: with name, key, id, an entry holding both
        // key and id is keyed by key and keeps id.
        for (const std::string& k : key_attributes) {
            auto it = m.find(k);
            if (it == m.end()) continue;
            if (!it->second.is_text()) return;
            key = &k;
            break;
        }
        if (!key) return;
        keys.push_back(key);
    }
    map folded;
    std::size_t i = 0;
    for (node& entry : l.as_list()) {
        map& m = entry.as_map();
        // Extracting takes the key attribute out of the entry, and its text becomes the map key.
        // Of two entries with the same key text the later one wins.
        auto handle = m.extract(*keys[i++]);
        folded.insert_or_assign(std::move(std::get<text>(handle.mapped().value)), std::move(entry));
    }
    l = node(std::move(folded));
}

}  // namespace

void xml_tree_builder::open(std::string_view name) {
    if (depth > 0) {
        node unused;
        finish_run(false, unused);
    }
    if (depth == frames.size()) frames.emplace_back();
    frame& f = frames[depth++];
    f.name = name;
    f.entries.clear();
    f.has_list = false;
}

void xml_tree_builder::attribute(std::string_view name, std::string_view value) {
    map& m = frames[depth - 1].entries;
    auto it = m.lower_bound(name);
    if (it != m.end() && it->first == name) it->second = node(std::string(value));
    else m.emplace_hint(it, std::string(name), node(std::string(value)));
}

void xml_tree_builder::stable_text(std::string_view piece) {
    if (piece.empty()) return;
    switch (run_state) {
        case run::none:
            run_piece = piece;
            run_state = run::piece;
            break;
        case run::piece:
            // A piece that starts exactly where the run ends only widens the view; a gap between
            // them forces a copy.
            if (run_piece.data() + run_piece.size() == piece.data()) {
                run_piece = std::string_view(run_piece.data(), run_piece.size() + piece.size());
                break;
            }
            run_copy.assign(run_piece);
            run_copy.append(piece);
            run_state = run::copied;
            break;
        case run::copied:
            run_copy.append(piece);
            break;
    }
}

void xml_tree_builder::text(std::string_view piece) {
    if (piece.empty()) return;
    if (run_state == run::piece) run_copy.assign(run_piece);
    else if (run_state == run::none) run_copy.clear();
    run_copy.append(piece);
    run_state = run::copied;
}

// Ends the pending run of the innermost element. Returns true when the run
// is the element's value (its last item, with nothing recorded before it).
bool xml_tree_builder::finish_run(bool at_end, node& value) {
    if (run_state == run::none) return false;
    std::string_view t = run_state == run::piece ? run_piece : std::string_view(run_copy);
    run_state = run::none;
    if (blank(t)) return false;
    frame& f = frames[depth - 1];
    // An element with nothing but the text x becomes the text x; with an attribute b as well it
    // becomes a map holding b, and x under content_key.
    if (at_end && f.entries.empty()) {
        value = node(std::string(t));
        return true;
    }
    add_pair(f, options.content_key, node(std::string(t)));
    return false;
}

void xml_tree_builder::add_pair(frame& f, std::string_view name, node value) {
    map& m = f.entries;
    auto it = m.lower_bound(name);
    if (it != m.end() && it->first == name) {
        if (it->second.is_list()) {
            it->second.as_list().push_back(std::move(value));
        } else {
            list pair;
            pair.reserve(2);
            pair.push_back(std::move(it->second));
            pair.push_back(std::move(value));
            it->second = node(std::move(pair));
        }
        f.has_list = true;
        return;
    }
    bool forced = name != options.content_key &&
                  std::find(options.forced_lists.begin(), options.forced_lists.end(), name) != options.forced_lists.end();
    // A value that is itself a list is wrapped, so that a later sibling lands beside it: [1, 2]
    // then [3] gives [[1, 2], [3]], not [1, 2, [3]].
    if (value.is_list() || forced) {
        list single;
        single.push_back(std::move(value));
        m.emplace_hint(it, std::string(name), node(std::move(single)));
        f.has_list = true;
        return;
    }
    m.emplace_hint(it, std::string(name), std::move(value));
}

node xml_tree_builder::value_of(frame& f) {
    map& m = f.entries;
    if (f.has_list) {
        for (auto& [name, value] : m)
            if (value.is_list()) fold(value, options.key_attributes);
    }
    // Folding comes first, so anon entries that became a map stay under their name.
    if (m.size() == 1 && m.begin()->first == "anon" && m.begin()->second.is_list())
        return std::move(m.begin()->second);
    return node(std::move(m));
}

void xml_tree_builder::close() {
    frame& f = frames[depth - 1];
    node value;
    // finish_run goes first because it may still add the last text to the map that value_of moves
    // out.
    if (!finish_run(true, value)) value = value_of(f);
    if (--depth == 0) result = std::move(value);
    else add_pair(frames[depth - 1], f.name, std::move(value));
}

}  // namespace config

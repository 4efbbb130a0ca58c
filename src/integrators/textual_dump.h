// The textual dump format: a small value tree written as indented text, the
// form in which the server reads the map entries of an instant-sales upload
// and in which the cycle writes each run list to the agent log.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/tree.h"

namespace integrators {

struct dump_value;
using dump_list = std::vector<dump_value>;
using dump_map = std::vector<std::pair<std::string, dump_value>>;  // written in this order

// A value of the tree: absent (std::monostate), a whole number, a text, a
// list or a map.
struct dump_value {
    std::variant<std::monostate, long long, std::string, dump_list, dump_map> value;

    dump_value() = default;
    dump_value(long long n) : value(n) {}
    dump_value(int n) : value(static_cast<long long>(n)) {}
    dump_value(std::string t) : value(std::move(t)) {}
    dump_value(const char* t) : value(std::string(t)) {}
    dump_value(dump_list l) : value(std::move(l)) {}
    dump_value(dump_map m) : value(std::move(m)) {}
};

// "$VAR1 = {root value};\n" with the root written at base indent 8, level 0.
// Texts and keys are always quoted (single quotes, or double quotes with
// \x{..} escapes when they hold a character above U+007F; UTF-8 is decoded,
// a byte that is not part of valid UTF-8 counts as the character of its
// value). Whole numbers of at most 10 characters are written bare, longer
// ones quoted. Never fails.
std::string textual_dump(const dump_value& root);

// A configuration node as a value tree: texts stay texts, maps and lists keep
// their entries (maps in the tree's own order).
dump_value to_dump_value(const config::node& n);

// The run list as a list of whole numbers.
dump_value to_dump_value(const std::vector<int>& indexes);

}  // namespace integrators

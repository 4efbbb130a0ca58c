/*
 * Turns a value tree into indented text by recursive descent, appending to one string that is
 * passed down. write_value picks the form by the kind of value, and write_list and write_map call
 * it back for their entries one level deeper. Lines are indented by base + 2 * level blanks: level
 * counts the nesting, while base grows by the width of the key before a map's value. Keys and
 * texts go through quote, which chooses quotes and escapes. The to_dump_value overloads build such
 * trees from configuration nodes and run lists.
 */
#include "integrators/textual_dump.h"

#include <cstdio>

namespace integrators {

namespace {

// Decodes one character of UTF-8 at s[i], advancing i. A byte that does not
// start a valid sequence stands for itself.
unsigned long next_code_point(const std::string& s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE2 >> 4 is 0xE, so 3 bytes. Continuation bytes and 0xF8
    // upwards give 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len <= 1 || i + len > s.size()) {
        ++i;
        return c;
    }
    unsigned long cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        // A broken sequence consumes only its lead byte, so the bytes after it are decoded afresh.
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return c;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms are refused by this table: C0 80 decodes to 0, below the 0x80 where two bytes
    // begin.
    static const unsigned long min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return c;
    }
    i += len;
    return cp;
}

std::string quote(const std::string& t) {
    bool high = false;
    for (char c : t)
        if (static_cast<unsigned char>(c) > 0x7F) high = true;
    std::string out;
    if (!high) {
        out += '\'';
        for (char c : t) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        out += '\'';
        return out;
    }
    out += '"';
    for (size_t i = 0; i < t.size();) {
        unsigned long cp = next_code_point(t, i);
        // A byte that failed to decode is at least 0x80, so it is escaped too: a lone E9 and the
        // pair C3 A9 both give \x{e9}.
        if (cp > 0x7F) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "\\x{%lx}", cp);
            out += buf;
            continue;
        }
        char c = static_cast<char>(cp);
        if (c == '"' || c == '\\' || c == '$' || c == '@') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void write_value(std::string& out, const dump_value& v, size_t base, size_t level);

void write_list(std::string& out, const dump_list& l, size_t base, size_t level) {
    if (l.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (size_t k = 0; k < l.size(); ++k) {
        out += '\n';
        out.append(base + 2 * (level + 1), ' ');
        write_value(out, l[k], base, level + 1);
        if (k + 1 < l.size()) out += ',';
    }
    out += '\n';
    out.append(base + 2 * level, ' ');
    out += ']';
}

void write_map(std::string& out, const dump_map& m, size_t base, size_t level) {
    if (m.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    for (size_t k = 0; k < m.size(); ++k) {
        std::string key = quote(m[k].first);
        out += '\n';
        out.append(base + 2 * (level + 1), ' ');
        out += key;
        out += " => ";
        // The 4 is the width of " => ". Under 'ab' in a root map, base becomes 8 + 4 + 4 = 16, so
        // a list there has its entries at 16 + 2 * 2 = 20 blanks.
        write_value(out, m[k].second, base + key.size() + 4, level + 1);
        if (k + 1 < m.size()) out += ',';
    }
    out += '\n';
    out.append(base + 2 * level, ' ');
    out += '}';
}

void write_value(std::string& out, const dump_value& v, size_t base, size_t level) {
    // The case numbers follow the order of the variant's alternatives; reordering those makes
    // std::get throw.
    switch (v.value.index()) {
        case 0:
            out += "undef";
            break;
        case 1: {
            // A minus sign counts towards the 10 characters.
            std::string digits = std::to_string(std::get<long long>(v.value));
            out += digits.size() <= 10 ? digits : quote(digits);
            break;
        }
        case 2:
            out += quote(std::get<std::string>(v.value));
            break;
        case 3:
            write_list(out, std::get<dump_list>(v.value), base, level);
            break;
        case 4:
            write_map(out, std::get<dump_map>(v.value), base, level);
            break;
    }
}

}  // namespace

std::string textual_dump(const dump_value& root) {
    std::string out = "$VAR1 = ";
    // Base 8 is the width of "$VAR1 = ", which puts the root's closing bracket under its opening
    // one.
    write_value(out, root, 8, 0);
    out += ";\n";
    return out;
}

dump_value to_dump_value(const config::node& n) {
    if (n.is_text()) return dump_value(n.as_text());
    if (n.is_list()) {
        dump_list l;
        for (const config::node& e : n.as_list()) l.push_back(to_dump_value(e));
        return dump_value(std::move(l));
    }
    dump_map m;
    for (const auto& [k, v] : n.as_map()) m.emplace_back(k, to_dump_value(v));
    return dump_value(std::move(m));
}

dump_value to_dump_value(const std::vector<int>& indexes) {
    dump_list l;
    for (int i : indexes) l.emplace_back(i);
    return dump_value(std::move(l));
}

}  // namespace integrators

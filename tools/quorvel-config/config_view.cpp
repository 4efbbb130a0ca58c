/*
 * Reads a configuration file without changing it and turns the resulting tree into lines a
 * terminal can show. read_view classifies the bytes, obtains the text to parse by the route that
 * fits the form, and parses it twice: with the form's option set, and again with the key
 * attributes cleared. The walk behind leaves builds its paths with segment and its visible texts
 * with quoted, which ends in terminal_safe, so control bytes come out as escapes. Below a secret
 * name just the length of a text is given.
 */
#include "config_view.h"

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "config/cipher.h"
#include "config/protected_load.h"
#include "config/xml/xml_reader.h"

#include <cstdio>

namespace config_tool {

namespace {

std::string without_final_line_feed(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

config::option_set without_key_attributes(const config::option_set& options) {
    config::option_set out = options;
    out.key_attributes.clear();
    return out;
}

std::optional<std::string> usable_key(const config::machine_key_provider& machine_key) {
    std::optional<std::string> key = machine_key();
    // The cipher state made here is thrown away: the call is made for its exception alone, which
    // becomes one message for an absent and a too short key alike. An error from the provider
    // itself is raised outside the try and keeps its own text.
    try {
        config::elijah_init(key);
    } catch (const base::error&) {
        throw base::error("no usable machine key: this machine can't read protected files (see key-source)");
    }
    return key;
}

void hex_escape(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}

// Length of the well-formed UTF-8 sequence at s[i] that is not a C1 control,
// or 0.
size_t utf8_sequence(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    // C2 9B encodes U+009B and is refused, while C2 A0, the first code point past the C1 range,
    // passes.
    if (n == 2 && c == 0xC2 && b(i + 1) < 0xA0) return 0;           // U+0080..U+009F
    if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;           // overlong
    if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;          // surrogates
    if (n == 4 && c == 0xF0 && b(i + 1) < 0x90) return 0;           // overlong
    if (n == 4 && c == 0xF4 && b(i + 1) >= 0x90) return 0;          // past U+10FFFF
    return n;
}

bool name_char(char c) {
    return base::is_word_char(c) || c == '-' || c == '.' || c == ':';
}

// hidden is handed down and never reset, so a secret name covers the whole subtree below it, lists
// included. From the empty root path a map entry gives "a", the next level "a/b" and a list entry
// "a/b[0]".
void collect(const config::node& n, const std::string& path, bool hidden,
             std::vector<std::pair<std::string, std::string>>& out) {
    if (n.is_text()) {
        const size_t size = n.as_text().size();
        out.emplace_back(path, hidden ? "(hidden, " + std::to_string(size) + (size == 1 ? " character)" : " characters)")
                                      : quoted(n.as_text()));
    } else if (n.is_map()) {
        // The loop adds nothing for an empty map, so the map gets a leaf of its own; an empty list
        // leaves none.
        if (n.as_map().empty()) out.emplace_back(path, "{}");
        for (const auto& [name, value] : n.as_map())
            collect(value, path.empty() ? segment(name) : path + "/" + segment(name), hidden || secret_name(name),
                    out);
    } else {
        const config::list& l = n.as_list();
        for (size_t i = 0; i < l.size(); ++i) collect(l[i], path + "[" + std::to_string(i) + "]", hidden, out);
    }
}

}  // namespace

view read_view(const std::string& path, const config::machine_key_provider& machine_key) {
    view v;
    v.path = path;
    int err = 0;
    std::optional<std::string> read = base::read_file(path, &err);
    if (!read) throw base::error("Can't open " + path + ": " + base::errno_text(err));
    std::string content = std::move(*read);
    v.kind = config::classify(content);
    try {
        switch (v.kind) {
            case config::file_kind::plain:
                v.text = content;
                v.tree = config::read_document(path, config::plain_options());
                v.unfolded = config::read_document(path, without_key_attributes(config::plain_options()));
                // Returns at once because the second reading after the switch uses the protected
                // option set.
                return v;
            case config::file_kind::protect_first:
                // The agent enciphers this file first, which needs the key,
                // and then reads back exactly this text.
                usable_key(machine_key);
                v.text = config::normalise_deciphered(content);
                v.tree = config::read_document(v.text, config::protected_options());
                break;
            case config::file_kind::enciphered: {
                std::optional<std::string> key = usable_key(machine_key);
                // v.text is filled before the load is tried, because the handler below classifies
                // it and the second reading parses it.
                v.text = config::normalise_deciphered(config::elijah_decipher(content, config::elijah_init(key)));
                try {
                    v.tree = config::protected_load(content, key);
                } catch (const base::error& e) {
                    // Deciphered text that still classifies as enciphered means that the key did
                    // not fit; other failures go on to the outer handler without this remark.
                    if (config::classify(v.text) == config::file_kind::enciphered)
                        throw base::error(without_final_line_feed(e.what()) +
                                          " (the file does not decipher to a configuration with this machine's key)");
                    throw;
                }
                break;
            }
        }
        v.unfolded = config::read_document(v.text, without_key_attributes(config::protected_options()));
    } catch (const base::error& e) {
        std::string message = without_final_line_feed(e.what());
        // Positions from the reader count in v.text here, not in the file, so they would mislead
        // without the remark. A plain file is read as it stands and needs none.
        if (v.kind != config::file_kind::plain && message.find("[Ln: ") != std::string::npos)
            message += " (in the deciphered text, whose line breaks are removed)";
        throw base::error(message);
    }
    return v;
}

std::string form_text(config::file_kind kind) {
    switch (kind) {
        case config::file_kind::plain:
            return "plain (plain option set)";
        case config::file_kind::protect_first:
            return "plain with visible=\"0\" (the agent enciphers it at its next load; protected option set)";
        case config::file_kind::enciphered:
            return "protected (enciphered; protected option set)";
    }
    return {};
}

bool secret_name(const std::string& name) {
    return name == "passwd" || name == "proxy_pass" || name == "proxy_passwd" || name == "rsync_passwd";
}

std::string terminal_safe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += text[i++];
        } else if (size_t n = c >= 0x80 ? utf8_sequence(text, i) : 0) {
            out.append(text, i, n);
            i += n;
        } else {
            // One byte is escaped and the scan goes on at the next, so a broken lead byte does not
            // swallow readable text after it.
            hex_escape(out, c);
            ++i;
        }
    }
    return out;
}

// describe has to run first: it adds the quotes and turns a line feed into \n, and terminal_safe
// leaves those backslashes alone. The other way round the line feed would become \x0a and its
// backslash would be escaped again.
std::string quoted(const std::string& text) { return terminal_safe(config::describe(config::node(text))); }

std::vector<std::pair<std::string, std::string>> leaves(const config::node& tree) {
    std::vector<std::pair<std::string, std::string>> out;
    collect(tree, "", false, out);
    return out;
}

std::string segment(const std::string& name) {
    if (name.empty()) return quoted(name);
    for (char c : name)
        if (!name_char(c)) return quoted(name);
    return name;
}

}  // namespace config_tool

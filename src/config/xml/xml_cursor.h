// The reading position of the XML reader: the decoded document, the entity
// texts being read inside it, the declared entities and the limits that keep
// a hostile document cheap. Shared by the document parser and the document
// type declaration reader; internal to the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/xml/xml_chars.h"

namespace config {

// Limits that no real configuration comes near.
inline constexpr std::size_t xml_max_depth = 1000;                  // nested elements
inline constexpr std::size_t xml_max_entity_depth = 64;             // entity texts read one inside another
inline constexpr std::size_t xml_max_expansion = 10 * 1024 * 1024;  // bytes of entity text used, in total

struct xml_entity {
    std::string value;      // replacement text
    bool external = false;  // declared with an external identifier: never read, stands for nothing
    bool open = false;      // being read now
};

struct xml_name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using xml_entity_table = std::unordered_map<std::string, xml_entity, xml_name_hash, std::equal_to<>>;

enum class xml_ref { ok, malformed, no_semicolon };

struct xml_cursor {
    std::string_view doc;  // the whole document: positions in messages refer to it
    const char* p;         // the text being read: the document or an entity's replacement
    const char* end;

    struct outer_text {
        const char* p;
        const char* end;
        xml_entity* entity;      // the entity whose text replaced this one
        std::string_view name;
        std::size_t depth;       // open elements when the entity began
    };
    std::vector<outer_text> outer;  // texts left to read an entity's text, innermost last
    std::size_t expanded = 0;
    xml_entity_table general, parameter;

    explicit xml_cursor(std::string_view text) : doc(text), p(text.data()), end(text.data() + text.size()) {}

    // Throws base::error "{description} [Ln: {line}, Col: {column}]\n" at the
    // current place in the document (inside an entity: where the document
    // referred to it).
    [[noreturn]] void fail(const std::string& description) const {
        const char* at = outer.empty() ? p : outer.front().p;
        xml_fail_at(doc, static_cast<std::size_t>(at - doc.data()), description);
    }

    bool at(std::string_view s) const {
        return static_cast<std::size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
    }
    bool at_space() const { return p < end && xml_has(*p, xml_space); }
    void skip_space() {
        while (p < end && xml_has(*p, xml_space)) ++p;
    }

    // Reads the longest run of name characters at p (possibly none).
    std::string_view read_name() {
        const char* s = p;
        for (;;) {
            while (p < end && xml_has(*p, xml_name)) ++p;
            if (p == end || static_cast<unsigned char>(*p) < 0x80) break;
            const char* q = p;
            if (!xml_is_name_code(xml_decode_utf8(q, end))) break;
            p = q;
        }
        return {s, static_cast<std::size_t>(p - s)};
    }

    // Counts n bytes of entity text as used; fails past the limit.
    void count_expansion(std::size_t n);

    // Continues reading in the replacement text of e until it ends; depth is
    // the number of open elements (checked when the text ends). Fails on
    // recursion and past the limits.
    void enter(xml_entity& e, std::string_view name, std::size_t depth);

    // At the end of an entity's text: back to the text that referred to it.
    void leave() {
        outer_text& o = outer.back();
        o.entity->open = false;
        p = o.p;
        end = o.end;
        outer.pop_back();
    }

    // At "&#": reads a character reference into code (saturating above
    // 0x10FFFF) and written (the text between "&#" and ';'); on ok p is past
    // the ';', else p is unchanged.
    xml_ref read_char_ref(std::uint32_t& code, std::string_view& written);

    // Fails when a character reference names a character XML does not allow.
    void check_char_ref(std::uint32_t code, std::string_view written) const;

    // At "<!--" / "<?": skips a comment / processing instruction.
    void skip_comment();
    void skip_pi();
};

}  // namespace config

/*
 * Moves the reader's position over constructs that take a search or a check: entity texts,
 * character references, comments and processing instructions. Entering an entity saves p and end
 * on outer and points them at the replacement text, and leave() restores them. The skip functions
 * expect p at the opening marker, and on failure they first move p to the place that the message
 * should name.
 */
#include "config/xml/xml_cursor.h"

#include <cstdio>

namespace config {

void xml_cursor::count_expansion(std::size_t n) {
    // Nothing here lowers the total again, so an entity of 999 bytes used ten times counts as
    // 10000.
    expanded += n;
    if (expanded > xml_max_expansion)
        fail("Entity expansion exceeds the limit of " + std::to_string(xml_max_expansion) + " bytes");
}

void xml_cursor::enter(xml_entity& e, std::string_view name, std::size_t depth) {
    if (e.open) fail("Recursive entity reference '" + std::string(name) + "'");
    if (outer.size() >= xml_max_entity_depth)
        fail("Entity references nested deeper than " + std::to_string(xml_max_entity_depth) + " levels");
    // Every entry costs something, so even empty entities cannot make the
    // work grow without the count growing with it.
    count_expansion(e.value.size() + 1);
    e.open = true;
    outer.push_back({p, end, &e, name, depth});
    // p and end now point into e.value, so that string must stay unchanged until leave().
    p = e.value.data();
    end = p + e.value.size();
}

xml_ref xml_cursor::read_char_ref(std::uint32_t& code, std::string_view& written) {
    const char* q = p + 2;
    bool hexadecimal = q < end && *q == 'x';
    if (hexadecimal) ++q;
    const char* digits = q;
    std::uint32_t v = 0;
    for (; q < end; ++q) {
        unsigned d;
        char c = *q;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (hexadecimal && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (hexadecimal && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else break;
        v = v * (hexadecimal ? 16 : 10) + d;
        // Clamping after each digit keeps v from wrapping round to a legal code, and 0x110000 is
        // still high enough for check_char_ref to reject.
        if (v > 0x110000) v = 0x110000;
    }
    // "&#;" and "&#x;" end up here; "&#x41;" gives 4 * 16 + 1 = 65 with written "x41".
    if (q == digits) return xml_ref::malformed;
    if (q == end || *q != ';') return xml_ref::no_semicolon;
    code = v;
    written = std::string_view(p + 2, static_cast<std::size_t>(q - p - 2));
    p = q + 1;
    return xml_ref::ok;
}

void xml_cursor::check_char_ref(std::uint32_t code, std::string_view written) const {
    if (xml_is_char(code)) return;
    // The character is named, not written: a control character in a message
    // would end up raw in the agent log.
    char shown[32];
    if (code > 0x10FFFF) std::snprintf(shown, sizeof shown, "beyond U+10FFFF");
    else std::snprintf(shown, sizeof shown, "U+%04X", static_cast<unsigned>(code));
    fail("Character reference &#" + std::string(written) + "; refers to an illegal XML character (" + shown + ")");
}

void xml_cursor::skip_comment() {
    const char* text = p + 4;
    std::string_view rest(text, static_cast<std::size_t>(end - text));
    for (std::size_t from = 0;;) {
        std::size_t dashes = rest.find("--", from);
        if (dashes == std::string_view::npos) {
            p = end;
            fail("End of data seen while looking for close comment marker");
        }
        if (dashes + 2 < rest.size() && rest[dashes + 2] == '>') {
            // In "a--->" the first "--" is followed by '-', so the search moves on by one and
            // finds the pair before '>', with a dash in front of it. "<!---->" has dashes == 0 and
            // passes as an empty comment.
            if (dashes > 0 && rest[dashes - 1] == '-') {
                p = text + dashes;
                fail("Invalid comment (dash)");
            }
            p = text + dashes + 3;
            return;
        }
        // "--" inside a comment: not allowed by XML, harmless here, and found
        // in hand-written files.
        from = dashes + 1;
    }
}

void xml_cursor::skip_pi() {
    // The search starts after "<?", so the '?' of "<?>" cannot also serve as the closing one.
    std::string_view rest(p + 2, static_cast<std::size_t>(end - p - 2));
    std::size_t close = rest.find("?>");
    if (close == std::string_view::npos) {
        p = end;
        fail("EOF found while looking for the end of a processing instruction");
    }
    p += 2 + close + 2;
}

}  // namespace config

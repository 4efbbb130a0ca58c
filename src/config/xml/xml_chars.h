// Character classes and UTF-8 helpers shared by the parts of the XML reader.
// Internal to the reader: the document text is UTF-8 with LF line ends by the
// time these are used.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace config {

// Bits of xml_char_class, one table lookup per byte on the hot paths. Bytes
// of 0x80 and above carry none of them: names that hold them go the slow way.
enum : std::uint8_t {
    xml_space = 1,       // space, tab, line feed, carriage return
    xml_name = 2,        // ASCII name character: letter, digit, '.', '-', '_', ':'
    xml_text_stop = 4,   // ends a plain stretch of character data: '<', '&', ']'
    xml_value_stop = 8,  // ends a plain stretch of an attribute value: quotes, '<', '&', tab, LF, CR
    xml_delimiter = 16,  // ends a tag's name token: space, '/', '>', '=', '<', quotes
    xml_word = 32,       // entity name in an attribute value: ASCII letter, digit, '_'
};

inline constexpr std::array<std::uint8_t, 256> xml_char_class = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : std::string_view(" \t\n\r")) t[c] |= xml_space | xml_delimiter;
    for (int c = 'a'; c <= 'z'; ++c) t[c] |= xml_name | xml_word;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] |= xml_name | xml_word;
    for (int c = '0'; c <= '9'; ++c) t[c] |= xml_name | xml_word;
    t['_'] |= xml_name | xml_word;
    t['.'] |= xml_name;
    t['-'] |= xml_name;
    t[':'] |= xml_name;
    for (unsigned char c : std::string_view("<&]")) t[c] |= xml_text_stop;
    for (unsigned char c : std::string_view("\"'<&\t\n\r")) t[c] |= xml_value_stop;
    for (unsigned char c : std::string_view("/>=<\"'")) t[c] |= xml_delimiter;
    return t;
}();

inline bool xml_has(char c, std::uint8_t bits) { return xml_char_class[static_cast<unsigned char>(c)] & bits; }

// A name character of XML 1.0 (fifth edition), for code points of 0x80 and
// above; the reader lets any name character begin a name.
inline bool xml_is_name_code(std::uint32_t c) {
    if (c < 0x80) return xml_char_class[c] & xml_name;
    return c == 0xB7 || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x203F && c <= 0x2040) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// A character that an XML document may hold.
inline bool xml_is_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one code point of well-formed UTF-8 at p (p < end) and moves p past
// it. A truncated sequence gives what it has; the reader validates its text
// before decoding, so that does not happen there.
inline std::uint32_t xml_decode_utf8(const char*& p, const char* end) {
    auto b = static_cast<unsigned char>(*p++);
    if (b < 0x80) return b;
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    std::uint32_t c = b & (0x3F >> more);
    for (; more > 0 && p < end; --more) c = (c << 6) | (static_cast<unsigned char>(*p++) & 0x3F);
    return c;
}

// Appends code point c (at most 0x10FFFF) in UTF-8.
inline void xml_append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Line (from 1) and column (characters already consumed on that line, from 0)
// of byte offset off in UTF-8 text. A carriage return, a line feed and the
// pair of both each end a line, so the count is the same before and after
// line ends are normalised.
std::pair<std::size_t, std::size_t> xml_position(std::string_view text, std::size_t off);

// Throws base::error "{description} [Ln: {line}, Col: {column}]\n" for byte
// offset off of text.
[[noreturn]] void xml_fail_at(std::string_view text, std::size_t off, const std::string& description);

}  // namespace config

/*
 * Turns the raw bytes of a document into UTF-8 with LF line ends, and byte offsets into the line
 * and column of error messages. The encoding comes from a byte order mark or the pattern of the
 * first bytes, and failing that from the name in the XML declaration, with UTF-8 as the default; a
 * declared name that contradicts the bytes is an error. Other encodings are converted into the
 * caller's storage, then the text is validated and its line ends are normalised. UTF-8 input
 * without a carriage return is returned as a view of the input, with no copy made.
 */
#include "config/xml/xml_encoding.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "config/xml/xml_chars.h"

namespace config {

std::pair<std::size_t, std::size_t> xml_position(std::string_view text, std::size_t off) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < off && i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < off && text[i + 1] == '\n') ++i;
            ++line;
            column = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // Continuation bytes (10xxxxxx) are passed over, so a character of three bytes moves
            // the column by one.
            ++column;
        }
    }
    return {line, column};
}

void xml_fail_at(std::string_view text, std::size_t off, const std::string& description) {
    auto [line, column] = xml_position(text, off);
    throw base::error(description + " [Ln: " + std::to_string(line) + ", Col: " + std::to_string(column) + "]\n");
}

namespace {

enum class encoding { utf8, utf16le, utf16be, ucs4_1234, ucs4_4321, ucs4_2143, ucs4_3412, latin1, latin9, cp1252, ascii };

// Gives exactly the asked number of digits, padded with zeros: hex(0x1F, 4) is "001F". Higher
// digits would be dropped.
std::string hex(std::uint32_t v, int digits) {
    static const char* d = "0123456789ABCDEF";
    std::string s(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = d[v & 0xF];
    return s;
}

// Only a is folded to upper case, so b must already be in upper case. The folding covers ASCII
// letters alone and does not depend on the locale.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

bool named(std::string_view name, std::initializer_list<std::string_view> upper_names) {
    for (std::string_view n : upper_names)
        if (same_letters(name, n)) return true;
    return false;
}

// XML 1.0 EncName: a letter, then letters, digits, '.', '_' and '-'.
bool is_encoding_name(std::string_view name) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.empty() || !letter(name[0])) return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// The encoding name of an XML declaration at the start of text (ASCII or
// already decoded), if it has one; the parser checks the rest of the
// declaration. A name that no encoding can have fails without being echoed:
// it holds whatever bytes the document has there, zero bytes included.
std::optional<std::string_view> declared_encoding(std::string_view text) {
    // The space after "<?xml" matters: "<?xml-stylesheet" also starts with these five characters
    // but is no declaration.
    if (text.size() < 6 || text.substr(0, 5) != "<?xml" || !xml_has(text[5], xml_space)) return std::nullopt;
    std::size_t close = text.find("?>");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view decl = text.substr(0, close);
    std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 8;
    while (i < decl.size() && xml_has(decl[i], xml_space)) ++i;
    if (i >= decl.size() || decl[i] != '=') return std::nullopt;
    ++i;
    while (i < decl.size() && xml_has(decl[i], xml_space)) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
    // The name ends at the same kind of quote that opened it. The result is a view into text, so
    // it is valid only as long as the text's bytes are.
    std::size_t end = decl.find(decl[i], i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view name = decl.substr(i + 1, end - i - 1);
    if (!is_encoding_name(name)) xml_fail_at(text, 0, "Invalid encoding name");
    return name;
}

// The byte order is taken from the bytes, not from the name, so the LE and BE names are accepted
// for either order.
bool is_utf16_name(std::string_view n) {
    return named(n, {"UTF-16", "UTF16", "UTF-16LE", "UTF-16BE", "UCS-2", "ISO-10646-UCS-2", "CSUNICODE"});
}
bool is_ucs4_name(std::string_view n) {
    return named(n, {"UCS-4", "ISO-10646-UCS-4", "UTF-32", "UTF-32LE", "UTF-32BE", "CSUCS4"});
}

[[noreturn]] void fail_mismatch(std::string_view text, std::string_view name) {
    xml_fail_at(text, 0, "Encoding '" + std::string(name) + "' does not match the encoding of the document's bytes");
}

// The encoding that an ASCII-compatible document declares.
encoding eight_bit_encoding(std::string_view name, std::string_view text) {
    if (named(name, {"UTF-8", "UTF8"})) return encoding::utf8;
    if (named(name, {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "ISO_8859-1:1987", "LATIN1", "LATIN-1", "L1",
                     "ISO-IR-100", "CP819", "IBM819", "CSISOLATIN1"}))
        return encoding::latin1;
    if (named(name, {"ISO-8859-15", "ISO8859-15", "ISO_8859-15", "LATIN9", "LATIN-9", "L9"})) return encoding::latin9;
    if (named(name, {"WINDOWS-1252", "CP1252"})) return encoding::cp1252;
    if (named(name, {"US-ASCII", "ASCII", "ANSI_X3.4-1968", "ISO646-US", "US", "IBM367", "CP367", "CSASCII",
                     "ISO-IR-6"}))
        return encoding::ascii;
    // The declaration was readable as single bytes, so the document cannot be in an encoding of
    // two or four bytes per character.
    if (is_utf16_name(name) || is_ucs4_name(name)) fail_mismatch(text, name);
    xml_fail_at(text, 0, "Unsupported encoding '" + std::string(name) + "'");
}

std::uint32_t unit16(const unsigned char* b, bool le) { return le ? b[0] | (b[1] << 8) : (b[0] << 8) | b[1]; }

void from_utf16(std::string_view raw, bool le, std::string& out) {
    auto b = reinterpret_cast<const unsigned char*>(raw.data());
    std::size_t n = raw.size() / 2;
    // A unit of two bytes needs at most three in UTF-8, and a surrogate pair turns four bytes into
    // four, so this is enough room for the whole text.
    out.reserve(raw.size() * 3 / 2);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = unit16(b + 2 * i, le);
        if (c >= 0xD800 && c <= 0xDFFF) {
            // At the end of the input low becomes 0, which fails the range check below just as a
            // wrong second unit does.
            std::uint32_t low = i + 1 < n ? unit16(b + 2 * i + 2, le) : 0;
            if (c > 0xDBFF || low < 0xDC00 || low > 0xDFFF) xml_fail_at(out, out.size(), "Invalid UTF-16 surrogate");
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i passes
            // over the second unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        xml_append_utf8(out, c);
    }
    // Checked after the loop, so an earlier bad surrogate is reported first and the position is
    // the end of the decoded text.
    if (raw.size() % 2) xml_fail_at(out, out.size(), "Incomplete character at the end of the document");
}

void from_ucs4(std::string_view raw, encoding e, std::string& out) {
    // Position of each byte of the big-endian value within the four bytes.
    static const int order[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};
    // o[0] is the index of the highest byte. For ucs4_2143 the bytes 00 00 3C 00 are read in the
    // order 1, 0, 3, 2, which gives 0x3C.
    const int* o = order[e == encoding::ucs4_1234 ? 0 : e == encoding::ucs4_4321 ? 1 : e == encoding::ucs4_2143 ? 2 : 3];
    auto b = reinterpret_cast<const unsigned char*>(raw.data());
    out.reserve(raw.size());
    for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
        std::uint32_t c = (std::uint32_t(b[i + o[0]]) << 24) | (b[i + o[1]] << 16) | (b[i + o[2]] << 8) | b[i + o[3]];
        // Surrogates are refused here because xml_append_utf8 would encode them as malformed
        // UTF-8, and validate would then report the wrong cause. Forbidden control characters are
        // left to validate.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            xml_fail_at(out, out.size(), "Invalid UCS-4 character 0x" + hex(c, 8));
        xml_append_utf8(out, c);
    }
    if (raw.size() % 4) xml_fail_at(out, out.size(), "Incomplete character at the end of the document");
}

void from_single_byte(std::string_view raw, encoding e, std::string& out) {
    // Indexed by byte minus 0x80, for bytes 0x80 to 0x9F: byte 0x85 takes entry 5, 0x2026. Entries
    // such as 0x81 map a byte to the code point of the same number.
    static const std::uint16_t cp1252[32] = {
        0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    // An estimate only: the string grows further when more than about one byte in eight needs a
    // longer sequence.
    out.reserve(raw.size() + raw.size() / 8);
    for (char ch : raw) {
        auto b = static_cast<unsigned char>(ch);
        // Latin-1 bytes equal their code points, so the other encodings only need to override
        // where they differ from it.
        std::uint32_t c = b;
        if (b >= 0x80) {
            if (e == encoding::ascii)
                xml_fail_at(out, out.size(), "Byte 0x" + hex(b, 2) + " is not valid in US-ASCII");
            if (e == encoding::cp1252 && b < 0xA0) c = cp1252[b - 0x80];
            if (e == encoding::latin9) {
                switch (b) {
                    case 0xA4: c = 0x20AC; break;
                    case 0xA6: c = 0x160; break;
                    case 0xA8: c = 0x161; break;
                    case 0xB4: c = 0x17D; break;
                    case 0xB8: c = 0x17E; break;
                    case 0xBC: c = 0x152; break;
                    case 0xBD: c = 0x153; break;
                    case 0xBE: c = 0x178; break;
                    default: break;
                }
            }
        }
        xml_append_utf8(out, c);
    }
}

// Length of the well-formed UTF-8 sequence of an XML character at i, or 0.
std::size_t utf8_char_length(const unsigned char* s, std::size_t i, std::size_t n) {
    unsigned char b = s[i];
    // Tests that byte i + k exists and lies in the given range, so a sequence cut off by the end
    // of the text yields 0.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
    };
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the final 0.
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    // A second byte below 0xA0 would be an overlong form of a code point under 0x800.
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    // Second bytes from 0xA0 up would encode the surrogates, 0xD800 to 0xDFFF.
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b == 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        return s[i + 1] == 0xBF && s[i + 2] >= 0xBE ? 0 : 3;  // U+FFFE and U+FFFF
    }
    if (b >= 0xE1 && b <= 0xEC) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xEE) return cont(1) && cont(2) ? 3 : 0;
    // A second byte below 0x90 would be an overlong form of a code point under 0x10000.
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // F4 8F BF BF is 0x10FFFF, the last code point, so a higher second byte is out of range.
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Checks that text is UTF-8 of XML characters. Returns whether it holds a CR.
bool validate(std::string_view text) {
    auto s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    bool has_cr = false;
    // Subtracting 0x20 from a smaller byte sets its top bit, as in 0x0A - 0x20 = 0xEA. A borrow
    // can disturb higher bytes, but only when some lower byte was already too small, so the test
    // for zero stays right.
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            // memcpy, since s + i need not be aligned for a 64-bit read.
            std::memcpy(&w, s + i, 8);
            // No byte of 0x80 or more and none below 0x20: nothing to look at.
            if (((w & highs) | ((w - ones * 0x20) & ~w & highs)) == 0) {
                i += 8;
                continue;
            }
        }
        // Only one character is handled here before the eight-byte test is tried again from the
        // new position.
        unsigned char b = s[i];
        if (b >= 0x20 && b < 0x80) {
            ++i;
        } else if (b < 0x20) {
            if (b == '\r') has_cr = true;
            else if (b != '\n' && b != '\t')
                xml_fail_at(text, i, "Character U+" + hex(b, 4) + " is not allowed in an XML document");
            ++i;
        } else {
            std::size_t len = utf8_char_length(s, i, n);
            if (len == 0) xml_fail_at(text, i, "Invalid UTF-8 byte sequence");
            i += len;
        }
    }
    return has_cr;
}

void normalise_line_ends(std::string& s) {
    // Text before the first carriage return is already in place. From there w never passes r, so
    // the string can be rewritten in place.
    std::size_t w = s.find('\r');
    if (w == std::string::npos) return;
    for (std::size_t r = w; r < s.size(); ++r) {
        char c = s[r];
        if (c == '\r') {
            // The CR of a pair is dropped and its LF is copied in the next round; a lone CR
            // becomes LF. "a\r\nb\rc" shrinks from six bytes to the five of "a\nb\nc".
            if (r + 1 < s.size() && s[r + 1] == '\n') continue;
            c = '\n';
        }
        s[w++] = c;
    }
    s.resize(w);
}

}  // namespace

// The result points into raw or into storage, so both must outlive it and storage must not be
// changed meanwhile. The converters append, so storage has to be empty on entry.
std::string_view xml_decode(std::string_view raw, std::string& storage) {
    // Past the end this gives -1, which equals no byte value, so short input simply fails to
    // match.
    auto b = [&](std::size_t i) -> int { return i < raw.size() ? static_cast<unsigned char>(raw[i]) : -1; };
    auto starts = [&](std::initializer_list<int> bytes) {
        std::size_t i = 0;
        for (int x : bytes)
            if (b(i++) != x) return false;
        return true;
    };

    encoding e = encoding::utf8;
    // The longer patterns are tried first: FF FE 00 00 also begins with FF FE and would otherwise
    // pass for UTF-16LE. Without a mark, the zero bytes around the first '<' show width and order,
    // so 00 3C 00 3F is "<?" in big-endian UTF-16.
    std::size_t mark = 0;
    bool detected = true;  // the bytes fixed the encoding
    if (starts({0x00, 0x00, 0xFE, 0xFF})) e = encoding::ucs4_1234, mark = 4;
    else if (starts({0xFF, 0xFE, 0x00, 0x00})) e = encoding::ucs4_4321, mark = 4;
    else if (starts({0x00, 0x00, 0xFF, 0xFE})) e = encoding::ucs4_2143, mark = 4;
    else if (starts({0xFE, 0xFF, 0x00, 0x00})) e = encoding::ucs4_3412, mark = 4;
    else if (starts({0xFE, 0xFF})) e = encoding::utf16be, mark = 2;
    else if (starts({0xFF, 0xFE})) e = encoding::utf16le, mark = 2;
    else if (starts({0xEF, 0xBB, 0xBF})) mark = 3;
    else if (starts({0x00, 0x00, 0x00, 0x3C})) e = encoding::ucs4_1234;
    else if (starts({0x3C, 0x00, 0x00, 0x00})) e = encoding::ucs4_4321;
    else if (starts({0x00, 0x00, 0x3C, 0x00})) e = encoding::ucs4_2143;
    else if (starts({0x00, 0x3C, 0x00, 0x00})) e = encoding::ucs4_3412;
    else if (starts({0x00, 0x3C, 0x00, 0x3F})) e = encoding::utf16be;
    else if (starts({0x3C, 0x00, 0x3F, 0x00})) e = encoding::utf16le;
    else if (starts({0x4C, 0x6F, 0xA7, 0x94})) xml_fail_at({}, 0, "Unsupported encoding 'EBCDIC'");
    else detected = false;
    // Without this the mark would be decoded as a character in front of the document.
    raw.remove_prefix(mark);

    std::string_view text;
    if (e == encoding::utf16le || e == encoding::utf16be) {
        from_utf16(raw, e == encoding::utf16le, storage);
        text = storage;
        // The declaration can only be read once the text is decoded, so the name is compared
        // afterwards.
        if (auto name = declared_encoding(text); name && !is_utf16_name(*name)) fail_mismatch(text, *name);
    } else if (e != encoding::utf8) {
        from_ucs4(raw, e, storage);
        text = storage;
        if (auto name = declared_encoding(text); name && !is_ucs4_name(*name)) fail_mismatch(text, *name);
    } else {
        text = raw;
        if (auto name = declared_encoding(raw)) {
            e = eight_bit_encoding(*name, raw);
            // Of the detected cases only the UTF-8 mark reaches this branch, and it rules out a
            // declared name such as ISO-8859-1.
            if (detected && e != encoding::utf8) fail_mismatch(raw, *name);
        }
        if (e != encoding::utf8) {
            from_single_byte(raw, e, storage);
            text = storage;
        }
    }

    // Converted text is checked too, because the converters let control characters through.
    if (validate(text)) {
        // A view of raw cannot be edited, so it is copied first; text that is already in storage
        // is edited where it stands.
        if (text.data() != storage.data()) storage.assign(text);
        normalise_line_ends(storage);
        // The view is taken again because the string may have moved and become shorter.
        text = storage;
    }
    return text;
}

}  // namespace config

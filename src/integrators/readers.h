// The readers every sales integrator shares: files as lines of bytes, fields
// cut from fixed columns or at commas, the numeric value of a text, today's
// date and the text form of a number. Everything here but line_reader,
// list_directory and today_date is pure.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.h"

namespace integrators {

// An absent field (the line ended before its column) is nullopt; an empty one
// is the empty text. The views point into the line they were cut from.
using field = std::optional<std::string_view>;

// Reads a file from start to end as lines of bytes, no decoding. Each line
// keeps its end ("\n", or "\r\n" where the file has it); the last line may
// have none. Memory stays at one block (or the longest line, when longer)
// whatever the file's size. A read error ends the lines early, as an end of
// file would.
struct line_reader {
    // Opens path when it is a regular file (base::open_regular: a FIFO or a
    // device is not opened); opened() tells whether that worked.
    explicit line_reader(const std::string& path);
    ~line_reader();
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    bool opened() const { return fd >= 0; }
    // The next line, valid until the following call; false at the end.
    bool next(std::string_view& line);

    int fd = -1;
    std::vector<char> buffer;
    size_t begin = 0;  // first byte not yet handed out
    size_t end = 0;    // one past the last byte read
    bool at_eof = false;
};

// The lines of a text, cut after each line feed, each with its end.
std::vector<std::string_view> split_lines(std::string_view text);

// The width bytes of line from column col (counted from 0), cut short at the
// end of the line; the line end is part of the line. A line of exactly col
// bytes gives the empty text, a shorter one an absent field.
inline field fixed_field(std::string_view line, size_t col, size_t width) {
    if (line.size() < col) return std::nullopt;
    return line.substr(col, width);
}

// White space of this subsystem: space, tab, line feed, carriage return and
// form feed (vertical tab is not white space here).
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Removes white space at both ends; an absent field stays absent.
std::string_view trim(std::string_view text);
field trim(field text);
// Removes white space at the end only.
std::string_view trim_end(std::string_view text);

// The numeric value of a text: leading white space skipped, an optional sign,
// then "inf", "infinity" or "nan" in any letter case, or the longest decimal
// number (digits with an optional "." and more digits, at least one digit,
// then an optional exponent with at least one digit), rounded to the nearest
// double. What follows is ignored and no digit gives 0, so "12,50" is 12,
// "0x1A" is 0, ".5" is 0.5 and "3e2x" is 300. Never fails.
inline double numeric_value(std::string_view text);
// The same value, by the full rules without the short path below.
double numeric_value_full(std::string_view text);
// An absent field is 0.
inline double numeric_value(field text) { return text ? numeric_value(*text) : 0.0; }

namespace detail {
inline constexpr double exact_powers_of_ten[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
}  // namespace detail

inline double numeric_value(std::string_view text) {
    // Short path for what sales files hold: blanks, an optional "-", at most
    // 15 digits with an optional point, and no exponent. The integer is then
    // exact below 2^53, and one division by an exact power of ten rounds it
    // correctly. Anything else takes the full rules.
    const char* p = text.data();
    const char* const end = p + text.size();
    if constexpr (std::endian::native == std::endian::little) {
        // Fixed-column numbers are right-aligned: skip their blanks 8 at a time.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            const uint64_t other = word ^ 0x2020202020202020ULL;
            if (other) {
                p += std::countr_zero(other) / 8;
                break;
            }
            p += 8;
        }
    }
    while (p != end && *p == ' ') ++p;
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    const char* const first = p;
    unsigned long long mantissa = 0;
    while (p != end && static_cast<unsigned char>(*p - '0') < 10) mantissa = mantissa * 10 + (*p++ - '0');
    size_t digits = static_cast<size_t>(p - first), fraction = 0;
    if (p != end && *p == '.') {
        const char* const point = ++p;
        while (p != end && static_cast<unsigned char>(*p - '0') < 10) mantissa = mantissa * 10 + (*p++ - '0');
        fraction = static_cast<size_t>(p - point);
        digits += fraction;
    }
    if (digits == 0 || digits > 15 || (p != end && (*p == 'e' || *p == 'E'))) return numeric_value_full(text);
    double value = static_cast<double>(mantissa);
    if (fraction) value /= detail::exact_powers_of_ten[fraction];
    return negative ? -value : value;
}

// Splits line at every "," with no quoting; empty fields at the end are
// dropped, others stay; the last field keeps whatever the line ends with.
std::vector<std::string_view> comma_fields(std::string_view line);

// Today's local date on host's clock as {yy}{mm}{dd} ("150131").
std::string today_date(const base::host& host);

// The number as printf's %.15g writes it ("1234.5", "17", "0.3" for 0.1+0.2).
std::string number_text(double value);

// The names in directory path in the order the file system returns them,
// "." and ".." included. nullopt when it cannot be listed, with err set to
// the errno.
std::optional<std::vector<std::string>> list_directory(const std::string& path, int& err);

// A name made of prefix, exactly `digits` decimal digits and suffix
// ("c150131.000"); letter case is ignored when fold_case. With whole false
// anything may follow ("tbln0012.x").
bool name_matches(std::string_view name, std::string_view prefix, size_t digits, std::string_view suffix,
                  bool fold_case, bool whole);

// Case-insensitive ASCII test for a suffix.
bool ends_with_folded(std::string_view text, std::string_view suffix);

}  // namespace integrators

// The readers every sales integrator shares: files as lines of bytes, fields
// cut from fixed columns or at commas, the numeric value of a text, today's
// date and the text form of a number. Everything here but line_reader and
// today_date is pure.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.h"
#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace integrators {

// An absent field (the line ended before its column) is nullopt; an empty one
// is the empty text. The views point into the line they were cut from.
using field = std::optional<std::string_view>;

// Reads a file from start to end as lines of bytes, no decoding. Each line
// keeps its end ("\n", or "\r\n" where the file has it); the last line may
// have none. Only a regular file is read (base/file_reader.h). Memory stays
// at one block of 128 KiB (or the longest line, when longer), and never
// above the file's size: a file without line ends is held once, at its
// size. A read error (or no memory for a longer line) ends the lines early,
// as an end of file would, and sets read_failed.
struct line_reader {
    // Opens path when it is a regular file (base::open_regular: a FIFO or a
    // device is not opened); opened() tells whether that worked.
    explicit line_reader(const std::string& path);
    // The same, reading into the block of spent when it has one of the full
    // size, whatever the size of this file (spent then ends: it is closed
    // and reads nothing more). A block read into before costs less than
    // fresh memory.
    line_reader(const std::string& path, line_reader&& spent);
    ~line_reader();
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    bool opened() const { return fd >= 0; }
    // The next line, valid until the following call; false at the end.
    bool next(std::string_view& line);
    // Every complete line now read and not yet handed out, one after the
    // other as they stand in the file (at least one line; the last line
    // without end at the end of the file); valid until the following call.
    // false at the end. It may be mixed with next.
    bool next_lines(std::string_view& lines);
    // The offset in the file of p, a byte of what was last handed out.
    uint64_t offset_of(const char* p) const { return static_cast<uint64_t>(file_offset + (p - buffer)); }

    int fd = -1;
    char* buffer = nullptr;  // posix_memalign'd; a long line grows it with realloc
    size_t capacity = 0;
    size_t begin = 0;          // first byte not yet handed out
    size_t end = 0;            // one past the last byte read
    int64_t file_offset = 0;   // of buffer[0]; below 0 while the buffer's front is unused
    bool at_eof = false;
    bool read_failed = false;  // the lines ended before the end of the file (a read error, no memory)

private:
    // Opens path, into the block of spent when it has one of the full size.
    void open(const std::string& path, line_reader* spent);
    // The next line, or with all_lines every complete line now read.
    bool hand_out(std::string_view& out, bool all_lines);
    // Keeps the bytes not yet handed out, making room behind them (growing
    // the buffer only when they fill it), and reads on. Returns where the
    // bytes just read start.
    size_t refill();
    // Reads into the buffer from end; a read error or the end of the file
    // sets at_eof (a read error read_failed as well).
    void read_more();
};

// The lines of a text, cut after each line feed, each with its end.
std::vector<std::string_view> split_lines(std::string_view text);

// Calls line(begin, end) for every line of text in order, as split_lines
// cuts them. Fixed-column files mostly have lines of one length: the next
// line end is first looked for where the last line's length puts it.
template <typename Line>
inline void for_each_line(std::string_view text, Line line);

// The width bytes of line from column col (counted from 0), cut short at the
// end of the line; the line end is part of the line. A line of exactly col
// bytes gives the empty text, a shorter one an absent field.
inline field fixed_field(std::string_view line, size_t col, size_t width) {
    if (line.size() < col) return std::nullopt;
    return line.substr(col, width);
}

// Removes white space (base::is_space: no vertical tab) at both ends; an
// absent field stays absent.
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
double numeric_value(std::string_view text);
// An absent field is 0.
inline double numeric_value(field text) { return text ? numeric_value(*text) : 0.0; }

namespace detail {
inline constexpr double exact_powers_of_ten[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
}  // namespace detail

// The numeric value of the width bytes at p (a fixed-column field), the
// same as numeric_value(std::string_view(p, width)). A field of the usual
// shape (blanks, then digits with at most one point between digits, to its
// last byte) is read without a branch per digit; any other takes
// numeric_value. It loads the 16 bytes that end where the field ends: the
// 16 - width bytes before p must be readable.
template <size_t width>
inline double fixed_numeric_value(const char* p);

// The same value as a quotient: numeric value = numerator / denominator,
// denominator an exact power of ten (1 when there is nothing to divide),
// so that the division can be left for later.
struct decimal_quotient {
    double numerator, denominator;
};
template <size_t width>
inline decimal_quotient fixed_numeric_quotient(const char* p);

// Splits line at every "," with no quoting; empty fields at the end are
// dropped, others stay; the last field keeps whatever the line ends with.
std::vector<std::string_view> comma_fields(std::string_view line);

// Today's local date on host's clock as {yy}{mm}{dd} ("150131").
std::string today_date(const base::host& host);

// The number as printf's %.15g writes it ("1234.5", "17", "0.3" for 0.1+0.2).
std::string number_text(double value);

// A name made of prefix, exactly `digits` decimal digits and suffix
// ("c150131.000"); letter case is ignored when fold_case. With whole false
// anything may follow ("tbln0012.x").
bool name_matches(std::string_view name, std::string_view prefix, size_t digits, std::string_view suffix,
                  bool fold_case, bool whole);

// Case-insensitive ASCII test for a suffix.
bool ends_with_folded(std::string_view text, std::string_view suffix);

namespace detail {

// Eight digits (0 to 9, one per byte, the first in the lowest byte) as a number.
inline uint64_t eight_digits(uint64_t v) {
    v = (v * 10) + (v >> 8);
    return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

}  // namespace detail

template <size_t width>
[[gnu::always_inline]] inline decimal_quotient fixed_numeric_quotient(const char* p) {
    static_assert(width >= 1 && width <= 16);
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + width - 16));
    constexpr unsigned in_field = (0xFFFFu << (16 - width)) & 0xFFFFu;
    const unsigned blank = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')))) & in_field;
    const __m128i values = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_subs_epu8(values, _mm_set1_epi8(9)), _mm_setzero_si128());
    const unsigned digit = static_cast<unsigned>(_mm_movemask_epi8(is_digit)) & in_field;
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    if constexpr (width >= 4) {
        // Most often two decimals: blanks, digits, a point and two digits.
        // Then every byte of the field but the point is a blank or a digit,
        // and the blanks (counted with the bytes before the field) come
        // first and stop before the digit next to the point. With the
        // point's place known the digits are put together by multiplying
        // and adding in pairs, without waiting for where they start:
        // blanks, the point and the bytes before the field count 0.
        constexpr unsigned point_13 = 1u << 13, before_field = 0xFFFFu & ~in_field;
        const unsigned leading = blank | before_field;
        if (p[width - 3] == '.' && (digit | leading | point_13) == 0xFFFFu && (leading & (leading + 1)) == 0 &&
            leading < (1u << 12)) [[likely]] {
            const __m128i in_field_lanes = _mm_cmpgt_epi8(lane, _mm_set1_epi8(static_cast<char>(15 - width)));
            const __m128i in_digits = _mm_and_si128(values, _mm_and_si128(is_digit, in_field_lanes));
            // Byte i (0 to 12) weighs 10^(14 - i), bytes 14 and 15 weigh 10
            // and 1: pairs, then pairs of pairs, then four groups of up to
            // four digits.
            const __m128i zero = _mm_setzero_si128();
            const __m128i pairs = _mm_packs_epi32(
                _mm_madd_epi16(_mm_unpacklo_epi8(in_digits, zero), _mm_setr_epi16(10, 1, 10, 1, 10, 1, 10, 1)),
                _mm_madd_epi16(_mm_unpackhi_epi8(in_digits, zero), _mm_setr_epi16(10, 1, 10, 1, 1, 0, 10, 1)));
            const __m128i groups = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
            const uint64_t first_two = static_cast<uint64_t>(_mm_cvtsi128_si64(groups));
            const uint64_t last_two = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(groups, 8)));
            uint64_t mantissa = (first_two >> 32) * 10000000ULL + (last_two & 0xFFFFFFFFu) * 1000ULL + (last_two >> 32);
            if constexpr (width > 12) mantissa += (first_two & 0xFFFFFFFFu) * 100000000000ULL;
            return {static_cast<double>(mantissa), 100.0};
        }
    }
    const unsigned point = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')))) & in_field;
    const unsigned rest = in_field & ~blank;  // from the first byte that is not a blank
    if (rest == 0) return {0.0, 1.0};
    const int first = std::countr_zero(rest);
    const int point_at = point ? std::countr_zero(point) : 0;
    // (No popcount: the baseline instruction set has none.)
    const bool usual = (blank >> first) == 0 && ((digit | point) & rest) == rest && (point & (point - 1)) == 0 &&
                       (!point || (point_at != first && point_at != 15)) && (width < 16 || digit != 0xFFFFu);
    if (!usual) return {numeric_value(std::string_view(p, width)), 1.0};
    // The digits, every other byte zero; with a point, the digits before it
    // move up one byte to close the gap.
    const __m128i lane_in_field = _mm_cmpgt_epi8(lane, _mm_set1_epi8(static_cast<char>(15 - width)));
    __m128i digits = _mm_and_si128(values, _mm_and_si128(is_digit, lane_in_field));
    int fraction = 0;
    if (point) {
        const __m128i after_point = _mm_cmpgt_epi8(lane, _mm_set1_epi8(static_cast<char>(point_at)));
        digits = _mm_or_si128(_mm_and_si128(after_point, digits),
                              _mm_andnot_si128(after_point, _mm_slli_si128(digits, 1)));
        fraction = 15 - point_at;
    }
    const uint64_t high = static_cast<uint64_t>(_mm_cvtsi128_si64(digits));
    const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(digits, 8)));
    const uint64_t mantissa = detail::eight_digits(high) * 100000000ULL + detail::eight_digits(low);
    return {static_cast<double>(mantissa), detail::exact_powers_of_ten[fraction]};
#else
    return {numeric_value(std::string_view(p, width)), 1.0};
#endif
}

template <size_t width>
inline double fixed_numeric_value(const char* p) {
    // Dividing by 1 changes nothing, so this is numeric_value's own result.
    const decimal_quotient q = fixed_numeric_quotient<width>(p);
    return q.denominator == 1.0 ? q.numerator : q.numerator / q.denominator;
}

template <typename Line>
inline void for_each_line(std::string_view text, Line line) {
    const char* begin = text.data();
    const char* const end = begin + text.size();
    size_t length = 0;  // of the last line
    for (;;) {
#if defined(__SSE2__)
        if (length > 16 && static_cast<size_t>(end - begin) >= length && begin[length - 1] == '\n') {
            // Taken when no line end comes before: 16 bytes at a time, the
            // last 16 overlapping what was seen.
            const __m128i nl = _mm_set1_epi8('\n');
            __m128i found = _mm_setzero_si128();
            size_t at = 0;
            for (; at + 16 < length; at += 16)
                found = _mm_or_si128(found,
                                     _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at)), nl));
            found = _mm_or_si128(
                found, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + length - 17)), nl));
            if (_mm_movemask_epi8(found) == 0) {
                line(begin, begin + length);
                begin += length;
                continue;
            }
        }
#endif
        if (begin == end) return;
        const void* nl = std::memchr(begin, '\n', static_cast<size_t>(end - begin));
        const char* stop = nl ? static_cast<const char*>(nl) + 1 : end;
        line(begin, stop);
        length = static_cast<size_t>(stop - begin);
        begin = stop;
    }
}

}  // namespace integrators

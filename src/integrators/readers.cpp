#include "integrators/readers.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/file_reader.h"
#include "base/files.h"
#include "base/memory.h"
#include "base/text.h"

namespace integrators {

namespace {

constexpr size_t block_size = 1 << 17;
// Room at the front of a full-size buffer for the start of a line that the
// last read cut: every read then lands on the same spot, aligned in memory
// and in the file, which the kernel copies fastest.
constexpr size_t lead_room = 4096;

bool starts_with_folded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (base::to_lower(text[i]) != prefix[i]) return false;
    return true;
}

// The value of a decimal run (digits, an optional point with digits, an
// optional exponent) with an exponent or more than 15 digits.
double decimal_value(const char* first, const char* last) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: strtod gives the infinity or
        // the zero that rounding to the nearest double means.
        std::string copy(first, last);
        value = std::strtod(copy.c_str(), nullptr);
    }
    return value;
}

}  // namespace

line_reader::line_reader(const std::string& path) { open(path, nullptr); }

line_reader::line_reader(const std::string& path, line_reader&& spent) { open(path, &spent); }

void line_reader::open(const std::string& path, line_reader* spent) {
    uint64_t size = 0;
    fd = base::open_regular(path, nullptr, base::links::follow, &size);
    if (fd < 0) return;
    if (spent && spent->buffer && spent->capacity == block_size) {
        buffer = std::exchange(spent->buffer, nullptr);
        capacity = std::exchange(spent->capacity, 0);
        if (spent->fd >= 0) ::close(std::exchange(spent->fd, -1));
        return;
    }
    // A small file gets a buffer of its size (and a byte to see its end).
    capacity = size < block_size ? static_cast<size_t>(size) + 1 : block_size;
    void* memory = nullptr;
    buffer = ::posix_memalign(&memory, 64, capacity) == 0 ? static_cast<char*>(memory) : nullptr;
    if (!buffer) {
        ::close(fd);
        fd = -1;
        return;
    }
    base::prefault(buffer, capacity);
}

line_reader::~line_reader() {
    if (fd >= 0) ::close(fd);
    std::free(buffer);
}

size_t line_reader::refill() {
    const size_t kept = end - begin;
    if (capacity == block_size && kept <= lead_room) {
        const size_t to = lead_room - kept;
        std::memmove(buffer + to, buffer + begin, kept);
        file_offset += static_cast<int64_t>(begin) - static_cast<int64_t>(to);
        begin = to;
        end = lead_room;
        read_more();
        return lead_room;
    }
    if (begin > 0) {
        std::memmove(buffer, buffer + begin, kept);
        file_offset += static_cast<int64_t>(begin);
        begin = 0;
        end = kept;
    }
    if (end == capacity) {
        // One line fills the buffer. Grow it geometrically, but never past
        // what the file still holds, so a file without line ends takes its
        // size and no more.
        const int64_t size_now = base::file_size_now(fd);
        const uint64_t read_so_far = static_cast<uint64_t>(file_offset + static_cast<int64_t>(end));
        if (size_now <= static_cast<int64_t>(read_so_far)) {
            at_eof = true;
            read_failed = size_now < 0;
            return kept;
        }
        const uint64_t rest = static_cast<uint64_t>(size_now) - read_so_far;
        const size_t grown = static_cast<size_t>(std::min<uint64_t>(2 * static_cast<uint64_t>(capacity), end + rest));
        char* bigger = static_cast<char*>(std::realloc(buffer, grown));
        if (!bigger) {
            at_eof = true;
            read_failed = true;
            return kept;
        }
        buffer = bigger;
        capacity = grown;
    }
    read_more();
    return kept;
}

void line_reader::read_more() {
    ssize_t got;
    do {
        got = ::read(fd, buffer + end, capacity - end);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        at_eof = true;
        read_failed = got < 0;
    } else {
        end += static_cast<size_t>(got);
    }
}

bool line_reader::hand_out(std::string_view& out, bool all_lines) {
    if (fd < 0) return false;
    size_t scanned = begin;
    for (;;) {
        // The first line end, or the last one for every complete line.
        const void* nl = all_lines ? ::memrchr(buffer + scanned, '\n', end - scanned)
                                   : std::memchr(buffer + scanned, '\n', end - scanned);
        if (nl) {
            const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buffer) + 1;
            out = std::string_view(buffer + begin, stop - begin);
            begin = stop;
            return true;
        }
        if (at_eof) {
            if (begin == end) return false;
            out = std::string_view(buffer + begin, end - begin);
            begin = end;
            return true;
        }
        scanned = refill();
    }
}

bool line_reader::next(std::string_view& line) { return hand_out(line, false); }

bool line_reader::next_lines(std::string_view& lines) { return hand_out(lines, true); }

std::vector<std::string_view> split_lines(std::string_view text) {
    // Counted first: the table is made once at its size, not grown through
    // copies that each take fresh memory.
    const size_t ends = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    std::vector<std::string_view> lines;
    base::reserve_prefaulted(lines, ends + (text.empty() || text.back() == '\n' ? 0 : 1));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, stop - pos));
        pos = stop;
    }
    return lines;
}

std::string_view trim(std::string_view text) { return base::trim(text, base::is_space); }

field trim(field text) {
    if (!text) return std::nullopt;
    return trim(*text);
}

std::string_view trim_end(std::string_view text) { return base::trim_end(text, base::is_space); }

double numeric_value(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if constexpr (std::endian::native == std::endian::little) {
        // Fixed-column numbers are right-aligned: their blanks are skipped 8
        // at a time.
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
    while (p != end && base::is_space(*p)) ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* const first = p;

    // One pass over the run: its extent, and its digits as an integer with
    // the count of all and of fraction digits.
    uint64_t mantissa = 0;
    for (; p != end && base::is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    size_t digits = static_cast<size_t>(p - first), fraction = 0;
    if (p != end && *p == '.') {
        const char* q = p + 1;
        for (; q != end && base::is_digit(*q); ++q) mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
        fraction = static_cast<size_t>(q - (p + 1));
        digits += fraction;
        p = q;
    }
    if (digits == 0) {
        std::string_view rest(first, static_cast<size_t>(end - first));
        if (starts_with_folded(rest, "inf")) {
            double inf = std::numeric_limits<double>::infinity();
            return negative ? -inf : inf;
        }
        if (starts_with_folded(rest, "nan")) {
            double nan = std::numeric_limits<double>::quiet_NaN();
            return negative ? -nan : nan;
        }
        return 0.0;
    }
    bool exponent = false;
    if (p != end && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        if (q != end && (*q == '+' || *q == '-')) ++q;
        if (q != end && base::is_digit(*q)) {
            while (q != end && base::is_digit(*q)) ++q;
            p = q;
            exponent = true;
        }
    }
    double value;
    if (!exponent && digits <= 15)
        // Below 10^15 the integer is exact, and dividing by an exact power of
        // ten rounds once, correctly.
        value = static_cast<double>(mantissa) / detail::exact_powers_of_ten[fraction];
    else
        value = decimal_value(first, p);
    return negative ? -value : value;
}

std::vector<std::string_view> comma_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    for (;;) {
        size_t comma = line.find(',', pos);
        if (comma == std::string_view::npos) {
            fields.push_back(line.substr(pos));
            break;
        }
        fields.push_back(line.substr(pos, comma - pos));
        pos = comma + 1;
    }
    while (!fields.empty() && fields.back().empty()) fields.pop_back();
    return fields;
}

std::string today_date(const base::host& host) {
    std::time_t now = host.now();
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
    return buf;
}

std::string number_text(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    return buf;
}

bool name_matches(std::string_view name, std::string_view prefix, size_t digits, std::string_view suffix,
                  bool fold_case, bool whole) {
    size_t need = prefix.size() + digits + suffix.size();
    if (name.size() < need || (whole && name.size() != need)) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (fold_case ? base::to_lower(name[i]) != base::to_lower(prefix[i]) : name[i] != prefix[i]) return false;
    for (size_t i = 0; i < digits; ++i)
        if (!base::is_digit(name[prefix.size() + i])) return false;
    std::string_view tail = name.substr(prefix.size() + digits, suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
        if (fold_case ? base::to_lower(tail[i]) != base::to_lower(suffix[i]) : tail[i] != suffix[i]) return false;
    return true;
}

bool ends_with_folded(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    std::string_view tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
        if (base::to_lower(tail[i]) != base::to_lower(suffix[i])) return false;
    return true;
}

}  // namespace integrators

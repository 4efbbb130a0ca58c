#include "integrators/tabelon.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "integrators/readers.h"
#include "integrators/tabelon_instant_sales.h"

namespace integrators {

namespace {

// Table numbers have four digits: nothing above this can be excluded.
constexpr uint64_t largest_table = 9999;
// Bounds are read saturated here, far enough above largest_table that the
// comparisons below stay right, so a bound of any length costs nothing.
constexpr uint64_t saturated = 1000000;

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!base::is_digit(c)) return false;
    return true;
}

uint64_t bound_value(std::string_view digits) {
    uint64_t v = 0;
    for (char c : digits) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > saturated) v = saturated;
    }
    return v;
}

uint64_t power_of_ten(size_t n) {
    uint64_t v = 1;
    for (size_t i = 0; i < n && v < saturated; ++i) v *= 10;
    return v;
}

void add_tables(uint64_t lo, uint64_t hi, text_set& out) {
    if (hi > largest_table) hi = largest_table;
    for (uint64_t x = lo; x <= hi; ++x) out.insert(std::to_string(x));
}

}  // namespace

void add_autocs_piece(std::string_view piece, text_set& out) {
    size_t colon = piece.find(':');
    std::string_view a = colon == std::string_view::npos ? std::string_view() : piece.substr(0, colon);
    std::string_view b = colon == std::string_view::npos ? std::string_view() : piece.substr(colon + 1);
    if (!all_digits(a) || !all_digits(b)) {
        out.emplace(piece);
        return;
    }
    if (a.size() == 1 || a[0] != '0') {
        uint64_t lo = bound_value(a), hi = bound_value(b);
        if (lo <= hi) add_tables(lo, hi, out);
        return;
    }
    // A first bound such as "01" counts up as text with its width kept
    // ("01", "02", ... "99", "100", ...) until it equals the second bound or
    // grows longer than it. Only the entries without a leading zero can
    // equal a table number's text, so the matching tables are computed
    // instead of enumerated.
    const size_t width = a.size();
    if (b.size() < width || width > 4) return;
    const uint64_t lo = bound_value(a);
    uint64_t hi;
    if (b.size() == width) {
        uint64_t vb = bound_value(b);
        hi = vb >= lo ? vb : power_of_ten(width) - 1;
    } else {
        hi = b[0] != '0' ? bound_value(b) : power_of_ten(b.size()) - 1;
    }
    uint64_t first_plain = power_of_ten(width - 1);
    add_tables(lo > first_plain ? lo : first_plain, hi, out);
}

text_set extract_autocs_from_locals(const std::string& path) {
    text_set out;
    line_reader reader(path);
    std::string_view line;
    while (reader.next(line)) {
        if (line.find("4096") == std::string_view::npos) continue;
        field list = fixed_field(line, 47, 32);
        if (!list) continue;
        for (std::string_view piece : comma_fields(trim_end(*list))) add_autocs_piece(piece, out);
    }
    return out;
}

std::optional<double> read_tabelon_temp_file(const std::string& path) {
    // Only the size up to 201 bytes and bytes 156 to 163 matter.
    unsigned char bytes[201];
    size_t got = 0;
    int fd = base::open_regular(path);
    if (fd >= 0) {
        while (got < sizeof bytes) {
            ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    if (got == 200) return 0.0;
    if (got < 164) return std::nullopt;
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[156 + i];
    return std::bit_cast<double>(bits);
}

day_file choose_day_file(const std::string& data, const std::string& fixed, char letter, const std::string& date,
                         bool list) {
    std::string fixed_path = data + "/" + fixed;
    if (base::path_exists(fixed_path)) return {fixed_path};
    std::string dated = data + "/" + letter + date + ".000";
    if (!list || base::path_exists(dated)) return {dated};
    if (auto names = base::list_directory(data)) {
        const char prefix[2] = {letter, 0};
        for (const std::string& name : *names)
            if (name_matches(name, prefix, 6, ".000", true, true)) return {data + "/" + name, true};
    }
    return {dated};
}

void read_header_line(std::string_view line, text_set& to_ignore) {
    // Both fields are one byte wide: trimmed, the state is "T" only when it
    // is "T", and the type has the numeric value 4 only when it is "4".
    const bool state_t = line.size() > 94 && line[94] == 'T';
    const bool type_4 = line.size() > 57 && line[57] == '4';
    if (state_t || type_4) to_ignore.emplace(trim(line.substr(0, 9)));
}

size_t text_hash::operator()(std::string_view s) const noexcept {
    if (s.size() > 16) return std::hash<std::string_view>{}(s);
    // Up to 16 bytes as two words, with overlapping loads instead of a
    // copy of variable length.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
    } else if (n >= 4) {
        uint32_t x, y;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + n - 4, 4);
        a = x;
        b = y;
    } else if (n > 0) {
        a = p[0] | (uint64_t(p[n / 2]) << 8) | (uint64_t(p[n - 1]) << 16);
    }
    uint64_t h = (a ^ (uint64_t(n) << 56)) * 0x9e3779b97f4a7c15ULL;
    h ^= (b + (h >> 29)) * 0xc2b2ae3d27d4eb4fULL;
    return static_cast<size_t>(h ^ (h >> 32));
}

namespace {

uint64_t load8(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

double vat_divisor(double rate) { return (rate / 100) + 1; }

[[noreturn, gnu::cold, gnu::noinline]] void throw_division_by_zero() {
    throw base::error("Illegal division by zero");
}

// The last column of the VAT rate field: a line at least this long holds
// every field of the sum whole.
constexpr size_t whole_fields_line = 97;

}  // namespace

detail_adder::detail_adder(const text_set& ignore, bool with_net)
    : to_ignore(ignore), net(with_net), remembered(std::make_unique<remembered_fields>()) {
    for (const std::string& number : to_ignore) {
        const size_t h = text_hash{}(number) & (64 * std::size(maybe_ignored) - 1);
        maybe_ignored[h >> 6] |= uint64_t(1) << (h & 63);
    }
    // A line with every field whole has no line end before byte 96, so its
    // bytes 47 to 54 and 67 to 74 never match an empty slot.
    for (remembered_quantity& slot : remembered->quantity) slot.bytes = line_feeds;
    for (remembered_rest& slot : remembered->rest) slot.bytes[0] = line_feeds;
}

bool detail_adder::look_up(const char* raw) {
    last_number_head = load8(raw);
    last_number_tail = load8(raw + 1);
    // Most numbers are aligned right: blanks, then bytes that are not white
    // space up to the last. Those are cut without a loop.
    const uint64_t not_blank = last_number_head ^ 0x2020202020202020ULL;
    const size_t lead = not_blank ? static_cast<size_t>(std::countr_zero(not_blank)) / 8 : 8;
    const std::string_view number = !base::is_space(raw[lead]) && !base::is_space(raw[8])
                                        ? std::string_view(raw + lead, 9 - lead)
                                        : base::trim(std::string_view(raw, 9), base::is_space);
    const size_t h = text_hash{}(number) & (64 * std::size(maybe_ignored) - 1);
    last_ignored = (maybe_ignored[h >> 6] >> (h & 63)) & 1 ? to_ignore.find(number) != to_ignore.end() : false;
    return last_ignored;
}

[[gnu::always_inline]] inline bool detail_adder::ignored(const char* line) {
    if (((load8(line) ^ last_number_head) | (load8(line + 1) ^ last_number_tail)) == 0) return last_ignored;
    return look_up(line);
}

[[gnu::always_inline]] inline double detail_adder::quantity_of(remembered_fields& memo, const char* line) {
    const uint64_t bytes = load8(line + 47);
    remembered_quantity& slot =
        memo.quantity[(bytes * 0x9e3779b97f4a7c15ULL) >> (64 - std::countr_zero(quantity_slots))];
    if (slot.bytes != bytes) slot = {bytes, fixed_numeric_value<8>(line + 47)};
    return slot.value;
}

[[gnu::always_inline]] inline const detail_adder::remembered_rest& detail_adder::rest_of(remembered_fields& memo,
                                                                                      const char* line) {
    const uint64_t a = load8(line + 67), b = load8(line + 75), c = load8(line + 83), d = load8(line + 89);
    const uint64_t mixed = ((a ^ (b >> 5)) + (c ^ (d << 3))) * 0xff51afd7ed558ccdULL;
    remembered_rest& slot = memo.rest[mixed >> (64 - std::countr_zero(rest_slots))];
    if (((slot.bytes[0] ^ a) | (slot.bytes[1] ^ b) | (slot.bytes[2] ^ c) | (slot.bytes[3] ^ d)) != 0)
        slot = {{a, b, c, d},
                fixed_numeric_value<12>(line + 67),
                fixed_numeric_value<12>(line + 79),
                vat_divisor(fixed_numeric_value<6>(line + 91))};
    return slot;
}

template <bool with_net>
[[gnu::always_inline]] inline void detail_adder::add_counted(detail_sums& to, double quantity, double numerator,
                                                             double denominator, double discount, double offer,
                                                             double divisor) {
    const double line_total = quantity * ((numerator / denominator - discount) - offer);
    if (divisor == 0) [[unlikely]] {
        sums = to;  // the lines before this one stay added, as they would one by one
        throw_division_by_zero();
    }
    to.total_w_tax += line_total;
    if (with_net) to.total_wo_tax += line_total / divisor;
}

void detail_adder::add(std::string_view line) {
    if (line.size() < 14 || line[13] != '1' || (!to_ignore.empty() && ignored(line.data()))) return;
    // The numeric value skips leading white space and ignores what follows
    // the number, so trimming the fields first would change nothing.
    const double quantity = numeric_value(fixed_field(line, 47, 8)), price = numeric_value(fixed_field(line, 55, 12)),
                 discount = numeric_value(fixed_field(line, 67, 12)), offer = numeric_value(fixed_field(line, 79, 12)),
                 divisor = vat_divisor(numeric_value(fixed_field(line, 91, 6)));
    if (net)
        add_counted<true>(sums, quantity, price, 1.0, discount, offer, divisor);
    else
        add_counted<false>(sums, quantity, price, 1.0, discount, offer, divisor);
}

template <bool with_net>
void detail_adder::add_whole_lines(std::string_view lines) {
    static_assert(std::has_single_bit(quantity_slots) && std::has_single_bit(rest_slots));
    const bool any_ignored = !to_ignore.empty();
    remembered_fields& memo = *remembered;
    const char* at = lines.data();
    const char* const end = at + lines.size();
#if defined(__SSE2__)
    // Lines with every field whole, seen in their first 112 bytes (no line
    // end in the first 96, one in the 16 after), take a way of their own.
    // The next such line is expected as long as the last one, so that where
    // it starts is known before its end is found.
    unsigned expected = 2;  // 1 << (length - 97)
    size_t expected_length = 98;
#endif
    // The sums stay in registers here; add and the caller see them in sums.
    detail_sums running = sums;
    for (;;) {
#if defined(__SSE2__)
        if (end - at >= 112) {
            const __m128i nl = _mm_set1_epi8('\n');
            auto ends = [&](int from) {
                return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + from)), nl);
            };
            const __m128i head = _mm_or_si128(
                _mm_or_si128(_mm_or_si128(ends(0), ends(16)), _mm_or_si128(ends(32), ends(48))),
                _mm_or_si128(ends(64), ends(80)));
            const unsigned tail = static_cast<unsigned>(_mm_movemask_epi8(ends(96)));
            if (_mm_movemask_epi8(head) == 0 && tail != 0) {
                if ((tail & (2 * expected - 1)) != expected) {
                    expected = tail & (0u - tail);
                    expected_length = whole_fields_line + static_cast<size_t>(std::countr_zero(tail));
                }
                if (at[13] == '1' && !(any_ignored && ignored(at))) {
                    const decimal_quotient price = fixed_numeric_quotient<12>(at + 55);
                    const remembered_rest& rest = rest_of(memo, at);
                    add_counted<with_net>(running, quantity_of(memo, at), price.numerator, price.denominator,
                                          rest.discount, rest.offer, rest.divisor);
                }
                at += expected_length;
                continue;
            }
        }
#endif
        if (at == end) break;
        const void* nl = std::memchr(at, '\n', static_cast<size_t>(end - at));
        const size_t length =
            nl ? static_cast<size_t>(static_cast<const char*>(nl) - at) + 1 : static_cast<size_t>(end - at);
        sums = running;
        add(std::string_view(at, length));
        running = sums;
        at += length;
    }
    sums = running;
}

void detail_adder::add_lines(std::string_view lines) {
    if (net)
        add_whole_lines<true>(lines);
    else
        add_whole_lines<false>(lines);
}

total QV__Client__Tabelon__today_sells(const handler_context& context, const config::node& front_office) {
    if (config::is_set(config::lookup(front_office, "use_instant_sales")))
        tabelon_instant_sales(context.host, context.server, context.dirs.start, context.memory, front_office);

    const std::string dir = config::text_of(config::lookup(front_office, "dir"));
    const std::string data = dir + "/files/data";
    const std::string temp = dir + "/temp";
    if (!base::is_directory(data)) return total::number(0);

    const std::string date = today_date(context.host);
    const std::string headers = choose_day_file(data, "fdocheader.000", 'c', date).path;
    if (!base::path_exists(headers)) return total::number(0);
    const std::string details = choose_day_file(data, "fdocdetail.000", 'd', date).path;

    text_set to_ignore;
    std::string_view lines;
    {
        line_reader reader(headers);
        while (reader.next_lines(lines))
            for_each_line(lines, [&](const char* from, const char* to) {
                read_header_line(std::string_view(from, static_cast<size_t>(to - from)), to_ignore);
            });
    }
    const bool without_vat = config::is_set(config::lookup(front_office, "today_total_without_vat"));
    detail_adder adder(to_ignore, without_vat);
    {
        line_reader reader(details);
        while (reader.next_lines(lines)) adder.add_lines(lines);
    }
    double result = without_vat ? adder.sums.total_wo_tax : adder.sums.total_w_tax;

    if (config::is_set(config::lookup(front_office, "use_open_tables")) ||
        config::text_of(config::lookup(front_office, "quorvel/company")) == "torvendia") {
        const text_set autocs_interval = extract_autocs_from_locals(data + "/tblntloc.000");
        int err;
        auto names = base::list_directory(temp, &err);
        if (!names) throw base::error("can't open Tabelon temp dir: " + temp + ": " + base::errno_text(err));
        for (const std::string& name : *names) {
            if (!name_matches(name, "tbln", 4, ".", false, false)) continue;
            const std::string path = temp + "/" + name;
            if (!base::is_regular_file(path)) continue;
            const int table = std::stoi(name.substr(4, 4));
            if (autocs_interval.count(std::to_string(table))) continue;
            std::optional<double> amount = read_tabelon_temp_file(path);
            if (amount && *amount != 0) result += *amount;
        }
    }
    return total::number(result);
}

}  // namespace integrators

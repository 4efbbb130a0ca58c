#include "integrators/tabelon.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "integrators/readers.h"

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
        if (c < '0' || c > '9') return false;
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
    int err;
    int fd = base::open_regular(path, err);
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

std::string choose_day_file(const std::string& data, const std::string& fixed, char letter,
                            const std::string& date) {
    std::string fixed_path = data + "/" + fixed;
    if (base::path_exists(fixed_path)) return fixed_path;
    std::string dated = data + "/" + letter + date + ".000";
    if (base::path_exists(dated)) return dated;
    int err;
    if (auto names = list_directory(data, err)) {
        const char prefix[2] = {letter, 0};
        for (const std::string& name : *names)
            if (name_matches(name, prefix, 6, ".000", true, true)) return data + "/" + name;
    }
    return dated;
}

void read_header_line(std::string_view line, text_set& to_ignore) {
    std::string_view number = trim(line.substr(0, 9));
    field state = trim(fixed_field(line, 94, 1));
    if (state && *state == "T") {
        to_ignore.emplace(number);
        return;
    }
    if (numeric_value(trim(fixed_field(line, 57, 1))) == 4) to_ignore.emplace(number);
}

size_t text_hash::operator()(std::string_view s) const noexcept {
    if (s.size() > 16) return std::hash<std::string_view>{}(s);
    uint64_t a = 0, b = 0;
    std::memcpy(&a, s.data(), s.size() < 8 ? s.size() : 8);
    if (s.size() > 8) std::memcpy(&b, s.data() + 8, s.size() - 8);
    uint64_t h = (a ^ (s.size() << 56)) * 0x9e3779b97f4a7c15ULL;
    h ^= (b + (h >> 29)) * 0xc2b2ae3d27d4eb4fULL;
    return static_cast<size_t>(h ^ (h >> 32));
}

void detail_adder::add(std::string_view line) {
    if (line.size() < 14 || line[13] != '1') return;
    if (!to_ignore.empty()) {
        std::string_view raw = line.substr(0, 9);
        if (!looked_up || raw != last_number) {
            last_number.assign(raw);
            last_ignored = to_ignore.find(trim(raw)) != to_ignore.end();
            looked_up = true;
        }
        if (last_ignored) return;
    }
    // The numeric value skips leading white space and ignores what follows
    // the number, so trimming the fields first would change nothing.
    const double q = numeric_value(fixed_field(line, 47, 8));
    const double p = numeric_value(fixed_field(line, 55, 12));
    const double d = numeric_value(fixed_field(line, 67, 12));
    const double o = numeric_value(fixed_field(line, 79, 12));
    const double v = numeric_value(fixed_field(line, 91, 6));
    const double t = q * ((p - d) - o);
    const double divisor = (v / 100) + 1;
    if (divisor == 0) throw base::error("Illegal division by zero");
    sums.total_w_tax += t;
    sums.total_wo_tax += t / divisor;
}

total QV__Client__Tabelon__today_sells(const handler_context& context, const config::node& front_office) {
    if (config::is_set(config::lookup(front_office, "use_instant_sales")) && context.before.tabelon_instant_sales)
        context.before.tabelon_instant_sales(front_office);

    const std::string dir = config::text_of(config::lookup(front_office, "dir"));
    const std::string data = dir + "/files/data";
    const std::string temp = dir + "/temp";
    if (!base::is_directory(data)) return total::number(0);

    const std::string date = today_date(context.host);
    const std::string headers = choose_day_file(data, "fdocheader.000", 'c', date);
    const std::string details = choose_day_file(data, "fdocdetail.000", 'd', date);
    if (!base::path_exists(headers)) return total::number(0);

    text_set to_ignore;
    std::string_view line;
    {
        line_reader reader(headers);
        while (reader.next(line)) read_header_line(line, to_ignore);
    }
    detail_adder adder(to_ignore);
    {
        line_reader reader(details);
        while (reader.next(line)) adder.add(line);
    }
    const detail_sums& sums = adder.sums;
    double result = config::is_set(config::lookup(front_office, "today_total_without_vat")) ? sums.total_wo_tax
                                                                                           : sums.total_w_tax;

    if (config::is_set(config::lookup(front_office, "use_open_tables")) ||
        config::text_of(config::lookup(front_office, "quorvel/company")) == "torvendia") {
        const text_set autocs_interval = extract_autocs_from_locals(data + "/tblntloc.000");
        int err;
        auto names = list_directory(temp, err);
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

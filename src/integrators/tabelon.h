// Today's total of a Tabelon point of sale, from the day's document headers
// and details in its data directory and, when asked for, the amounts of the
// tables still open in its temp directory. The files belong to the point of
// sale: nothing here writes them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "integrators/dispatch.h"

namespace integrators {

// Hash set of texts that is looked up with views, without a copy. Document
// numbers and table entries are short: up to 16 bytes are mixed as two words.
struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
};
using text_set = std::unordered_set<std::string, text_hash, std::equal_to<>>;

// The handler of QV__Client__Tabelon and QV__Client__Integrators__OnlineTabelon.
// Reads frontoffice dir, use_instant_sales, today_total_without_vat,
// use_open_tables and quorvel/company. Makes the instant-sales upload
// (tabelon_instant_sales) first when use_instant_sales is set. Returns a number: 0 without a data
// directory or a headers file; else the gross sum of the details (the net sum
// with today_total_without_vat set), plus the open tables with
// use_open_tables set or company "torvendia". Throws base::error with
// "Illegal division by zero" (a counted detail with a VAT rate of -100) or
// "can't open Tabelon temp dir: {temp}: {reason}".
total QV__Client__Tabelon__today_sells(const handler_context& context, const config::node& front_office);

// A file of the day in a Tabelon data directory.
struct day_file {
    std::string path;
    bool listed = false;  // found by listing the directory, not by its names
};

// The file of one kind in data for the day date ({yy}{mm}{dd}): the fixed
// name when anything exists there, else the dated name "{letter}{date}.000"
// when anything exists there, else (with list set) the first listed entry
// named letter, six digits and ".000" (letter case ignored); failing all, the
// dated name. fixed is "fdocheader.000", letter 'c' (or "fdocdetail.000",
// 'd', and so on). The totals list for both their files, the upload for its
// headers only (see resolve_upload_files).
day_file choose_day_file(const std::string& data, const std::string& fixed, char letter, const std::string& date,
                         bool list = true);

// Working sums of the detail lines.
struct detail_sums {
    double total_w_tax = 0;
    double total_wo_tax = 0;
};

// Adds one header line's document number to to_ignore when its state is "T"
// or its type has the numeric value 4.
void read_header_line(std::string_view line, text_set& to_ignore);

// Adds detail lines to the sums in file order, skipping those whose
// operation is not "1" or whose document is in to_ignore. Throws base::error
// "Illegal division by zero" for a counted line with a VAT rate of -100,
// whichever sum is asked for.
struct detail_adder {
    const text_set& to_ignore;
    // Whether total_wo_tax is summed as well (it stays 0 otherwise): it
    // costs a division a line, and only a total without VAT needs it.
    const bool net;
    detail_sums sums;
    // Eight line feeds: no number, and no field of a line with every field
    // whole, holds them, so they stand for "none yet".
    static constexpr uint64_t line_feeds = 0x0A0A0A0A0A0A0A0AULL;
    // The last document looked up, by its 9 raw bytes as bytes 0 to 7 and 1
    // to 8 (line feeds before the first look-up): detail lines come grouped
    // by document.
    uint64_t last_number_head = line_feeds, last_number_tail = line_feeds;
    bool last_ignored = false;
    // One bit per hash of the numbers in to_ignore: a number whose bit is
    // clear is not there, without a look into the set.
    std::array<uint64_t, 1024> maybe_ignored{};

    // The values of the fields of a line but its price, remembered by their
    // bytes: sales files repeat them. A slot is chosen by the bytes, so
    // values that take turns mostly stay. The quantity (columns 47 to 54)
    // has few values; the discount, offer and VAT rate (67 to 96) go
    // together.
    struct remembered_quantity {
        uint64_t bytes;  // all line feeds: an empty slot
        double value;
    };
    struct alignas(64) remembered_rest {
        uint64_t bytes[4];  // 67-74, 75-82, 83-90, 89-96; bytes[0] all line feeds: empty
        double discount, offer, divisor;  // divisor: VAT rate / 100 + 1
    };
    static constexpr size_t quantity_slots = 64, rest_slots = 1024;
    // On the heap: 65 KiB.
    struct remembered_fields {
        std::array<remembered_quantity, quantity_slots> quantity;
        std::array<remembered_rest, rest_slots> rest;
    };
    std::unique_ptr<remembered_fields> remembered;

    detail_adder(const text_set& ignore, bool with_net);
    // Adds one line (its end, if any, included) by the rules, field by field.
    void add(std::string_view line);
    // Adds every line of lines (one after the other, each with its end but
    // the last one, which may have none), as add would one by one: lines
    // with every field whole take a path of their own, every other line
    // goes through add's.
    void add_lines(std::string_view lines);

private:
    // Whether the line at line (at least 14 bytes, operation "1") is left
    // out by its document, with to_ignore not empty.
    bool ignored(const char* line);
    // add_lines, with or without the net sum.
    template <bool with_net>
    void add_whole_lines(std::string_view lines);
    // Looks the document of the number's 9 raw bytes up in to_ignore.
    bool look_up(const char* raw);
    // Adds a counted line to to: quantity * ((price - discount) - offer),
    // and that over divisor for the net sum. The price is numerator /
    // denominator. A divisor of 0 throws, with to (the lines before) left in
    // sums.
    template <bool with_net>
    void add_counted(detail_sums& to, double quantity, double numerator, double denominator, double discount,
                     double offer, double divisor);
    // The remembered fields of a line at line of at least 97 bytes, which
    // holds every field whole.
    static double quantity_of(remembered_fields& memo, const char* line);
    static const remembered_rest& rest_of(remembered_fields& memo, const char* line);
};

// The excluded table entries of the locals file at path: the table lists
// (columns 47-78) of lines containing "4096", pieces "a:b" expanded (never
// past 9999), other pieces kept as written. A file that cannot be opened
// gives the empty set.
text_set extract_autocs_from_locals(const std::string& path);

// The entries one locals piece adds; exposed for tests. A range whose first
// bound has more than one digit and a leading zero ("01:05") counts up as
// text with its width kept, so only its entries without a leading zero can
// match a table ("00:15" excludes 10 to 15, "01:05" nothing).
void add_autocs_piece(std::string_view piece, text_set& out);

// The open amount of an open-table file: none when the file is shorter than
// 164 bytes (or cannot be opened), 0 when it is exactly 200 bytes, else the
// little-endian double in bytes 156 to 163.
std::optional<double> read_tabelon_temp_file(const std::string& path);

}  // namespace integrators

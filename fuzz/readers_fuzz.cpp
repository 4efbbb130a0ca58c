// The shared readers of the sales integrators: the numeric value of a text
// (against the C library's conversion of the run it reads), comma fields,
// fixed-column fields, trimming, and line_reader against split_lines through
// a file.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/text.h"
#include "fuzz_support.h"
#include "integrators/readers.h"

namespace {

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

bool digit(char c) { return c >= '0' && c <= '9'; }

bool starts_folded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if ((text[i] | 0x20) != prefix[i]) return false;
    return true;
}

// The value numeric_value must give, by its documented rules: the decimal
// run cut out by hand and converted by strtod, which rounds to nearest.
double expected_value(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && base::is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t first = i;
    while (i < text.size() && digit(text[i])) ++i;
    bool any = i > first;
    if (i < text.size() && text[i] == '.') {
        size_t j = i + 1;
        while (j < text.size() && digit(text[j])) ++j;
        if (j > i + 1 || any) {
            any = true;
            i = j;
        }
    }
    if (!any) {
        // Without a digit the sign is dropped: "-" is 0, not -0.
        const std::string_view rest = text.substr(first);
        const double inf = std::numeric_limits<double>::infinity();
        if (starts_folded(rest, "inf")) return negative ? -inf : inf;
        if (starts_folded(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
        return 0.0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && digit(text[j])) {
            while (j < text.size() && digit(text[j])) ++j;
            i = j;
        }
    }
    const double value = std::strtod(std::string(text.substr(first, i - first)).c_str(), nullptr);
    return negative ? -value : value;
}

// Going through a file costs a hundred times the rest: only inputs whose
// first byte is a multiple of 4 take that way, and those whose first byte is
// a multiple of 16 are repeated past the reader's block of 64 KiB.
void check_lines(std::string_view input) {
    if (input.empty() || static_cast<unsigned char>(input[0]) % 4 != 0) return;
    std::string content(input);
    if (static_cast<unsigned char>(input[0]) % 16 == 0)
        while (content.size() < 70000) content.append(input);
    static const std::string path = fuzz::scratch_dir() + "/lines";
    fuzz::write_file(path, content);
    std::vector<std::string_view> expected = integrators::split_lines(content);
    integrators::line_reader reader(path);
    fuzz::expect(reader.opened(), "the file opens");
    std::string_view line;
    size_t n = 0;
    while (reader.next(line)) {
        fuzz::expect(n < expected.size() && line == expected[n], "line_reader gives the lines of split_lines");
        ++n;
    }
    fuzz::expect(n == expected.size(), "line_reader gives every line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    fuzz::expect(same(integrators::numeric_value(text), expected_value(text)),
                 "the numeric value is the C library's conversion of the run it reads");

    std::vector<std::string_view> fields = integrators::comma_fields(text);
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) joined.append(i ? "," : "").append(fields[i]);
    std::string_view kept = text.substr(0, text.find_last_not_of(',') + 1);
    if (text.find_first_not_of(',') == std::string_view::npos) kept = {};
    fuzz::expect(joined == kept, "comma fields join back to the line without its final commas");

    if (size >= 2) {
        size_t col = data[0], width = data[1];
        integrators::field f = integrators::fixed_field(text, col, width);
        fuzz::expect(f.has_value() == (col <= size), "a field is absent only past the end");
        if (f) fuzz::expect(f->size() <= width && f->data() == text.data() + col, "a field is a view at its column");
        integrators::field t = integrators::trim(f);
        if (t) fuzz::expect(t->empty() || (!base::is_space(t->front()) && !base::is_space(t->back())),
                            "trimmed fields have no white space at their ends");
    }
    check_lines(text);
    return 0;
}

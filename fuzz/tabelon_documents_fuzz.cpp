// The Tabelon fixed-column readers: header lines fill the documents to leave
// out, detail lines add up. The input holds the header lines, a line
// "####", then the detail lines.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "fuzz_support.h"
#include "integrators/readers.h"
#include "integrators/tabelon.h"

namespace {

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [headers, detail_lines] = fuzz::split_at(fuzz::as_text(data, size), "####\n");
    const std::string_view details = detail_lines;  // clang 14 lambdas cannot capture a structured binding
    integrators::text_set to_ignore;
    for (std::string_view line : integrators::split_lines(headers)) integrators::read_header_line(line, to_ignore);

    // All the lines at once, lines with every field whole on a path of their
    // own, fields remembered by their bytes: the same sums and the same
    // failure as adding the lines one by one (after a failure, the sums of
    // the lines before it). Also with the lines handed out in pieces of two,
    // as a line reader may cut them.
    auto fails = [](auto adding) {
        try {
            adding();
            return false;
        } catch (const base::error&) {
            return true;
        }
    };
    integrators::detail_adder whole(to_ignore, true);
    const bool whole_failed = fails([&] { whole.add_lines(details); });
    integrators::detail_adder pieces(to_ignore, true);
    const bool pieces_failed = fails([&] {
        const std::vector<std::string_view> lines = integrators::split_lines(details);
        for (size_t i = 0; i < lines.size(); i += 2) {
            const std::string_view last = lines[std::min(i + 2, lines.size()) - 1];
            pieces.add_lines(std::string_view(lines[i].data(), last.data() + last.size() - lines[i].data()));
        }
    });
    fuzz::expect(pieces_failed == whole_failed, "pieces fail where the whole text fails");
    fuzz::expect(same(pieces.sums.total_w_tax, whole.sums.total_w_tax), "gross sum the same in pieces");
    fuzz::expect(same(pieces.sums.total_wo_tax, whole.sums.total_wo_tax), "net sum the same in pieces");

    // Without the net sum: the same gross sum and the same failure.
    integrators::detail_adder gross_only(to_ignore, false);
    const bool gross_only_failed = fails([&] { gross_only.add_lines(details); });
    fuzz::expect(gross_only_failed == whole_failed, "fails the same without the net sum");
    fuzz::expect(same(gross_only.sums.total_w_tax, whole.sums.total_w_tax), "gross sum the same without the net");

    // The adder remembers the last document it looked up; adding each line
    // on its own must give the same sums.
    integrators::detail_adder adder(to_ignore, true);
    integrators::detail_sums alone;
    for (std::string_view line : integrators::split_lines(details)) {
        bool failed = false, failed_alone = false;
        try {
            adder.add(line);
        } catch (const base::error& e) {
            fuzz::expect(std::string_view(e.what()) == "Illegal division by zero", "the only detail error");
            failed = true;
        }
        integrators::detail_adder single(to_ignore, true);
        try {
            single.add(line);
        } catch (const base::error&) {
            failed_alone = true;
        }
        fuzz::expect(failed == failed_alone, "a line fails the same way alone");
        if (failed) {
            fuzz::expect(whole_failed, "the whole text fails where a line fails");
            fuzz::expect(same(whole.sums.total_w_tax, adder.sums.total_w_tax), "gross sum before the failure");
            fuzz::expect(same(whole.sums.total_wo_tax, adder.sums.total_wo_tax), "net sum before the failure");
            return 0;
        }
        alone.total_w_tax += single.sums.total_w_tax;
        alone.total_wo_tax += single.sums.total_wo_tax;
    }
    fuzz::expect(same(adder.sums.total_w_tax, alone.total_w_tax), "gross sum independent of the remembered document");
    fuzz::expect(same(adder.sums.total_wo_tax, alone.total_wo_tax), "net sum independent of the remembered document");
    fuzz::expect(!whole_failed, "the whole text fails only where a line fails");
    fuzz::expect(same(whole.sums.total_w_tax, adder.sums.total_w_tax), "gross sum the same for the whole text");
    fuzz::expect(same(whole.sums.total_wo_tax, adder.sums.total_wo_tax), "net sum the same for the whole text");
    return 0;
}

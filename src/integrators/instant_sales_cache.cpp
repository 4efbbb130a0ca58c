/*
 * Names, reads, extends and removes the cache files of instant sales in the start directory, each
 * a list of keys with one key per line. The end of a file's name comes from the front office's own
 * data, so new data leads to a new file, and cleanup_cache_files then removes the marked files
 * other than the current one. parse_cache turns a file's content into a set of views into a single
 * stored string, and append_cache_keys writes lines in the form that parse_cache reads.
 */
#include "integrators/instant_sales_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "integrators/readers.h"

namespace integrators {

namespace {

// The leading run of digits of text from pos, moving pos past it.
std::string_view digit_run(std::string_view text, size_t& pos) {
    size_t begin = pos;
    while (pos < text.size() && base::is_digit(text[pos])) ++pos;
    return text.substr(begin, pos - begin);
}

// Compares two runs of digits by their value, whatever their length.
int compare_values(std::string_view a, std::string_view b) {
    while (!a.empty() && a.front() == '0') a.remove_prefix(1);
    while (!b.empty() && b.front() == '0') b.remove_prefix(1);
    // With leading zeros gone, the longer run is the larger number and runs of equal length
    // compare like text. Nothing is converted to an integer, so a long run can't overflow: "0100"
    // becomes "100" and beats "99".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

}  // namespace

// Reorders month/day/year into year, month, day and keeps the digits as written: "1/31/2015\n"
// gives "2015131". Whatever follows the year is ignored, and a text of another shape gives the
// empty ending.
std::string tabelon_cache_ending(std::string_view tblndata) {
    size_t pos = 0;
    std::string_view month = digit_run(tblndata, pos);
    if (month.empty() || pos >= tblndata.size() || tblndata[pos] != '/') return {};
    ++pos;
    std::string_view day = digit_run(tblndata, pos);
    if (day.empty() || pos >= tblndata.size() || tblndata[pos] != '/') return {};
    ++pos;
    std::string_view year = digit_run(tblndata, pos);
    if (year.empty()) return {};
    return std::string(year) + std::string(month) + std::string(day);
}

std::optional<std::string> tabelon_instant_sales_cache_file(const std::string& start, const config::node& fo) {
    const std::string path = config::text_of(config::lookup(fo, "dir")) + "/files/data/tblndata.000";
    const std::optional<std::string> content = base::read_regular_file(path, base::no_cap);
    // Only a file that can't be read gives no name; a malformed one still gives a name, which then
    // stops at the underscore.
    if (!content) return std::nullopt;
    return start + "/.tabelon_" + std::string(cache_marker) + "_" + tabelon_cache_ending(*content);
}

std::optional<std::string> pennick_cache_ending(const std::vector<std::string>& names) {
    std::optional<std::string_view> best;
    for (const std::string& name : names) {
        // Five characters are the least that leave one digit in front of ".csv".
        if (name.size() < 5 || !ends_with_folded(name, ".csv")) continue;
        std::string_view digits = std::string_view(name).substr(0, name.size() - 4);
        size_t pos = 0;
        if (digit_run(digits, pos).size() != digits.size()) continue;
        // best views into names, which outlives it. Only a larger value replaces it, so the first
        // of two equal numbers stays.
        if (!best || compare_values(digits, *best) > 0) best = digits;
    }
    if (!best || compare_values(*best, "0") <= 0) return std::nullopt;
    // Skips the first digit and keeps the next six: "2150131" gives "20150131". A number of fewer
    // than seven digits gives just "20".
    return "20" + (best->size() >= 7 ? std::string(best->substr(1, 6)) : std::string());
}

std::optional<std::string> pennick_instant_sales_cache_file(const std::string& start, const config::node& fo) {
    auto names = base::list_directory(config::text_of(config::lookup(fo, "dir")) + "/dados");
    if (!names) return std::nullopt;
    std::optional<std::string> ending = pennick_cache_ending(*names);
    if (!ending) return std::nullopt;
    return start + "/.pennick_" + std::string(cache_marker) + "_" + *ending;
}

void cleanup_cache_files(const std::string& start, const std::string& current) {
    int err;
    auto names = base::list_directory(start, &err);
    if (!names) throw base::error("can't opendir " + start + ": " + base::errno_text(err));
    for (const std::string& name : *names) {
        if (name.find(cache_marker) == std::string::npos) continue;
        const std::string path = start + "/" + name;
        // Paths are compared as text, so current must be built from the same spelling of start, or
        // the current file would be removed too.
        if (path != current) ::unlink(path.c_str());
    }
}

size_t key_hash::operator()(std::string_view s) const noexcept {
    // Copied with memcpy because a key can start at an address that is not aligned for a 64-bit
    // read.
    auto load = [&](size_t at) {
        uint64_t w;
        std::memcpy(&w, s.data() + at, 8);
        return w;
    };
    // A long key is hashed from its length and its first and last 16 bytes alone, so keys that
    // differ only in the middle share a hash.
    if (s.size() > 32) return of_long(s.size(), load(0), load(8), load(s.size() - 16), load(s.size() - 8));
    uint64_t h = s.size() * 0x9e3779b97f4a7c15ULL;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        h = (h ^ load(i)) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
    }
    // At most seven bytes remain here. The zeros that fill the word are told apart from real zero
    // bytes by the length mixed in at the start.
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0x94d049bb133111ebULL;
    return static_cast<size_t>(h ^ (h >> 29));
}

cache_keys parse_cache(std::string content) {
    cache_keys out;
    // The views in keys point into this string. Keeping it on the heap lets the object be moved
    // without moving the characters, which a short string stored in place would not allow.
    out.content = std::make_unique<const std::string>(std::move(content));
    const std::string_view all(*out.content);
    out.keys.reserve(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t nl = all.find('\n', pos);
        // The byte before stop is dropped in every case, so an unterminated last line loses its
        // final character: "a\nbc" gives "a" and "b".
        const size_t stop = nl == std::string_view::npos ? all.size() : nl + 1;
        out.keys.emplace(all.substr(pos, stop - pos - 1), 0);
        pos = stop;
    }
    return out;
}

// Goes through parse_cache so that the views get a stored string to point into; a key that holds a
// line feed would become two.
cache_keys::cache_keys(std::initializer_list<std::string_view> given) {
    std::string text;
    for (std::string_view key : given) {
        text += key;
        text += '\n';
    }
    *this = parse_cache(std::move(text));
}

bool operator==(const cache_keys& a, const cache_keys& b) {
    if (a.size() != b.size()) return false;
    // Equal sizes and distinct keys make a check in one direction enough. The stored numbers are
    // not compared.
    bool same = true;
    a.keys.for_each([&](std::string_view key, uint32_t) { same = same && b.contains(key); });
    return same;
}

cache_keys read_cache_set(const std::string& path) {
    std::optional<std::string> content = base::read_regular_file(path, base::no_cap);
    // A file that can't be read counts as an empty set, as on the first use of a new name.
    if (!content) return {};
    return parse_cache(std::move(*content));
}

// The text is written as it stands, so each key in it must already end with a line feed.
bool append_cache_keys(const std::string& path, const key_lines& keys) {
    // On disk before the cycle goes on: the keys stand for documents the
    // server has taken.
    return base::append_file(path, keys.text, 0644, true) == 0;
}

bool append_cache_keys(const std::string& path, const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) {
        text += key;
        text += '\n';
    }
    // On disk before the cycle goes on: the keys stand for documents the
    // server has taken.
    return base::append_file(path, text, 0644, true) == 0;
}

}  // namespace integrators

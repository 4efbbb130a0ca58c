// What the instant-sales uploads remember: the process memory shared by all
// front offices (`controls`), and the per-day cache files in the start
// directory that hold the keys of the documents or rows already sent, one
// key per line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tree.h"
#include "integrators/view_index.h"

namespace integrators {

// The integrators' memory for the life of the process. Created empty at
// start and shared by every front office, so two Tabelon front offices share
// one cleanup and one first cashier size.
struct controls {
    bool tabelon_cleanup_done = false;
    bool pennick_cleanup_done = false;
    // The size of the first cashier file a Tabelon upload opened; never
    // changed once recorded.
    std::optional<uint64_t> first_cashier_size;
};

// Hash of texts of any length. A cache key begins with its document's
// header line and ends with the hex digest of its details: beyond 32 bytes,
// its first and last 16 bytes and its length are what is mixed.
struct key_hash {
    size_t operator()(std::string_view s) const noexcept;
    // The hash of a text longer than 32 bytes from its size and its words at
    // 0, 8, size - 16 and size - 8.
    static size_t of_long(size_t size, uint64_t w0, uint64_t w8, uint64_t end16, uint64_t end8) {
        uint64_t h = size * 0x9e3779b97f4a7c15ULL;
        h = (h ^ w0) * 0xbf58476d1ce4e5b9ULL;
        h = (h ^ w8 ^ (h >> 31)) * 0x94d049bb133111ebULL;
        h = (h ^ end16 ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL;
        h = (h ^ end8 ^ (h >> 31)) * 0x94d049bb133111ebULL;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// The keys of a cache file: views into its content, which it holds, so
// reading a cache costs one block of memory and no copy per key.
struct cache_keys {
    cache_keys() = default;
    // The keys given, each held as a line of its own.
    cache_keys(std::initializer_list<std::string_view> given);

    bool contains(std::string_view key) const { return keys.find(key) != nullptr; }
    bool empty() const { return keys.empty(); }
    size_t size() const { return keys.size(); }
    // The same keys, whatever the content around them.
    friend bool operator==(const cache_keys& a, const cache_keys& b);

    // Owned through a pointer, so the views into it survive a move.
    std::unique_ptr<const std::string> content = std::make_unique<const std::string>();
    view_index<key_hash> keys;
};

// The name of every cache file begins with this, after a dot and the
// integrator's name.
inline constexpr std::string_view cache_marker = "instant_sales_cache";

// The ending of the Tabelon cache name for the content of "tblndata.000":
// when it begins, at its first byte, with digits "/" digits "/" digits (a
// month/day/year date), the third, first and second runs as written
// ("12/31/2014" gives "20141231", "1/5/2015" gives "201515"); otherwise the
// empty text.
std::string tabelon_cache_ending(std::string_view tblndata);

// "{start}/.tabelon_instant_sales_cache_{ending}" from "{dir}/files/data/tblndata.000"
// of front office fo; none when nothing exists there or it can't be opened.
std::optional<std::string> tabelon_instant_sales_cache_file(const std::string& start, const config::node& fo);

// The ending of the Pennick cache name for the entries of a "dados" listing:
// among the names made of one or more digits and ".csv" (any letter case),
// the one whose digits have the largest value (the first listed on a tie);
// "20" followed by its 2nd to 7th digits as written ("2150131.csv" gives
// "20150131"), or "20" alone when it has fewer than seven. None when no name
// qualifies or the largest value is 0.
std::optional<std::string> pennick_cache_ending(const std::vector<std::string>& names);

// "{start}/.pennick_instant_sales_cache_{ending}" from the listing of
// "{dir}/dados" of front office fo; none when it can't be listed or holds no
// numeric sales file.
std::optional<std::string> pennick_instant_sales_cache_file(const std::string& start, const config::node& fo);

// Deletes every entry of the start directory whose name contains
// "instant_sales_cache" and whose path "{start}/{name}" differs from current
// (the other integrator's caches included); failures to delete are ignored.
// Throws base::error "can't opendir {start}: {reason}" when start can't be
// listed.
void cleanup_cache_files(const std::string& start, const std::string& current);

// The keys of a cache file's content: every line without its last byte
// (its line feed; the last byte of a final line that has none).
cache_keys parse_cache(std::string content);

// The keys of the cache file at path; empty when it can't be read or is not
// a regular file.
cache_keys read_cache_set(const std::string& path);

// Appends each key followed by a line feed to the cache file at path,
// creating it (mode 0644) when needed, and fsyncs it. A symbolic link or
// anything but a regular file at path is not written to. Returns false when
// it can't be opened or written.
bool append_cache_keys(const std::string& path, const std::vector<std::string>& keys);

// Keys to be noted, one after the other as a cache file holds them: each
// followed by a line feed.
struct key_lines {
    key_lines() = default;
    void add(std::string_view key) {
        text.append(key);
        text += '\n';
        ++count;
    }
    bool empty() const { return count == 0; }

    std::string text;
    size_t count = 0;
};
// As above.
bool append_cache_keys(const std::string& path, const key_lines& keys);

}  // namespace integrators

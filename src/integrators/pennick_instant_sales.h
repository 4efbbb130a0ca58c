// The Pennick instant-sales upload: the new Z rows of the day's sales file go
// up to the server as "#{short_file}#{rows}", and their keys are noted in
// the day's cache file once the server has accepted them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.h"
#include "base/server_address.h"
#include "config/tree.h"
#include "integrators/instant_sales_cache.h"
#include "integrators/upload_body.h"

namespace integrators {

// The key of a sales row: the text before its first ",", or the whole line
// with its line end when it has no comma.
std::string_view pennick_row_key(std::string_view row);

// The sales file of an upload: its name as sent, and its path when there is
// one to read.
struct pennick_sales_file {
    std::string short_file;
    std::optional<std::string> path;
};

// The last name, in listing order, that ends with "csv" in any letter case
// (no dot needed); none when no name does.
std::optional<std::string> last_csv_entry(const std::vector<std::string>& names);

// The sales file in dados for the day date ({yy}{mm}{dd}): "2{date}.CSV"
// when anything exists at that path; else the last entry, in listing order,
// whose name ends with "csv" in any letter case. Without one (or when dados
// can't be listed) the short name is "2{date}.CSV" and there is no path.
pennick_sales_file choose_pennick_sales_file(const std::string& dados, const std::string& date);

// The rows to send: every line whose key begins with "z" or "Z" and is not
// in done, with its line end, in file order, kept as runs of the sales file
// (left open, so the body reads them again while it is sent) with the MD5 of
// their bytes; keys holds each such key once. The file is read once in
// memory of one block or its longest line; a key that long is read again
// from the file once that block is gone (and noted after the others), so
// the file is never held twice.
struct pennick_rows {
    int fd = -1;
    std::vector<file_extent> extents;  // chained from the first
    uint64_t size = 0;                 // bytes of the rows
    unsigned char md5[16] = {};
    key_lines keys;

    pennick_rows() = default;
    pennick_rows(pennick_rows&& other) noexcept;
    pennick_rows& operator=(pennick_rows&&) = delete;
    ~pennick_rows();
    bool empty() const { return size == 0; }
};
// False when a key could not be read again as it was (the file changed).
bool collect_pennick_rows(const std::string& path, const cache_keys& done, pennick_rows& out);

// The upload of front office fo (a Pennick front office with
// use_instant_sales set). Without a cache path (no numeric sales file in
// "{dir}/dados") it does nothing. Otherwise: the first Pennick upload of the
// process removes the other cache files of start; when there are new rows,
// "#{short_file}#{rows}" is posted under the field "instant_sales", and after
// an accepted post their keys are appended to the cache file. Throws
// base::error from the cleanup and from post_sales_instant_data; a refused
// post is no error.
void pennick_instant_sales(const base::host& host, const base::server_address& server, const std::string& start,
                           controls& memory, const config::node& fo);

}  // namespace integrators

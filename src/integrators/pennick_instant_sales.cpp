#include "integrators/pennick_instant_sales.h"

#include <unordered_set>

#include "base/files.h"
#include "integrators/instant_sales_post.h"
#include "integrators/readers.h"

namespace integrators {

std::string_view pennick_row_key(std::string_view row) {
    size_t comma = row.find(',');
    return comma == std::string_view::npos ? row : row.substr(0, comma);
}

std::optional<std::string> last_csv_entry(const std::vector<std::string>& names) {
    const std::string* last = nullptr;
    for (const std::string& name : names)
        if (ends_with_folded(name, "csv")) last = &name;
    return last ? std::optional<std::string>(*last) : std::nullopt;
}

pennick_sales_file choose_pennick_sales_file(const std::string& dados, const std::string& date) {
    pennick_sales_file file{"2" + date + ".CSV", std::nullopt};
    const std::string today = dados + "/" + file.short_file;
    if (base::path_exists(today)) {
        file.path = today;
        return file;
    }
    int err;
    auto names = list_directory(dados, err);
    if (!names) return file;
    if (std::optional<std::string> last = last_csv_entry(*names)) {
        file.short_file = *last;
        file.path = dados + "/" + *last;
    }
    return file;
}

pennick_rows collect_pennick_rows(const std::string& path, const cache_keys& done) {
    pennick_rows out;
    std::unordered_set<std::string> noted;
    line_reader reader(path);
    std::string_view line;
    while (reader.next(line)) {
        const std::string_view key = pennick_row_key(line);
        if (key.empty() || (key[0] != 'z' && key[0] != 'Z')) continue;
        if (done.contains(key)) continue;
        out.rows.append(line);
        if (noted.emplace(key).second) out.keys.emplace_back(key);
    }
    return out;
}

void pennick_instant_sales(const base::host& host, const std::string& start, controls& memory,
                           const config::node& fo) {
    const std::optional<std::string> cache = pennick_instant_sales_cache_file(start, fo);
    if (!cache) return;
    if (!memory.pennick_cleanup_done) {
        // Set first: a cleanup that fails is not tried again in this process.
        memory.pennick_cleanup_done = true;
        cleanup_cache_files(start, *cache);
    }
    const std::string dados = config::text_of(config::lookup(fo, "dir")) + "/dados";
    const pennick_sales_file file = choose_pennick_sales_file(dados, today_date(host));
    if (!file.path) return;
    const cache_keys done = read_cache_set(*cache);
    const pennick_rows rows = collect_pennick_rows(*file.path, done);
    if (rows.rows.empty()) return;
    // The rows are sent from where they are, not copied behind the name.
    const std::string head = "#" + file.short_file + "#";
    text_pieces_source body({head, rows.rows});
    if (post_sales_instant_data(fo, "instant_sales", body.source)) append_cache_keys(*cache, rows.keys);
}

}  // namespace integrators

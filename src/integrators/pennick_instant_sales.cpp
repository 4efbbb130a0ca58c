#include "integrators/pennick_instant_sales.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/codec.h"
#include "base/file_reader.h"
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
    auto names = base::list_directory(dados);
    if (!names) return file;
    if (std::optional<std::string> last = last_csv_entry(*names)) {
        file.short_file = *last;
        file.path = dados + "/" + *last;
    }
    return file;
}

pennick_rows::pennick_rows(pennick_rows&& other) noexcept
    : fd(other.fd), extents(std::move(other.extents)), size(other.size), keys(std::move(other.keys)) {
    std::memcpy(md5, other.md5, sizeof md5);
    other.fd = -1;
}

pennick_rows::~pennick_rows() {
    if (fd >= 0) ::close(fd);
}

namespace {

// Keys longer than this are not copied while the file is read.
constexpr size_t long_key = 4096;

// Keys noted once each, in the order first given, as key_lines: a flat
// table of their places in the text, so a key costs its bytes and a few
// words.
struct noted_keys {
    key_lines& lines;
    static constexpr uint32_t free_bucket = ~uint32_t(0);
    struct bucket {
        uint32_t hash = 0;  // its upper half
        uint32_t size = free_bucket;
        uint64_t offset = 0;
    };
    std::vector<bucket> table = std::vector<bucket>(16);
    size_t count = 0;

    explicit noted_keys(key_lines& out) : lines(out) {}

    // False when key was noted before.
    bool add(std::string_view key) {
        if (4 * (count + 1) > 3 * table.size()) grow();
        const uint64_t h = key_hash{}(key);
        bucket& b = find(key, h);
        if (b.size != free_bucket) return false;
        b = {static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(key.size()), lines.text.size()};
        lines.add(key);
        ++count;
        return true;
    }

    // The same for the size bytes at the end of the text, put there by the
    // caller: kept (with a line feed after them) or taken away again.
    bool add_last(size_t size) {
        const size_t at = lines.text.size() - size;
        const std::string_view key = std::string_view(lines.text).substr(at);
        if (size >= free_bucket) {  // beyond what the table tells apart: noted as it is
            lines.text += '\n';
            ++lines.count;
            return true;
        }
        if (4 * (count + 1) > 3 * table.size()) grow();
        const uint64_t h = key_hash{}(key);
        bucket& b = find(key, h, at);
        if (b.size != free_bucket) {
            lines.text.resize(at);
            return false;
        }
        b = {static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(size), at};
        lines.text += '\n';
        ++lines.count;
        ++count;
        return true;
    }

private:
    // The bucket of key, or the free one where it goes; only keys in the
    // text before limit are compared.
    bucket& find(std::string_view key, uint64_t h, size_t limit = ~size_t(0)) {
        const size_t mask = table.size() - 1;
        const uint32_t upper = static_cast<uint32_t>(h >> 32);
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            bucket& b = table[i];
            if (b.size == free_bucket || (b.hash == upper && b.size == key.size() && b.offset < limit &&
                                          std::string_view(lines.text).substr(b.offset, b.size) == key))
                return b;
        }
    }
    void grow() {
        std::vector<bucket> old(2 * table.size());
        old.swap(table);
        const size_t mask = table.size() - 1;
        for (const bucket& b : old) {
            if (b.size == free_bucket) continue;
            const std::string_view key = std::string_view(lines.text).substr(b.offset, b.size);
            size_t i = key_hash{}(key) & mask;
            while (table[i].size != free_bucket) i = (i + 1) & mask;
            table[i] = b;
        }
    }
};

}  // namespace

bool collect_pennick_rows(const std::string& path, const cache_keys& done, pennick_rows& out) {
    struct later {
        uint64_t offset;
        size_t size;
        unsigned char md5[16];
    };
    std::vector<later> long_keys;
    noted_keys noted(out.keys);
    base::md5_stream rows_md5, key_md5;
    {
        line_reader reader(path);
        if (!reader.opened()) return true;
        out.fd = ::fcntl(reader.fd, F_DUPFD_CLOEXEC, 0);
        if (out.fd < 0) return false;
        std::string_view line;
        while (reader.next(line)) {
            const std::string_view key = pennick_row_key(line);
            if (key.empty() || (key[0] != 'z' && key[0] != 'Z')) continue;
            if (done.contains(key)) continue;
            const uint64_t offset = reader.offset_of(line.data());
            if (!out.extents.empty() && out.extents.back().offset + out.extents.back().size == offset) {
                out.extents.back().size += line.size();
            } else {
                if (!out.extents.empty()) out.extents.back().next = static_cast<uint32_t>(out.extents.size());
                out.extents.push_back({offset, line.size()});
            }
            out.size += line.size();
            rows_md5.update(line);
            if (key.size() > long_key) {
                // Read again below, once the block holding its line is gone.
                later l{offset, key.size(), {}};
                key_md5.update(key);
                key_md5.finish(l.md5);
                long_keys.push_back(l);
            } else {
                noted.add(key);
            }
        }
    }
    rows_md5.finish(out.md5);
    // Long keys are read again straight behind the others.
    for (const later& l : long_keys) {
        std::string& text = out.keys.text;
        const size_t at = text.size();
        text.resize(at + l.size);
        if (!base::read_at(out.fd, l.offset, text.data() + at, l.size)) return false;
        unsigned char digest[16];
        key_md5.update(std::string_view(text).substr(at));
        key_md5.finish(digest);
        if (std::memcmp(digest, l.md5, 16) != 0) return false;
        noted.add_last(l.size);
    }
    return true;
}

void pennick_instant_sales(const base::host& host, const base::server_address& server, const std::string& start,
                           controls& memory, const config::node& fo) {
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
    pennick_rows rows;
    // A sales file that changed while it was read is sent next time.
    if (!collect_pennick_rows(*file.path, done, rows) || rows.empty()) return;
    // The rows are read again from the file while they are sent.
    const std::string head = "#" + file.short_file + "#";
    upload_body body(rows.fd, rows.extents);
    body.add_text(head);
    body.add_runs(rows.extents.empty() ? no_extent : 0, rows.size, rows.md5);
    if (post_sales_instant_data(host, server, fo, "instant_sales", body.source)) append_cache_keys(*cache, rows.keys);
}

}  // namespace integrators

#include "integrators/tabelon_instant_sales.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/file_reader.h"
#include "base/log.h"
#include "base/memory.h"
#include "integrators/instant_sales_post.h"
#include "integrators/isales_snapshot.h"
#include "integrators/readers.h"
#include "integrators/view_index.h"

namespace integrators {

tabelon_files resolve_upload_files(const std::string& data, const std::string& date) {
    const day_file headers = choose_day_file(data, "fdocheader.000", 'c', date);
    if (headers.listed) {
        // The other three are those of the listed headers' day, whatever
        // their fixed names hold.
        const std::string day = headers.path.substr(data.size() + 2, 6);
        return {headers.path, data + "/d" + day + ".000", data + "/r" + day + ".000", data + "/x" + day + ".000"};
    }
    return {headers.path, choose_day_file(data, "fdocdetail.000", 'd', date, false).path,
            choose_day_file(data, "fdocfooter.000", 'r', date, false).path,
            choose_day_file(data, "cashier.000", 'x', date, false).path};
}

void read_cashiers(const std::string& path, controls& memory, tabelon_sections& out) {
    line_reader reader(path);
    if (!reader.opened()) return;
    struct stat st;
    if (::fstat(reader.fd, &st) != 0) return;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (memory.first_cashier_size) {
        if (*memory.first_cashier_size == size) return;
    } else {
        memory.first_cashier_size = size;
    }
    std::string_view line;
    while (reader.next(line)) {
        if (!is_cashier_record(line)) continue;
        out.cashiers.append(line);
        out.cashiers_found = true;
    }
}

documents_read collect_documents(const tabelon_files& files, const std::string& cache_path, tabelon_sections& out) {
    line_reader reader(files.headers);
    if (!reader.opened()) return documents_read::no_headers;
    // Each file is read once, a block at a time, and its records looked up
    // by document number: the same records, in the same order, as reading
    // the footers and details anew for every header line. The header lines
    // and footers are not held: they are read again, mostly in the order of
    // their files, where a key is compared and where a document goes up.
    std::string_view lines;
    const bool any = reader.next_lines(lines);
    // The tables of the header lines are made once, at the size that the
    // lines of the first block give for the whole file (the lines of a
    // Tabelon file mostly have one length), but at most one line for every
    // 32 bytes, so that what is made first stays within a small multiple
    // of the file's size; they grow should there be more.
    size_t count = 0;
    if (any) {
        const auto first = std::count(lines.begin(), lines.end(), '\n') + (lines.back() != '\n');
        const double size = static_cast<double>(std::max<int64_t>(base::file_size_now(reader.fd), 0));
        const double per_byte = static_cast<double>(first) / static_cast<double>(lines.size());
        count = static_cast<size_t>(std::min(size * per_byte * 1.0625, size / 32)) + 16;
    }
    struct header_line {
        uint64_t offset, size;
        uint64_t check;       // add_line_to_check of the line
        uint64_t key_start;   // document_key_hash_start, when longer than 16 bytes
    };
    std::vector<header_line> header_lines;
    base::reserve_prefaulted(header_lines, count);
    document_slots slots;
    slots.reserve(count);
    std::vector<uint32_t> slot_of;
    base::reserve_prefaulted(slot_of, count);
    for (bool more = any; more; more = reader.next_lines(lines)) {
        for_each_line(lines, [&](const char* begin, const char* end) {
            const std::string_view line(begin, static_cast<size_t>(end - begin));
            header_lines.push_back({reader.offset_of(begin), line.size(), add_line_to_check(0, line),
                                    line.size() > 16 ? document_key_hash_start(line) : 0});
            slot_of.push_back(slots.place(record_document_number(line)));
        });
    }
    // Header lines cut short by a read error are not what the file holds.
    if (reader.read_failed) return documents_read::no_headers;
    count = header_lines.size();
    file_window headers_file(::fcntl(reader.fd, F_DUPFD_CLOEXEC, 0));
    if (headers_file.fd < 0) return documents_read::changed;
    auto header_of = [&](size_t i) { return headers_file.at(header_lines[i].offset, header_lines[i].size); };

    line_reader footers(files.footers, std::move(reader));
    document_records footers_file = gather_records(footers, slots, slots.size());
    if (footers_file.changed) return documents_read::changed;
    line_reader details(files.details, std::move(footers));
    if (!index_details(details, slots, slots.size(), out.details_file)) return documents_read::changed;
    // The numbers are all looked up: their memory goes to the tables below.
    slots = document_slots{};
    // The footers are read again where they are needed: mostly in the
    // order of the file, a window at a time.
    auto footers_of = [&](size_t i) { return footers_file.of(slot_of[i]); };
    auto md5_of = [&](size_t i) -> const unsigned char(&)[16] { return out.details_file.documents[slot_of[i]].md5; };
    std::string key;

    // The cache is read a line at a time and each of its keys looked for
    // among the keys of this day's documents, which are built again where
    // the hashes agree: neither the cache nor the keys are held.
    constexpr uint32_t none = ~uint32_t(0);
    const size_t capacity = table_capacity(count);
    // A bucket holds the documents whose hashes share their upper half (the
    // tag) and probe to it: mostly one hash, at times more, which only
    // lengthens the chain that every lookup checks key by key.
    struct bucket {
        uint32_t tag = 0;
        uint32_t first = none;
    };
    std::vector<bucket> by_hash;
    base::assign_prefaulted(by_hash, capacity);
    std::vector<uint32_t> next;  // the next document in the same bucket
    base::assign_prefaulted(next, count, none);
    std::vector<char> shared(count, 0);        // another document is in its bucket
    for (size_t i = 0; i < count; ++i) {
        uint64_t h = 0;
        if (header_lines[i].size > 16) {
            h = document_key_hash_end(header_lines[i].key_start, md5_of(i));
        } else if (const std::optional<std::string_view> f = footers_of(i)) {
            // A short header line: the key's first bytes are its footers'.
            if (const std::optional<std::string_view> header = header_of(i)) {
                document_key_into(key, *header, *f, md5_of(i));
                h = document_key_hash(key);
            }
        }
        size_t b = h & (capacity - 1);
        while (by_hash[b].first != none && by_hash[b].tag != hash_tag(h)) b = (b + 1) & (capacity - 1);
        next[i] = by_hash[b].first;
        if (next[i] != none) shared[i] = shared[next[i]] = 1;
        by_hash[b] = {hash_tag(h), static_cast<uint32_t>(i)};
    }
    std::vector<char> done(count, 0);
    // A header line or footers that can't be read again make a document
    // look new; it is then found changed below, before anything goes up.
    auto is_key_of = [&](std::string_view cached, uint32_t i) {
        const std::optional<std::string_view> header = header_of(i);
        if (!header) return false;
        const std::optional<std::string_view> f = footers_of(i);
        return f && is_document_key(cached, *header, *f, md5_of(i));
    };
    // The keys were appended in the order of the documents: the key after
    // the one found last is mostly the next document's.
    uint32_t last = none;
    line_reader cache(cache_path, std::move(details));
    std::string_view line;
    while (cache.next(line)) {
        const std::string_view cached = line.substr(0, line.size() - 1);
        const uint32_t guess = last + 1;  // 0 after none
        if (guess < count && !shared[guess] && is_key_of(cached, guess)) {
            done[guess] = 1;
            last = guess;
            continue;
        }
        const uint64_t h = document_key_hash(cached);
        size_t b = h & (capacity - 1);
        while (by_hash[b].first != none && by_hash[b].tag != hash_tag(h)) b = (b + 1) & (capacity - 1);
        for (uint32_t i = by_hash[b].first; i != none; i = next[i])
            if (!done[i] && is_key_of(cached, i)) {
                done[i] = 1;
                last = i;
            }
    }

    // The new documents' footers are copied, as they were read, into one
    // text made at its size once.
    uint64_t footers_size = 0;
    for (size_t i = 0; i < count; ++i)
        if (!done[i]) footers_size += footers_file.size_of(slot_of[i]);
    out.footers.reserve(static_cast<size_t>(footers_size));
    for (size_t i = 0; i < count; ++i) {
        if (done[i]) continue;
        // What goes up is what was read.
        const std::optional<std::string_view> header = header_of(i);
        if (!header || check_of_lines(*header) != header_lines[i].check) return documents_read::changed;
        const std::optional<std::string_view> f = footers_file.of(slot_of[i], true);
        if (!f) return documents_read::changed;
        document_key_into(key, *header, *f, md5_of(i));
        out.headers.append(header->substr(0, header->size() - 1));
        out.headers += '\n';
        out.documents.push_back({slot_of[i]});
        out.footers.append(*f);
        out.new_keys.add(key);
    }
    return documents_read::ok;
}

void tabelon_body(const tabelon_sections& s, bool fb_d_narm, bool include_cashier, upload_body& body) {
    if (fb_d_narm) body.add_text("fb_d_narm_in_details\n");
    body.add_text("HEADERS\n");
    body.add_text(s.headers);
    body.add_text("DETAILS\n");
    for (const tabelon_sections::new_document& d : s.documents) {
        const detail_index::document& doc = s.details_file.documents[d.details];
        body.add_runs(doc.first, doc.size, doc.md5);
    }
    body.add_text("FOOTERS\n");
    body.add_text(s.footers);
    if (include_cashier) {
        body.add_text("CASHIERS\n");
        body.add_text(s.cashiers);
    }
}

std::string tabelon_body(const tabelon_sections& sections, bool fb_d_narm, bool include_cashier) {
    upload_body body(sections.details_file.fd, sections.details_file.extents);
    tabelon_body(sections, fb_d_narm, include_cashier, body);
    return whole_body(body);
}

void tabelon_instant_sales(const base::host& host, const base::server_address& server, const std::string& start,
                           controls& memory, const config::node& fo) {
    const std::optional<std::string> cache = tabelon_instant_sales_cache_file(start, fo);
    if (!cache) return;
    if (!memory.tabelon_cleanup_done) {
        // Set first: a cleanup that fails is not tried again in this process.
        memory.tabelon_cleanup_done = true;
        cleanup_cache_files(start, *cache);
    }
    const std::string data = config::text_of(config::lookup(fo, "dir")) + "/files/data";
    snapshot_isales(host, data);
    base::write_log("Processing INstant Sales\n");

    const tabelon_files files = resolve_upload_files(data, today_date(host));
    const bool include_cashier = config::is_set(config::lookup(fo, "instant_sales_include_cashier"));
    tabelon_sections sections;
    if (include_cashier) read_cashiers(files.cashiers, memory, sections);
    const documents_read read = collect_documents(files, *cache, sections);
    if (read == documents_read::changed) return;
    const bool cashiers_alone = read == documents_read::no_headers && sections.cashiers_found;
    if (sections.new_keys.empty() && !cashiers_alone) return;

    const bool fb_d_narm = config::is_set(config::lookup(fo, "fb_d_narm_in_details"));
    upload_body body(sections.details_file.fd, sections.details_file.extents);
    tabelon_body(sections, fb_d_narm, include_cashier, body);
    const bool sent = post_sales_instant_data(host, server, fo, "instant_sales", body.source);
    // A cache that can't be appended to leaves the documents to go up again.
    if (sent && !sections.new_keys.empty()) append_cache_keys(*cache, sections.new_keys);
}

}  // namespace integrators

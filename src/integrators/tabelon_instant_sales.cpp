#include "integrators/tabelon_instant_sales.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "integrators/instant_sales_post.h"
#include "integrators/isales_snapshot.h"
#include "integrators/readers.h"

namespace integrators {

namespace {

void log_line(const std::string& text) { base::write_all(STDERR_FILENO, text.data(), text.size()); }

std::string fixed_or_dated(const std::string& data, const char* fixed, char letter, const std::string& date) {
    std::string path = data + "/" + fixed;
    if (base::path_exists(path)) return path;
    return data + "/" + letter + date + ".000";
}

}  // namespace

tabelon_files resolve_upload_files(const std::string& data, const std::string& date) {
    tabelon_files files{fixed_or_dated(data, "fdocheader.000", 'c', date),
                        fixed_or_dated(data, "fdocdetail.000", 'd', date),
                        fixed_or_dated(data, "fdocfooter.000", 'r', date),
                        fixed_or_dated(data, "cashier.000", 'x', date)};
    if (base::path_exists(files.headers)) return files;
    int err;
    auto names = list_directory(data, err);
    if (!names) return files;
    for (const std::string& name : *names) {
        if (!name_matches(name, "c", 6, ".000", true, true)) continue;
        const std::string digits = name.substr(1, 6);
        return {data + "/" + name, data + "/d" + digits + ".000", data + "/r" + digits + ".000",
                data + "/x" + digits + ".000"};
    }
    return files;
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

bool collect_documents(const tabelon_files& files, const cache_keys& done, tabelon_sections& out) {
    line_reader headers(files.headers);
    if (!headers.opened()) return false;
    // Each file is read once and its records looked up by document number:
    // the same records, in the same order, as reading the footers and
    // details anew for every header line.
    out.footers_file = group_records(files.footers);
    out.details_file = group_records(files.details);
    std::string_view line;
    while (headers.next(line)) {
        const std::string_view number = record_document_number(line);
        const std::string_view document_footers = out.footers_file.records_of(number);
        const std::string_view document_details = out.details_file.records_of(number);
        std::string key = document_key(line, document_footers, document_details);
        if (done.contains(key)) continue;
        out.headers.append(line.substr(0, line.size() - 1));
        out.headers += '\n';
        out.details.push_back(document_details);
        out.footers.push_back(document_footers);
        out.new_keys.push_back(std::move(key));
    }
    return true;
}

std::string tabelon_body(const tabelon_sections& sections, bool fb_d_narm, bool include_cashier) {
    size_t size = sections.headers.size() + sections.cashiers.size() + 64;
    for (const auto* views : {&sections.details, &sections.footers})
        for (std::string_view v : *views) size += v.size();
    std::string body;
    body.reserve(size);
    if (fb_d_narm) body += "fb_d_narm_in_details\n";
    body += "HEADERS\n";
    body += sections.headers;
    body += "DETAILS\n";
    for (std::string_view v : sections.details) body += v;
    body += "FOOTERS\n";
    for (std::string_view v : sections.footers) body += v;
    if (include_cashier) {
        body += "CASHIERS\n";
        body += sections.cashiers;
    }
    return body;
}

void tabelon_instant_sales(const base::host& host, const std::string& start, controls& memory,
                           const config::node& fo) {
    const std::optional<std::string> cache = tabelon_instant_sales_cache_file(start, fo);
    if (!cache) return;
    if (!memory.tabelon_cleanup_done) {
        // Set first: a cleanup that fails is not tried again in this process.
        memory.tabelon_cleanup_done = true;
        cleanup_cache_files(start, *cache);
    }
    const std::string data = config::text_of(config::lookup(fo, "dir")) + "/files/data";
    snapshot_isales(host, data);
    log_line("Processing INstant Sales\n");

    const tabelon_files files = resolve_upload_files(data, today_date(host));
    const cache_keys done = read_cache_set(*cache);
    const bool include_cashier = config::is_set(config::lookup(fo, "instant_sales_include_cashier"));
    tabelon_sections sections;
    if (include_cashier) read_cashiers(files.cashiers, memory, sections);
    const bool headers_read = collect_documents(files, done, sections);
    const bool cashiers_alone = !headers_read && sections.cashiers_found;
    if (sections.new_keys.empty() && !cashiers_alone) return;

    const bool fb_d_narm = config::is_set(config::lookup(fo, "fb_d_narm_in_details"));
    const bool sent =
        post_sales_instant_data(host, fo, "instant_sales", tabelon_body(sections, fb_d_narm, include_cashier));
    // A cache that can't be appended to leaves the documents to go up again.
    if (sent && !sections.new_keys.empty()) append_cache_keys(*cache, sections.new_keys);
}

}  // namespace integrators

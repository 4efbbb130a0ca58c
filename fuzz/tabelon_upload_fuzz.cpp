// The Tabelon instant-sales selection of new documents, against a plain
// reading of its rules: for each header line in order, its key (the header
// line without its last byte, its footer records without CR and LF, the MD5
// of its detail records) is looked for among the cache lines without their
// last byte; the documents not found go up with their records. The input
// holds the headers, details, footers and cache files, cut at lines
// "####"; a file whose part is missing does not exist. A cache line may
// stand for the key of a document. An input that begins with "*" and a byte
// k (both left out) has its details and footers behind a filler record of
// 120 KiB and 16 k bytes: the line reader's first block then ends within
// them, and the footers are read again from far into the file.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/codec.h"
#include "fuzz_support.h"
#include "integrators/readers.h"
#include "integrators/tabelon_instant_sales.h"

namespace {

using records_by_number = std::map<std::string, std::string, std::less<>>;

// Every record of text under its record document number, in text order.
records_by_number group_records(std::string_view text) {
    records_by_number out;
    for (std::string_view line : integrators::split_lines(text))
        out[std::string(integrators::record_document_number(line))].append(line);
    return out;
}

std::string_view records_of(const records_by_number& records, std::string_view number) {
    const auto found = records.find(number);
    return found == records.end() ? std::string_view() : std::string_view(found->second);
}

std::string without_line_ends(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    size_t filler = 0;
    if (input.size() >= 2 && input[0] == '*') {
        filler = 120 * 1024 + 16 * static_cast<unsigned char>(input[1]);
        input.remove_prefix(2);
    }
    std::optional<std::string> parts[4];
    for (auto& part : parts) {
        const size_t at = input.find("####\n");
        part = std::string(input.substr(0, at));
        if (at == std::string_view::npos) break;
        input.remove_prefix(at + 5);
    }
    for (int i : {1, 2})
        if (filler && parts[i]) parts[i]->insert(0, std::string(filler - 1, '~') + "\n");

    const std::string headers = parts[0].value(), details = parts[1].value_or(""), footers = parts[2].value_or(""),
                      given_cache = parts[3].value_or("");

    // Each header line's document as the rules have it.
    const records_by_number details_of = group_records(details), footers_of = group_records(footers);
    struct document {
        std::string_view header, footers, details;
        std::string key;
    };
    std::vector<document> documents;
    for (std::string_view header : integrators::split_lines(headers)) {
        const std::string_view number = integrators::record_document_number(header);
        document d{header, records_of(footers_of, number), records_of(details_of, number), {}};
        d.key = std::string(header.substr(0, header.size() - 1)) + without_line_ends(d.footers) + base::md5_hex(d.details);
        documents.push_back(std::move(d));
    }
    // A cache line "@" b... stands for the key of document b (modulo their
    // count) followed by the rest of the line: keys the fuzzer can't compute.
    std::string cache;
    for (std::string_view line : integrators::split_lines(given_cache)) {
        if (line.size() >= 2 && line[0] == '@' && !documents.empty())
            cache.append(documents[static_cast<unsigned char>(line[1]) % documents.size()].key).append(line.substr(2));
        else
            cache.append(line);
    }
    if (parts[3]) parts[3] = cache;
    std::set<std::string, std::less<>> cached;
    for (std::string_view line : integrators::split_lines(cache)) cached.emplace(line.substr(0, line.size() - 1));
    std::string new_headers, new_keys;
    std::vector<const document*> new_documents;
    for (const document& d : documents) {
        if (cached.count(d.key)) continue;
        new_headers.append(d.header.substr(0, d.header.size() - 1)).append("\n");
        new_keys.append(d.key).append("\n");
        new_documents.push_back(&d);
    }

    static const std::string dir = fuzz::scratch_dir();
    const integrators::tabelon_files files{dir + "/headers", dir + "/details", dir + "/footers", dir + "/cashiers"};
    const std::string cache_path = dir + "/cache";
    const std::string* paths[4] = {&files.headers, &files.details, &files.footers, &cache_path};
    for (int i = 0; i < 4; ++i) {
        if (parts[i])
            fuzz::write_file(*paths[i], *parts[i]);
        else
            ::unlink(paths[i]->c_str());
    }

    integrators::tabelon_sections out;
    fuzz::expect(integrators::collect_documents(files, cache_path, out) == integrators::documents_read::ok,
                 "the documents are read");
    fuzz::expect(out.headers == new_headers, "the headers of the new documents", out.headers);
    fuzz::expect(out.new_keys.text == new_keys && out.new_keys.count == new_documents.size(),
                 "the keys of the new documents", out.new_keys.text);
    fuzz::expect(out.documents.size() == new_documents.size(), "one entry a new document");
    // Each new document's details by their size and digest; the body reads
    // them again.
    // The new documents' footers stand one after the other in out.footers.
    std::string body = "HEADERS\n" + new_headers + "DETAILS\n", footers_section;
    for (size_t k = 0; k < new_documents.size(); ++k) {
        const document& d = *new_documents[k];
        const std::string_view footers = std::string_view(out.footers).substr(footers_section.size(), d.footers.size());
        fuzz::expect(footers == d.footers, "the footers of a new document", footers);
        const integrators::detail_index::document& found = out.details_file.documents[out.documents[k].details];
        fuzz::expect(found.size == d.details.size() &&
                         base::md5_raw(d.details) == std::string_view(reinterpret_cast<const char*>(found.md5), 16),
                     "the details of a new document", d.details);
        body.append(d.details);
        footers_section.append(d.footers);
    }
    fuzz::expect(out.footers == footers_section, "the footers of the new documents", out.footers);
    body.append("FOOTERS\n").append(footers_section);
    fuzz::expect(integrators::tabelon_body(out, false, false) == body, "the body");
    return 0;
}

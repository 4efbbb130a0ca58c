// The Tabelon instant-sales selection of new documents, against a plain
// reading of its rules: for each header line in order, its key (the header
// line without its last byte, its footer records without CR and LF, the MD5
// of its detail records) is looked for among the cache lines without their
// last byte; the documents not found go up with their records. The input
// holds the headers, details, footers and cache files, cut at lines
// "####"; a file whose part is missing does not exist. An input that begins
// with "*" (left out) has its details repeated past the line reader's block.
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
    const bool long_details = !input.empty() && input[0] == '*';
    if (long_details) input.remove_prefix(1);
    std::optional<std::string> parts[4];
    for (auto& part : parts) {
        const size_t at = input.find("####\n");
        part = std::string(input.substr(0, at));
        if (at == std::string_view::npos) break;
        input.remove_prefix(at + 5);
    }
    if (long_details && parts[1] && !parts[1]->empty())
        while (parts[1]->size() <= 128 * 1024) parts[1]->append(*parts[1]);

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
    const std::string headers = parts[0].value(), details = parts[1].value_or(""), footers = parts[2].value_or(""),
                      cache = parts[3].value_or("");

    std::set<std::string, std::less<>> cached;
    for (std::string_view line : integrators::split_lines(cache))
        cached.emplace(line.substr(0, line.size() - 1));
    const records_by_number details_of = group_records(details), footers_of = group_records(footers);
    std::string new_headers, new_keys;
    struct document {
        std::string_view footers, details;
    };
    std::vector<document> new_documents;
    for (std::string_view header : integrators::split_lines(headers)) {
        const std::string_view number = integrators::record_document_number(header);
        const document d{records_of(footers_of, number), records_of(details_of, number)};
        const std::string key =
            std::string(header.substr(0, header.size() - 1)) + without_line_ends(d.footers) + base::md5_hex(d.details);
        if (cached.count(key)) continue;
        new_headers.append(header.substr(0, header.size() - 1)).append("\n");
        new_keys.append(key).append("\n");
        new_documents.push_back(d);
    }

    integrators::tabelon_sections out;
    fuzz::expect(integrators::collect_documents(files, cache_path, out) == integrators::documents_read::ok,
                 "the documents are read");
    fuzz::expect(out.headers == new_headers, "the headers of the new documents", out.headers);
    fuzz::expect(out.new_keys.text == new_keys && out.new_keys.count == new_documents.size(),
                 "the keys of the new documents", out.new_keys.text);
    fuzz::expect(out.documents.size() == new_documents.size(), "one entry a new document");
    std::string body = "HEADERS\n" + new_headers + "DETAILS\n", footers_section, again;
    for (size_t k = 0; k < new_documents.size(); ++k) {
        const document& d = new_documents[k];
        fuzz::expect(out.documents[k].footers == d.footers, "the footers of a new document", out.documents[k].footers);
        fuzz::expect(integrators::read_document_details(out.details_file, out.documents[k].details, again) &&
                         again == d.details,
                     "the details of a new document", again);
        body.append(d.details);
        footers_section.append(d.footers);
    }
    body.append("FOOTERS\n").append(footers_section);
    fuzz::expect(integrators::tabelon_body(out, false, false) == body, "the body");
    return 0;
}

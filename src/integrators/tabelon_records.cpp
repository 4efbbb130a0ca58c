#include "integrators/tabelon_records.h"

#include "base/codec.h"
#include "base/files.h"
#include "integrators/readers.h"

namespace integrators {

std::string_view record_document_number(std::string_view line) {
    std::string_view number = line.substr(0, 9);
    size_t begin = 0;
    while (begin < number.size() && is_space(number[begin])) ++begin;
    return number.substr(begin);
}

bool is_cashier_record(std::string_view line) {
    return line.size() >= 2 && line[0] == '1' && line[1] == '9' && (line.size() == 2 || line[2] < '0' || line[2] > '9');
}

std::string document_key(std::string_view header_line, std::string_view footers, std::string_view details) {
    std::string key(header_line.substr(0, header_line.empty() ? 0 : header_line.size() - 1));
    key.reserve(key.size() + footers.size() + 32);
    for (char c : footers)
        if (c != '\r' && c != '\n') key += c;
    key += base::md5_hex(details);
    return key;
}

std::string tabelon_get_recs(const std::string& path, std::string_view number) {
    std::string records;
    line_reader reader(path);
    std::string_view line;
    while (reader.next(line))
        if (record_document_number(line) == number) records.append(line);
    return records;
}

std::string_view record_groups::records_of(std::string_view number) const {
    auto it = by_number.find(number);
    if (it == by_number.end()) return {};
    const group& g = it->second;
    return g.spread ? std::string_view(g.joined) : std::string_view(*content).substr(g.begin, g.end - g.begin);
}

record_groups group_records_of_text(std::string text) {
    record_groups groups;
    groups.content = std::make_unique<const std::string>(std::move(text));
    const std::string_view all(*groups.content);
    record_groups::group* last = nullptr;  // records come grouped by document
    std::string_view last_number;
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t nl = all.find('\n', pos);
        const size_t stop = nl == std::string_view::npos ? all.size() : nl + 1;
        const std::string_view line = all.substr(pos, stop - pos);
        const std::string_view number = record_document_number(line);
        if (!last || number != last_number) {
            auto [it, fresh] = groups.by_number.try_emplace(number);
            last = &it->second;  // values of an unordered_map keep their address
            last_number = number;
            if (fresh) last->begin = last->end = pos;
        }
        if (last->spread) {
            last->joined.append(line);
        } else if (last->end == pos) {
            last->end = stop;
        } else {
            // Records of a document that come back after others: copy them together.
            last->spread = true;
            last->joined.assign(all.substr(last->begin, last->end - last->begin));
            last->joined.append(line);
        }
        pos = stop;
    }
    return groups;
}

record_groups group_records(const std::string& path) {
    std::string text;
    int err;
    if (!base::read_regular_file(path, text, err, base::no_cap)) text.clear();
    return group_records_of_text(std::move(text));
}

}  // namespace integrators

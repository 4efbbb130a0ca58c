#include "integrators/tabelon_records.h"

#include "base/codec.h"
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

namespace {

// Adds lines to their groups. Records come grouped by document, so the
// group of the previous line is kept at hand.
struct grouper {
    record_groups groups;
    std::string* last_group = nullptr;  // values of an unordered_map keep their address
    std::string last_number;

    void add(std::string_view line) {
        const std::string_view number = record_document_number(line);
        if (!last_group || number != last_number) {
            auto it = groups.by_number.find(number);
            if (it == groups.by_number.end()) it = groups.by_number.emplace(std::string(number), std::string()).first;
            last_group = &it->second;
            last_number.assign(number);
        }
        last_group->append(line);
    }
};

}  // namespace

std::string_view record_groups::records_of(std::string_view number) const {
    auto it = by_number.find(number);
    return it == by_number.end() ? std::string_view() : std::string_view(it->second);
}

record_groups group_records_of_text(std::string_view text) {
    grouper g;
    for (std::string_view line : split_lines(text)) g.add(line);
    return std::move(g.groups);
}

record_groups group_records(const std::string& path) {
    grouper g;
    line_reader reader(path);
    std::string_view line;
    while (reader.next(line)) g.add(line);
    return std::move(g.groups);
}

}  // namespace integrators

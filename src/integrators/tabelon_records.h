// Records of the Tabelon document files as the instant-sales upload sees
// them: the record document number, cashier records, the key of a document,
// and the records of one document gathered from a file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "integrators/tabelon.h"

namespace integrators {

// The first 9 bytes of a header, detail or footer line (fewer when the line
// is shorter, its line end then included) without leading white space;
// trailing blanks stay ("   1234  x" gives "1234  ").
std::string_view record_document_number(std::string_view line);

// A line whose leading run of digits is exactly "19" ("19;..." and "19 ..."
// are, "195..." and " 19..." are not).
bool is_cashier_record(std::string_view line);

// The key under which a document is noted as sent: the header line without
// its last byte, the footer records with every CR and LF removed, and the
// MD5 of the detail records (32 lower-case hex digits).
std::string document_key(std::string_view header_line, std::string_view footers, std::string_view details);

// The records of the file at path whose record document number equals
// number exactly, concatenated in file order with their line ends; empty
// when the file can't be opened. Reads the whole file on every call.
std::string tabelon_get_recs(const std::string& path, std::string_view number);

// The records of one file grouped by record document number, each group in
// file order with line ends: one read of the file answers what
// tabelon_get_recs answers for every number. The file is kept whole; a
// document whose records stand together (the usual case) is a view into it,
// only one whose records are spread is copied together.
struct record_groups {
    struct group {
        size_t begin = 0, end = 0;  // the records while they stand together
        bool spread = false;        // then they are in joined
        std::string joined;
    };
    // Owned through a pointer, so the views into it survive a move.
    std::unique_ptr<const std::string> content = std::make_unique<const std::string>();
    std::unordered_map<std::string_view, group, text_hash, std::equal_to<>> by_number;  // keys view into content

    // What tabelon_get_recs gives for number ("" when there is no record).
    std::string_view records_of(std::string_view number) const;
};

// The records of the text (lines with their ends) grouped.
record_groups group_records_of_text(std::string text);

// The records of the file at path, read once; no records when it can't be
// opened.
record_groups group_records(const std::string& path);

}  // namespace integrators

// Records of the Tabelon document files as the instant-sales upload sees
// them: the record document number, cashier records, the key of a document,
// and the records of one document gathered from a file.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory.h"
#include "base/text.h"
#include "integrators/instant_sales_cache.h"
#include "integrators/readers.h"
#include "integrators/tabelon.h"
#include "integrators/upload_body.h"
#include "integrators/view_index.h"

namespace integrators {

// The first 9 bytes of a header, detail or footer line (fewer when the line
// is shorter, its line end then included) without leading white space;
// trailing blanks stay ("   1234  x" gives "1234  ").
inline std::string_view record_document_number(std::string_view line) {
    std::string_view number = line.substr(0, 9);
    size_t begin = 0;
    while (begin < number.size() && base::is_space(number[begin])) ++begin;
    return number.substr(begin);
}

// Follows the record document numbers along the lines of a file read a
// block at a time, telling where another number begins. A line that begins
// with the same 9 bytes as the last line looked at has its number; only
// other lines are cut for theirs. The number is kept here, so it outlives
// the block.
struct number_follower {
    // Whether line has another number than the line before (the first line
    // always has); number() is then its number.
    bool changes(std::string_view line) {
        const size_t prefix = line.size() < sizeof(raw_) ? line.size() : sizeof(raw_);
        if (started_ && prefix == raw_size_ && std::memcmp(line.data(), raw_, prefix) == 0) return false;
        std::memcpy(raw_, line.data(), prefix);
        raw_size_ = prefix;
        const std::string_view n = record_document_number(line);
        if (started_ && n == number()) return false;
        started_ = true;
        std::memcpy(number_, n.data(), n.size());
        number_size_ = n.size();
        return true;
    }
    std::string_view number() const { return {number_, number_size_}; }

private:
    char raw_[9];     // the first bytes of the last line looked at
    char number_[9];  // at most 9 bytes
    size_t raw_size_ = 0, number_size_ = 0;
    bool started_ = false;
};

// A line whose leading run of digits is exactly "19" ("19;..." and "19 ..."
// are, "195..." and " 19..." are not).
bool is_cashier_record(std::string_view line);

// The key under which a document is noted as sent: the header line without
// its last byte, the footer records with every CR and LF removed, and the
// MD5 of the detail records (32 lower-case hex digits).
std::string document_key(std::string_view header_line, std::string_view footers, std::string_view details);
// The same key written into out (emptied first) from the detail records'
// digest.
void document_key_into(std::string& out, std::string_view header_line, std::string_view footers,
                       const unsigned char (&details_md5)[16]);
// Whether key is that key, told without writing it.
bool is_document_key(std::string_view key, std::string_view header_line, std::string_view footers,
                     const unsigned char (&details_md5)[16]);
// The hash a document is looked up by under its key: from the key's first
// and last 16 bytes when it has 32 or more, else from all of it.
uint64_t document_key_hash(std::string_view key);
// The same hash in two steps, for the key of a header line of at least 17
// bytes, whose first 16 are the key's, and the details' digest, whose last
// 16 hex digits end it; the footers are not needed. The start is taken from
// the header line, the end adds the digest.
uint64_t document_key_hash_start(std::string_view header_line);
uint64_t document_key_hash_end(uint64_t start, const unsigned char (&details_md5)[16]);

// The records of the file at path whose record document number equals
// number exactly, concatenated in file order with their line ends; empty
// when the file can't be opened. Reads the whole file on every call.
std::string tabelon_get_recs(const std::string& path, std::string_view number);

// Document numbers looked for, each with its place (0, 1, ...) among the
// documents of an upload, in the order they were first given. The files
// mostly hold the documents in the headers' order: a lookup told the place
// found last tries the place after it before the hash table. The numbers
// are record document numbers (record_document_number: at most 9 bytes),
// kept here: only their first 9 bytes count.
struct document_slots {
    static constexpr uint32_t none = ~uint32_t(0);

    // The place of number, the next free one when it is new.
    uint32_t place(std::string_view number) {
        number = number.substr(0, sizeof(stored_number::bytes));
        if (4 * (numbers_.size() + 1) > 3 * table_.size()) grow(table_.empty() ? 16 : 2 * table_.size());
        const size_t h = text_hash{}(number);
        entry& e = probe(number, h);
        if (e.place == none) {
            e = {hash_tag(h), static_cast<uint32_t>(numbers_.size())};
            stored_number& kept = numbers_.emplace_back();
            std::memcpy(kept.bytes, number.data(), number.size());
            kept.size = static_cast<uint8_t>(number.size());
        }
        return e.place;
    }
    // The place of number, or none; last is the place found before (none
    // for the first lookup).
    uint32_t find(std::string_view number, uint32_t last = none) const {
        number = number.substr(0, sizeof(stored_number::bytes));
        const uint32_t next = last + 1;  // 0 after none
        if (next < numbers_.size() && numbers_[next].view() == number) return next;
        if (table_.empty()) return none;
        return const_cast<document_slots*>(this)->probe(number, text_hash{}(number)).place;
    }
    size_t size() const { return numbers_.size(); }
    void reserve(size_t n) {
        const size_t capacity = table_capacity(n);
        if (capacity > table_.size()) grow(capacity);
        base::reserve_prefaulted(numbers_, n);
    }

private:
    // A place and the upper half of its number's hash; the number itself is
    // the place's in numbers_. Eight bytes a slot keep the table small: it
    // is made again every cycle.
    struct entry {
        uint32_t tag = 0;
        uint32_t place = none;  // none: free
    };
    struct stored_number {
        char bytes[9];
        uint8_t size;
        std::string_view view() const { return {bytes, size}; }
    };
    // The entry of number, or the free one where it would go.
    entry& probe(std::string_view number, size_t h) {
        const size_t mask = table_.size() - 1;
        const uint32_t tag = hash_tag(h);
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            entry& e = table_[i];
            if (e.place == none || (e.tag == tag && numbers_[e.place].view() == number)) return e;
        }
    }

    void grow(size_t capacity) {
        base::assign_prefaulted(table_, capacity);
        const size_t mask = capacity - 1;
        for (uint32_t p = 0; p < numbers_.size(); ++p) {
            const size_t h = text_hash{}(numbers_[p].view());
            size_t i = h & mask;
            while (table_[i].place != none) i = (i + 1) & mask;
            table_[i] = {hash_tag(h), p};
        }
    }

    std::vector<entry> table_;            // a power of two in size, at most three quarters used
    std::vector<stored_number> numbers_;  // by place
};

// A digest of lines of text (each with its end), one line at a time, to tell
// whether they are still what was read: start from 0 and add each line.
inline uint64_t add_line_to_check(uint64_t check, std::string_view line) {
    return (check ^ std::hash<std::string_view>{}(line)) * 0x9e3779b97f4a7c15ULL + 1;
}
// The digest of whole lines, as add_line_to_check gives it line by line.
uint64_t check_of_lines(std::string_view lines);

// Pieces of an open file read again, mostly in the file's order: a window
// of up to 32 KiB is read from the first piece that it does not hold, so
// pieces asked for in order cost a read a window, not one a piece. Once
// pieces asked for out of order have cost as much as reading the whole
// file, it is read whole and held. Owns fd.
struct file_window {
    file_window() = default;
    explicit file_window(int fd) : fd(fd) {}
    file_window(file_window&& other) noexcept;
    file_window& operator=(file_window&& other) noexcept;
    ~file_window();

    // The size bytes at offset, valid until the next call; nullopt when the
    // file no longer holds them (or can't be read).
    std::optional<std::string_view> at(uint64_t offset, uint64_t size);

    int fd = -1;

private:
    static constexpr size_t capacity = 1 << 15;
    std::unique_ptr<char[]> window;
    uint64_t window_offset = 0;
    size_t window_size = 0;
    std::string long_piece;  // a piece longer than the window
    size_t jumps = 0;         // reads out of order
    int64_t file_size = -1;   // at the first of them
    std::string whole;        // the file, once held
    bool holding_whole = false;
};

// The records of one file for the documents looked for, read once without
// being held: for each, where what tabelon_get_recs gives for its number
// lies in the file, and a digest of it. Records of a document that stand
// together (the usual case) are read again from the file where they are
// needed; only records that are spread are copied together as they are
// read. Records of other numbers are passed over.
struct document_records {
    // size bytes at begin, with the digest of their lines, or the entry in
    // joined; neither (size 0, joined none) while no record was seen: a
    // record is never empty.
    struct span {
        uint64_t begin = 0;
        uint32_t size = 0;
        uint32_t joined = none;  // the records, copied together, when spread (or too long for a span)
        uint64_t check = 0;
    };
    static constexpr uint32_t none = ~uint32_t(0);
    std::vector<span> spans;  // by place
    std::vector<std::string> joined;
    file_window file;  // the file read, open
    // What was read is not what the file holds: spread records read again
    // had changed, or a read error cut the file short.
    bool changed = false;

    // The records of the document at place d, valid until the next call;
    // nullopt when the file no longer holds them. With verify, also when
    // they are no longer what was read.
    std::optional<std::string_view> of(uint32_t d, bool verify = false);
    // Their size.
    uint64_t size_of(uint32_t d) const {
        const span& g = spans[d];
        return g.joined != none ? joined[g.joined].size() : g.size;
    }
};

// The records of the file open in reader (not opened: a file that can't be
// opened, which gives no records) for the count documents of slots, read
// from where it stands to its end; the reader's block can serve another
// reader after.
document_records gather_records(line_reader& reader, const document_slots& slots, size_t count);
// The same from the file at path (only a regular file).
document_records gather_records(const std::string& path, const document_slots& slots, size_t count);

// The detail records of the documents an upload looks at, read once from
// the details file without holding them: for each document, the MD5 of its
// records (what tabelon_get_recs gives for its number) and where they lie in
// the file, so that a body can read them again. The file stays open, so
// what is read again is the file that was digested, even when another has
// been put in its place meanwhile.
struct detail_index {
    static constexpr uint32_t none = no_extent;
    using extent = file_extent;  // a document's extents are chained in file order
    struct document {
        unsigned char md5[16] = {};
        uint32_t first = none, last = none;  // its extents
        uint64_t size = 0;                   // bytes of its records
        // Its records came back after others': a run of them is an extent.
        bool spread() const { return first != last; }
    };
    int fd = -1;
    std::vector<document> documents;
    std::vector<extent> extents;

    detail_index() = default;
    detail_index(detail_index&& other) noexcept;
    detail_index& operator=(detail_index&& other) noexcept;
    ~detail_index();
};

// Reads the details file at path once, from start to end, in memory of one
// block (or its longest line): index.documents gets count entries, and each
// document whose number slots holds gets its records' digest and extents.
// A file that can't be opened gives every document no records. Returns
// false when a document whose records are spread could not be read again
// to its digest (the file was shortened meanwhile).
bool index_details(const std::string& path, const document_slots& slots, size_t count, detail_index& index);
// The same from reader, the details file just opened (not opened: a file
// that can't be opened); its block can serve another reader after.
bool index_details(line_reader& reader, const document_slots& slots, size_t count, detail_index& index);

// Copies the records of document d (index.documents[d]) into out, read
// again from the file; false when they can't be read or no longer have the
// digest they had.
bool read_document_details(const detail_index& index, uint32_t d, std::string& out);

}  // namespace integrators

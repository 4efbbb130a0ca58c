#include "integrators/tabelon_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/codec.h"
#include "base/file_reader.h"
#include "base/memory.h"
#include "base/text.h"
#include "integrators/readers.h"

namespace integrators {

bool is_cashier_record(std::string_view line) {
    return line.size() >= 2 && line[0] == '1' && line[1] == '9' && (line.size() == 2 || !base::is_digit(line[2]));
}

void document_key_into(std::string& out, std::string_view header_line, std::string_view footers,
                       const unsigned char (&details_md5)[16]) {
    const size_t header = header_line.empty() ? 0 : header_line.size() - 1;
    out.resize(header + footers.size());
    char* to = out.data();
    if (header) std::memcpy(to, header_line.data(), header);
    size_t kept = header;
    // Footer records line by line, without their line ends; a carriage
    // return inside a line is left out as well.
    const char* p = footers.data();
    const char* const end = p + footers.size();
    while (p != end) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const char* stop = nl ? static_cast<const char*>(nl) : end;
        const char* body_end = stop != p && stop[-1] == '\r' ? stop - 1 : stop;
        if (std::memchr(p, '\r', static_cast<size_t>(body_end - p))) {
            for (const char* c = p; c != body_end; ++c)
                if (*c != '\r') to[kept++] = *c;
        } else {
            std::memcpy(to + kept, p, static_cast<size_t>(body_end - p));
            kept += static_cast<size_t>(body_end - p);
        }
        p = nl ? stop + 1 : end;
    }
    out.resize(kept);
    base::append_hex(out, details_md5, 16);
}

bool is_document_key(std::string_view key, std::string_view header_line, std::string_view footers,
                     const unsigned char (&details_md5)[16]) {
    const size_t header = header_line.empty() ? 0 : header_line.size() - 1;
    if (key.size() < header + 32 || key.substr(0, header) != header_line.substr(0, header)) return false;
    size_t at = header;
    // The footer records line by line, without their line ends and any CR.
    const char* p = footers.data();
    const char* const end = p + footers.size();
    while (p != end) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const char* stop = nl ? static_cast<const char*>(nl) : end;
        for (const char* c = p; c != stop;) {
            const void* cr = std::memchr(c, '\r', static_cast<size_t>(stop - c));
            const char* run_end = cr ? static_cast<const char*>(cr) : stop;
            const size_t n = static_cast<size_t>(run_end - c);
            if (key.size() < at + n + 32 || key.compare(at, n, c, n) != 0) return false;
            at += n;
            c = cr ? run_end + 1 : stop;
        }
        p = nl ? stop + 1 : end;
    }
    if (key.size() != at + 32) return false;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i)
        if (key[at + 2 * i] != digits[details_md5[i] >> 4] || key[at + 2 * i + 1] != digits[details_md5[i] & 15])
            return false;
    return true;
}

size_t document_key_hash(std::string_view header_line, std::string_view footers,
                         const unsigned char (&details_md5)[16], std::string& scratch) {
    const size_t header = header_line.empty() ? 0 : header_line.size() - 1;
    if (header < 16) {
        document_key_into(scratch, header_line, footers, details_md5);
        return key_hash{}(scratch);
    }
    // Counted in runs of at most 255 bytes, so that the count of a run fits
    // a byte and the loop works on 16 bytes at a time.
    size_t line_ends = 0;
    for (size_t at = 0; at < footers.size(); at += 255) {
        const size_t n = std::min<size_t>(255, footers.size() - at);
        unsigned char in_run = 0;
        for (size_t i = 0; i < n; ++i) in_run += footers[at + i] == '\r' || footers[at + i] == '\n';
        line_ends += in_run;
    }
    // The key ends with the 32 hex digits of the digest: its last 16 bytes
    // are those of the digest's second half.
    static const char digits[] = "0123456789abcdef";
    char hex[16];
    for (int i = 0; i < 8; ++i) {
        hex[2 * i] = digits[details_md5[8 + i] >> 4];
        hex[2 * i + 1] = digits[details_md5[8 + i] & 15];
    }
    uint64_t w0, w8, end16, end8;
    std::memcpy(&w0, header_line.data(), 8);
    std::memcpy(&w8, header_line.data() + 8, 8);
    std::memcpy(&end16, hex, 8);
    std::memcpy(&end8, hex + 8, 8);
    return key_hash::of_long(header + footers.size() - line_ends + 32, w0, w8, end16, end8);
}

std::string document_key(std::string_view header_line, std::string_view footers, std::string_view details) {
    const std::string raw = base::md5_raw(details);
    unsigned char md5[16];
    std::memcpy(md5, raw.data(), 16);
    std::string key;
    document_key_into(key, header_line, footers, md5);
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

document_records gather_records_of_text(std::string_view all, const document_slots& slots, size_t count) {
    document_records out;
    out.text = all;
    base::assign_prefaulted(out.spans, count);
    uint32_t current = document_records::none, last_found = document_slots::none;
    bool started = false;
    std::string_view last_number, last_raw;
    for_each_line(all, [&](const char* begin, const char* end) {
        const size_t pos = static_cast<size_t>(begin - all.data()), stop = static_cast<size_t>(end - all.data());
        const std::string_view line = all.substr(pos, stop - pos);
        // A line that begins with the same 9 bytes has the same number.
        if (!started || line.substr(0, 9) != last_raw) {
            last_raw = line.substr(0, 9);
            const std::string_view number = record_document_number(line);
            if (!started || number != last_number) {
                started = true;
                last_number = number;
                current = slots.find(number, last_found);
                if (current != document_slots::none) last_found = current;
            }
        }
        if (current == document_records::none) return;
        document_records::span& g = out.spans[current];
        const bool fits = line.size() <= UINT32_MAX - g.size;
        if (g.joined != document_records::none) {
            out.joined[g.joined].append(line);
        } else if (g.size == 0 && fits) {
            g.begin = pos;
            g.size = static_cast<uint32_t>(line.size());
        } else if (g.begin + g.size == pos && fits) {
            g.size += static_cast<uint32_t>(line.size());
        } else {
            // Records of a document that come back after others: copy them together.
            g.joined = static_cast<uint32_t>(out.joined.size());
            out.joined.emplace_back(all.substr(static_cast<size_t>(g.begin), g.size));
            out.joined.back().append(line);
        }
    });
    return out;
}

document_records gather_records(const std::string& path, const document_slots& slots, size_t count) {
    base::file_bytes bytes = base::read_regular_bytes(path).value_or(base::file_bytes{});
    document_records out = gather_records_of_text(bytes.view(), slots, count);
    out.bytes = std::move(bytes);
    return out;
}

detail_index::detail_index(detail_index&& other) noexcept
    : fd(other.fd), documents(std::move(other.documents)), extents(std::move(other.extents)) {
    other.fd = -1;
}

detail_index& detail_index::operator=(detail_index&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        other.fd = -1;
        documents = std::move(other.documents);
        extents = std::move(other.extents);
    }
    return *this;
}

detail_index::~detail_index() {
    if (fd >= 0) ::close(fd);
}

namespace {

// Feeds the records of document d, read again from the file, to take in
// pieces of at most 64 KiB. False when the file ends first or can't be read.
template <typename Take>
bool reread(const detail_index& index, uint32_t d, Take take) {
    base::piece_buffer buf;
    for (uint32_t e = index.documents[d].first; e != detail_index::none; e = index.extents[e].next) {
        const detail_index::extent& x = index.extents[e];
        for (uint64_t done = 0; done < x.size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size, x.size - done));
            if (!base::read_at(index.fd, x.offset + done, buf.data(), n)) return false;
            take(std::string_view(buf.data(), n));
            done += n;
        }
    }
    return true;
}

}  // namespace

bool index_details(const std::string& path, const document_slots& slots, size_t count, detail_index& index) {
    line_reader reader(path);
    return index_details(reader, slots, count, index);
}

bool index_details(line_reader& reader, const document_slots& slots, size_t count, detail_index& index) {
    index = detail_index{};
    base::assign_prefaulted(index.documents, count);
    base::reserve_prefaulted(index.extents, count + count / 8);  // mostly one run a document: no regrowth
    base::md5_stream md5;
    if (reader.opened()) {
        // The body reads the records again from this very file.
        index.fd = ::fcntl(reader.fd, F_DUPFD_CLOEXEC, 0);
        if (index.fd < 0) return false;
        uint32_t current = detail_index::none;  // the document of the lines being read, if looked for
        uint32_t last_found = document_slots::none;
        bool digesting = false;                 // its digest is taken while reading
        char number[16];                        // their record document number (at most 9 bytes)
        size_t number_size = 0;
        bool started = false;
        uint64_t run_begin = 0, read_end = 0;
        auto end_run = [&](uint64_t run_end) {
            if (current == detail_index::none) return;
            detail_index::document& doc = index.documents[current];
            if (digesting) md5.finish(doc.md5);
            const uint32_t e = static_cast<uint32_t>(index.extents.size());
            index.extents.push_back({run_begin, run_end - run_begin});
            if (doc.last != detail_index::none)
                index.extents[doc.last].next = e;
            else
                doc.first = e;
            doc.last = e;
            doc.size += run_end - run_begin;
        };
        // The first 9 bytes of the run's first line: a line that begins
        // with the same bytes has the same number.
        char raw[9];
        size_t raw_size = 0;
        std::string_view lines;
        while (reader.next_lines(lines)) {
            const char* span = lines.data();  // the bytes of the current run not yet digested start here
            for_each_line(lines, [&](const char* p, const char* stop) {
                const size_t prefix = std::min<size_t>(9, static_cast<size_t>(stop - p));
                if (started && prefix == raw_size && std::memcmp(p, raw, prefix) == 0) return;
                const std::string_view n = record_document_number(std::string_view(p, static_cast<size_t>(stop - p)));
                std::memcpy(raw, p, prefix);
                raw_size = prefix;
                if (started && n == std::string_view(number, number_size)) return;
                // Another document's records begin here.
                if (current != detail_index::none && digesting)
                    md5.update(std::string_view(span, static_cast<size_t>(p - span)));
                end_run(reader.offset_of(p));
                started = true;
                std::memcpy(number, n.data(), n.size());
                number_size = n.size();
                current = slots.find(n, last_found);
                if (current != detail_index::none) {
                    last_found = current;
                    detail_index::document& doc = index.documents[current];
                    // Records that come back after others' are digested
                    // together once all are known.
                    digesting = doc.first == detail_index::none;
                    run_begin = reader.offset_of(p);
                }
                span = p;
            });
            const char* const end = lines.data() + lines.size();
            if (current != detail_index::none && digesting)
                md5.update(std::string_view(span, static_cast<size_t>(end - span)));
            read_end = reader.offset_of(end);
        }
        end_run(read_end);
    }
    unsigned char nothing[16];
    md5.finish(nothing);
    for (uint32_t d = 0; d < index.documents.size(); ++d) {
        detail_index::document& doc = index.documents[d];
        if (doc.first == detail_index::none) {
            std::memcpy(doc.md5, nothing, 16);
        } else if (doc.spread()) {
            if (!reread(index, d, [&](std::string_view bytes) { md5.update(bytes); })) return false;
            md5.finish(doc.md5);
        }
    }
    return true;
}

bool read_document_details(const detail_index& index, uint32_t d, std::string& out) {
    const detail_index::document& doc = index.documents[d];
    out.clear();
    out.reserve(static_cast<size_t>(doc.size));
    base::md5_stream md5;
    if (!reread(index, d, [&](std::string_view bytes) {
            out.append(bytes);
            md5.update(bytes);
        }))
        return false;
    unsigned char digest[16];
    md5.finish(digest);
    return std::memcmp(digest, doc.md5, 16) == 0;
}

}  // namespace integrators

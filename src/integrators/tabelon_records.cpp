/*
 * Finds the records of the day's documents in the Tabelon files, gives each document a key of its
 * header line, its footers and the digest of its details, and tells whether a cached key is that
 * document's. Document numbers are first put into slots; one pass over the footers and one over
 * the details then note where each document's records stand, mostly as offsets and not as copies.
 * The text is read again later through a duplicate of the descriptor used in the pass, which the
 * result owns and closes. Each range carries a checksum or digest, so a later read can show that
 * the file was altered in between.
 */
#include "integrators/tabelon_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/codec.h"
#include "base/file_reader.h"
#include "base/memory.h"
#include "base/text.h"
#include "integrators/readers.h"

namespace integrators {

// A digit after "19" means a longer number: "19;Anna" and "19 Bob" count, "195;not" does not. A
// line of just "19" counts, and a leading space rules a line out.
bool is_cashier_record(std::string_view line) {
    return line.size() >= 2 && line[0] == '1' && line[1] == '9' && (line.size() == 2 || !base::is_digit(line[2]));
}

void document_key_into(std::string& out, std::string_view header_line, std::string_view footers,
                       const unsigned char (&details_md5)[16]) {
    // Only the last byte is dropped, so a header line ending in "\r\n" keeps its carriage return
    // in the key: "      101 H1\r\n" gives 13 bytes.
    const size_t header = header_line.empty() ? 0 : header_line.size() - 1;
    // The footers can only shrink, so this size is an upper bound: the buffer does not move while
    // it is written through the pointer, and the resize after the loop cuts it to what was kept.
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

// Compares piece by piece against what document_key_into would build, without building it; a
// change to the key's form must be made in both. For the header line "      101 H1\r\n" and the
// footer "      101 F1\r\n" the key has 13 + 12 + 32 = 57 bytes.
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
            // Room for the 32 digest digits is demanded along with each run, so a key that is too
            // short fails here and the position never passes the key's end.
            if (key.size() < at + n + 32 || key.compare(at, n, c, n) != 0) return false;
            at += n;
            c = cr ? run_end + 1 : stop;
        }
        p = nl ? stop + 1 : end;
    }
    // The digest must be all that remains: a longer key, such as one with further footers, is
    // refused here.
    if (key.size() != at + 32) return false;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i)
        if (key[at + 2 * i] != digits[details_md5[i] >> 4] || key[at + 2 * i + 1] != digits[details_md5[i] & 15])
            return false;
    return true;
}

namespace {

// The hash of a key of 32 bytes or more from its words at 0 and 8 (the
// start), then at size - 16 and size - 8. Its size is left out: the digest
// at its end sets documents apart, and so the hash of a document's key can
// be had without its footers.
uint64_t key_start_hash(uint64_t w0, uint64_t w8) {
    const uint64_t h = (w0 ^ 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
    return (h ^ w8 ^ (h >> 31)) * 0x94d049bb133111ebULL;
}

uint64_t key_end_hash(uint64_t h, uint64_t end16, uint64_t end8) {
    h = (h ^ end16 ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ end8 ^ (h >> 31)) * 0x94d049bb133111ebULL;
    return h ^ (h >> 29);
}

// Copying the bytes allows any alignment. The value depends on the machine's byte order, which
// does no harm while both ways of hashing a key load their words here.
uint64_t load_word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

}  // namespace

// Keys that differ only between their first 16 and last 16 bytes get the same hash, so equal
// hashes still need is_document_key or a full comparison. A document key has at least the 32
// digits of its digest; shorter text can't be one and takes the general hash.
uint64_t document_key_hash(std::string_view key) {
    if (key.size() < 32) return key_hash{}(key);
    const char* p = key.data();
    return key_end_hash(key_start_hash(load_word(p), load_word(p + 8)), load_word(p + key.size() - 16),
                        load_word(p + key.size() - 8));
}

// Reads 16 bytes without a check, so the header line must have at least that many. To agree with
// document_key_hash it needs 17, because its last byte is not in the key: with 16, the key's 16th
// byte would already come from the footers or the digest.
uint64_t document_key_hash_start(std::string_view header_line) {
    return key_start_hash(load_word(header_line.data()), load_word(header_line.data() + 8));
}

uint64_t document_key_hash_end(uint64_t start, const unsigned char (&details_md5)[16]) {
    // The key ends with the 32 hex digits of the digest: its last 16 bytes
    // are those of the digest's second half.
    static const char digits[] = "0123456789abcdef";
    char hex[16];
    for (int i = 0; i < 8; ++i) {
        hex[2 * i] = digits[details_md5[8 + i] >> 4];
        hex[2 * i + 1] = digits[details_md5[8 + i] & 15];
    }
    return key_end_hash(start, load_word(hex), load_word(hex + 8));
}

std::string document_key(std::string_view header_line, std::string_view footers, std::string_view details) {
    const std::string raw = base::md5_raw(details);
    unsigned char md5[16];
    std::memcpy(md5, raw.data(), 16);
    std::string key;
    document_key_into(key, header_line, footers, md5);
    return key;
}

// Reads the whole file for one number and keeps the matching lines in file order, wherever they
// stand.
std::string tabelon_get_recs(const std::string& path, std::string_view number) {
    std::string records;
    line_reader reader(path);
    std::string_view line;
    while (reader.next(line))
        if (record_document_number(line) == number) records.append(line);
    return records;
}

// Must fold lines exactly as gather_records does while reading, from 0 and in file order;
// otherwise unchanged records would look changed when they are read again.
uint64_t check_of_lines(std::string_view lines) {
    uint64_t check = 0;
    for_each_line(lines, [&](const char* begin, const char* end) {
        check = add_line_to_check(check, std::string_view(begin, static_cast<size_t>(end - begin)));
    });
    return check;
}

// The descriptor passes to the new object and the source is left with -1, so it is closed once.
// Zeroing the source's window size and whole-file flag keeps it from answering out of buffers it
// gave away.
file_window::file_window(file_window&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      window(std::move(other.window)),
      window_offset(other.window_offset),
      window_size(std::exchange(other.window_size, 0)),
      long_piece(std::move(other.long_piece)),
      jumps(other.jumps),
      file_size(other.file_size),
      whole(std::move(other.whole)),
      holding_whole(std::exchange(other.holding_whole, false)) {}

file_window& file_window::operator=(file_window&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
        window = std::move(other.window);
        window_offset = other.window_offset;
        window_size = std::exchange(other.window_size, 0);
        long_piece = std::move(other.long_piece);
        jumps = other.jumps;
        file_size = other.file_size;
        whole = std::move(other.whole);
        holding_whole = std::exchange(other.holding_whole, false);
    }
    return *this;
}

file_window::~file_window() {
    if (fd >= 0) ::close(fd);
}

// The view returned points into a buffer of this object and may be overwritten or freed by the
// next call, so use or copy it first. No value means that the piece can't be read in full.
std::optional<std::string_view> file_window::at(uint64_t offset, uint64_t size) {
    if (size == 0) return std::string_view();
    if (fd < 0) return std::nullopt;
    if (holding_whole) {
        // Written as a subtraction after the first test so that a huge offset plus size can't wrap
        // round and pass.
        if (offset > whole.size() || size > whole.size() - offset) return std::nullopt;
        return std::string_view(whole).substr(static_cast<size_t>(offset), static_cast<size_t>(size));
    }
    if (offset >= window_offset && size <= window_size && offset - window_offset <= window_size - size)
        return std::string_view(window.get() + (offset - window_offset), static_cast<size_t>(size));
    // A piece larger than the window gets a buffer of its own and leaves the window as it was, so
    // the lines around it can still be served from there.
    if (size > capacity) {
        long_piece.resize(static_cast<size_t>(size));
        if (!base::read_at(fd, offset, long_piece.data(), long_piece.size())) return std::nullopt;
        return std::string_view(long_piece);
    }
    if (!window) window = std::make_unique_for_overwrite<char[]>(capacity);
    // Going on in the file's order, as much as the window takes from the
    // piece on. Going back to a piece not far before, as much as ends a
    // page after it: the lines before come next, and the one after it is
    // looked at first. After a jump, a page or the piece, whichever is
    // more, so that pieces asked for out of any order cost a short read.
    constexpr size_t page = 4096;
    uint64_t start = offset;
    size_t want = std::max<size_t>(static_cast<size_t>(size), page);
    if (window_size > 0 && offset >= window_offset && offset - window_offset <= 2 * capacity) {
        want = capacity;
    } else if (window_size > 0 && offset < window_offset && window_offset - offset <= 2 * capacity) {
        want = capacity;
        // Places the window so that it ends one page after the piece. If the capacity were 32768,
        // a piece of 100 bytes at 100000 would give a reach of 104196 and a start of 71428. The
        // minimum keeps a piece nearly as large as the window from being cut at its front.
        const uint64_t reach = offset + size + page;
        start = reach > capacity ? std::min(offset, reach - capacity) : 0;
    } else {
        if (file_size < 0) file_size = base::file_size_now(fd);
        // Each jump is counted as one page; once the jumps add up to the file's size, reading it
        // whole costs no more than going on. For a file of 100000 bytes that is the 25th jump (25
        // * 4096 = 102400). If the whole read fails, the page read below is still tried.
        if (file_size > 0 && ++jumps * page >= static_cast<uint64_t>(file_size)) {
            whole.resize(static_cast<size_t>(file_size));
            if (base::read_at(fd, 0, whole.data(), whole.size())) {
                holding_whole = true;
                window.reset();
                window_size = 0;
                return at(offset, size);
            }
            whole = std::string();
        }
    }
    const size_t needed = static_cast<size_t>(offset + size - start);
    window_offset = start;
    window_size = 0;
    // Stops as soon as the piece is in, so a window that runs past the end of the file is no
    // error. Only a file that ends inside the piece, or a failed read, gives no value, and the
    // window is then marked empty so that half-read bytes are not served.
    while (window_size < needed) {
        const ssize_t n = ::pread(fd, window.get() + window_size, want - window_size,
                                  static_cast<off_t>(start + window_size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            window_size = 0;
            return std::nullopt;
        }
        window_size += static_cast<size_t>(n);
    }
    return std::string_view(window.get() + (offset - start), static_cast<size_t>(size));
}

// Joined records are already in memory and need no check. With verify, a range whose lines no
// longer give the noted checksum counts as unreadable. The view has the short life of those from
// at(), or lasts as long as the joined text.
std::optional<std::string_view> document_records::of(uint32_t d, bool verify) {
    const span& g = spans[d];
    if (g.joined != none) return std::string_view(joined[g.joined]);
    std::optional<std::string_view> text = file.at(g.begin, g.size);
    if (text && verify && check_of_lines(*text) != g.check) return std::nullopt;
    return text;
}

// One pass that leaves, for each slot, a single range or a joined copy. The slots must give
// indexes below count. A file that can't be opened leaves every document without records and is
// not marked as changed.
document_records gather_records(line_reader& reader, const document_slots& slots, size_t count) {
    document_records out;
    base::assign_prefaulted(out.spans, count);
    if (!reader.opened()) return out;
    // The records are read again from this very file.
    out.file = file_window(::fcntl(reader.fd, F_DUPFD_CLOEXEC, 0));
    if (out.file.fd < 0) {
        out.changed = true;
        return out;
    }
    uint32_t current = document_records::none, last_found = document_slots::none;
    number_follower numbers;
    std::string_view lines;
    while (reader.next_lines(lines)) {
        for_each_line(lines, [&](const char* begin, const char* end) {
            const std::string_view line(begin, static_cast<size_t>(end - begin));
            // The slot is looked up only where the number changes; lines that follow under the
            // same number reuse it, also when it was not found. This relies on the slots' none
            // being equal to that of document_records.
            if (numbers.changes(line)) {
                current = slots.find(numbers.number(), last_found);
                if (current != document_slots::none) last_found = current;
            }
            if (current == document_records::none) return;
            document_records::span& g = out.spans[current];
            const uint64_t pos = reader.offset_of(begin);
            const bool fits = line.size() <= UINT32_MAX - g.size;
            if (g.joined != document_records::none) {
                out.joined[g.joined].append(line);
            } else if (g.size == 0 && fits) {
                g.begin = pos;
                g.size = static_cast<uint32_t>(line.size());
                g.check = add_line_to_check(0, line);
            } else if (g.begin + g.size == pos && fits) {
                g.size += static_cast<uint32_t>(line.size());
                g.check = add_line_to_check(g.check, line);
            } else {
                // Records of a document that come back after others: those
                // read before are read again, and all are copied together.
                std::string together(g.size, '\0');
                if (!base::read_at(reader.fd, g.begin, together.data(), together.size()) ||
                    check_of_lines(together) != g.check)
                    out.changed = true;
                together.append(line);
                g.joined = static_cast<uint32_t>(out.joined.size());
                out.joined.push_back(std::move(together));
            }
        });
    }
    // Records cut short by a read error are not what the file holds.
    if (reader.read_failed) out.changed = true;
    return out;
}

document_records gather_records(const std::string& path, const document_slots& slots, size_t count) {
    line_reader reader(path);
    return gather_records(reader, slots, count);
}

// One object at a time owns the descriptor. The runs are linked by their index in extents and not
// by pointers, so the links hold after a move.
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
    // Follows the document's runs in file order. Pieces already handed over can't be taken back,
    // so on false the caller must discard what it gathered.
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
        uint64_t run_begin = 0, read_end = 0;
        // Closes the run of the current document and appends it to that document's chain. The
        // remaining bytes must have been given to md5 before, because the digest is finished here,
        // and finish() must leave the stream ready for the next document.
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
        number_follower numbers;
        std::string_view lines;
        while (reader.next_lines(lines)) {
            const char* span = lines.data();  // the bytes of the current run not yet digested start here
            for_each_line(lines, [&](const char* p, const char* stop) {
                if (!numbers.changes(std::string_view(p, static_cast<size_t>(stop - p)))) return;
                // Another document's records begin here.
                if (current != detail_index::none && digesting)
                    md5.update(std::string_view(span, static_cast<size_t>(p - span)));
                end_run(reader.offset_of(p));
                current = slots.find(numbers.number(), last_found);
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
            // The next block brings new line pointers, so the part of the run in this block is
            // digested now; the run itself stays open across blocks.
            const char* const end = lines.data() + lines.size();
            if (current != detail_index::none && digesting)
                md5.update(std::string_view(span, static_cast<size_t>(end - span)));
            read_end = reader.offset_of(end);
        }
        // No later line closes the last run, so it is ended at the end of the last block read.
        end_run(read_end);
        if (reader.read_failed) return false;
    }
    // Documents without details get the digest of no bytes, the same that document_key takes from
    // empty details, so their keys agree.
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

// Gives the text only if its digest is still the one noted by index_details, which also catches a
// byte changed in place without a change of size. On false, out may hold partial or altered
// records and must not be used. A document without records succeeds with an empty text.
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

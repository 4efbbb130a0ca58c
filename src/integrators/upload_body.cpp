/*
 * Produces an upload body piece by piece from texts and chained runs of a file, without holding it
 * whole. Parts are added first, each also adding to the announced size; read then walks them with
 * a cursor kept in the members, digesting run bytes on the way and comparing at the end of each
 * chain. A new pass has to start with rewind, which clears both the cursor and the unfinished
 * digest. contains keeps its own position, so a search does not disturb a read in progress.
 */
#include "integrators/upload_body.h"

#include <algorithm>
#include <cstring>

#include "base/file_reader.h"

namespace integrators {

// The callbacks capture this, so a body at another address would leave them pointing at the old
// one.
upload_body::upload_body(int file, const std::vector<file_extent>& runs) : fd(file), extents(runs) {
    source.rewind = [this] { rewind(); };
    source.read = [this](char* buf, size_t max) { return read(buf, max); };
    source.contains = [this](std::string_view text, bool& failed) { return contains(text, failed); };
}

// Only the view is kept: the characters must stay in place until the last read or search.
void upload_body::add_text(std::string_view text) {
    parts.push_back({text});
    source.size += text.size();
}

// The digest pointer also marks the part as runs, so it must not be null, and its 16 bytes must
// outlive the reads.
void upload_body::add_runs(uint32_t first, uint64_t size, const unsigned char* digest) {
    parts.push_back({{}, first, digest});
    source.size += static_cast<size_t>(size);
}

void upload_body::rewind() {
    part_at = 0;
    offset_in_text = 0;
    extent_at = no_extent;
    offset_in_extent = 0;
    started_part = false;
    unsigned char ignored[16];
    // Drops what an abandoned pass had digested; otherwise those bytes would count towards the
    // next set and make it mismatch.
    md5.finish(ignored);
}

long upload_body::read(char* buf, size_t max) {
    size_t given = 0;
    while (given < max && part_at < parts.size()) {
        const part& p = parts[part_at];
        if (!p.md5) {
            const size_t n = std::min<size_t>(max - given, p.text.size() - offset_in_text);
            if (n) std::memcpy(buf + given, p.text.data() + offset_in_text, n);
            given += n;
            offset_in_text += n;
            if (offset_in_text == p.text.size()) {
                ++part_at;
                offset_in_text = 0;
            }
            continue;
        }
        // extent_at is no_extent both before a chain starts and after it ends; started_part tells
        // the two apart.
        if (!started_part) {
            extent_at = p.first;
            offset_in_extent = 0;
            started_part = true;
        }
        if (extent_at != no_extent) {
            const file_extent& x = extents[extent_at];
            const size_t n = static_cast<size_t>(std::min<uint64_t>(max - given, x.size - offset_in_extent));
            if (!base::read_at(fd, x.offset + offset_in_extent, buf + given, n)) return -1;
            md5.update(std::string_view(buf + given, n));
            given += n;
            offset_in_extent += n;
            if (offset_in_extent == x.size) {
                extent_at = x.next;
                offset_in_extent = 0;
            }
        }
        // Not an else: the chain can end in the same turn as its last bytes, or be empty from the
        // start. A mismatch fails this call, though earlier calls may already have handed out
        // bytes of the set.
        if (extent_at == no_extent) {
            unsigned char digest[16];
            md5.finish(digest);
            if (std::memcmp(digest, p.md5, 16) != 0) return -1;
            ++part_at;
            started_part = false;
        }
    }
    return static_cast<long>(given);
}

bool upload_body::contains(std::string_view text, bool& failed) const {
    // This also keeps text.size() - 1 below from wrapping round.
    if (text.empty()) return true;
    // The bytes are looked at piece after piece; the last text.size() - 1
    // bytes seen stay in front of the next piece, so a text that lies
    // across two pieces is found as well.
    const size_t keep = text.size() - 1;
    std::string window;
    auto look = [&](std::string_view bytes) {
        if (bytes.find(text) != std::string_view::npos) return true;
        // A match across the border uses at most keep bytes of the new piece. For "xYzZY" (keep
        // 4), a window "#xYz" joined with "ZY-r" contains it.
        const size_t head = std::min(bytes.size(), keep);
        window.append(bytes.substr(0, head));
        if (window.find(text) != std::string::npos) return true;
        if (bytes.size() >= keep) window.assign(bytes.substr(bytes.size() - keep));
        else if (window.size() > keep) window.erase(0, window.size() - keep);
        return false;
    };
    std::string buf;
    for (const part& p : parts) {
        if (!p.md5) {
            if (look(p.text)) return true;
            continue;
        }
        for (uint32_t e = p.first; e != no_extent; e = extents[e].next) {
            const file_extent& x = extents[e];
            for (uint64_t done = 0; done < x.size;) {
                // Pieces of at most 65536 bytes bound the memory: a run of 150000 is read as
                // 65536, 65536 and 18928.
                const size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 16, x.size - done));
                buf.resize(n);
                if (!base::read_at(fd, x.offset + done, buf.data(), n)) {
                    // failed is set here but not cleared anywhere, so the caller passes it in as
                    // false.
                    failed = true;
                    return false;
                }
                if (look(buf)) return true;
                done += n;
            }
        }
    }
    return false;
}

std::string whole_body(upload_body& body) {
    body.rewind();
    std::string out(body.source.size, '\0');
    size_t got = 0;
    while (got < out.size()) {
        const long n = body.read(out.data() + got, out.size() - got);
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    // Leaves the body at its start, ready to be sent.
    body.rewind();
    return out;
}

}  // namespace integrators

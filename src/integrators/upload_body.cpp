#include "integrators/upload_body.h"

#include <algorithm>
#include <cstring>

#include "base/file_reader.h"

namespace integrators {

upload_body::upload_body(int file, const std::vector<file_extent>& runs) : fd(file), extents(runs) {
    source.rewind = [this] { rewind(); };
    source.read = [this](char* buf, size_t max) { return read(buf, max); };
}

void upload_body::add_text(std::string_view text) {
    parts.push_back({text});
    source.size += text.size();
}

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

std::string whole_body(upload_body& body) {
    body.rewind();
    std::string out(body.source.size, '\0');
    size_t got = 0;
    while (got < out.size()) {
        const long n = body.read(out.data() + got, out.size() - got);
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    body.rewind();
    return out;
}

}  // namespace integrators

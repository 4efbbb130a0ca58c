#include "base/memory.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace base {

void give_back_free_memory() { ::malloc_trim(0); }

namespace {

// The number at the start of text in the given base, and where it ends;
// nullopt when text doesn't start with a digit of that base.
std::optional<uint64_t> leading_number(std::string_view& text, int base) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return value;
}

void skip_spaces(std::string_view& text) {
    while (text.starts_with(' ')) text.remove_prefix(1);
}

// The next word of text (up to a space), taken off text with the spaces after it.
std::string_view next_word(std::string_view& text) {
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    skip_spaces(text);
    return word;
}

// One mapping as smaps describes it, as far as giving its pages back goes.
struct smaps_mapping {
    address_range range;
    bool unwritable_private_file = false;
    std::optional<uint64_t> rss_kib;
    // The pages that are private copies now, resident and in swap. A mapping
    // whose smaps lacks either count is taken for one that has them.
    std::optional<uint64_t> anonymous_kib, swap_kib;
    bool unchanged() const {
        return unwritable_private_file && rss_kib.value_or(0) > 0 && anonymous_kib == 0u && swap_kib == 0u;
    }
};

// The mapping that a header line of smaps ("start-end perms offset dev inode path") opens.
std::optional<smaps_mapping> mapping_header(std::string_view line) {
    const auto start = leading_number(line, 16);
    if (!start || !line.starts_with('-')) return std::nullopt;
    line.remove_prefix(1);
    const auto end = leading_number(line, 16);
    if (!end || !line.starts_with(' ')) return std::nullopt;
    skip_spaces(line);
    const std::string_view perms = next_word(line);
    next_word(line);  // offset
    next_word(line);  // device
    const auto inode = leading_number(line, 10);
    if (perms.size() != 4 || !inode) return std::nullopt;
    smaps_mapping m;
    m.range = {*start, *end};
    m.unwritable_private_file = perms[1] != 'w' && perms[3] == 'p' && *inode != 0;
    return m;
}

// The KiB of a field line ("Rss:     123 kB") named name, or nullopt for another line.
std::optional<uint64_t> field_kib(std::string_view line, std::string_view name) {
    if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ':') return std::nullopt;
    line.remove_prefix(name.size() + 1);
    skip_spaces(line);
    return leading_number(line, 10);
}

// Gathers the unchanged file mappings from smaps given a line at a time.
struct smaps_scan {
    std::vector<address_range> unchanged;
    std::optional<smaps_mapping> current;

    void line(std::string_view text) {
        if (auto header = mapping_header(text)) {
            end();
            current = header;
        } else if (current) {
            if (const auto kib = field_kib(text, "Rss")) current->rss_kib = kib;
            if (const auto kib = field_kib(text, "Anonymous")) current->anonymous_kib = kib;
            if (const auto kib = field_kib(text, "Swap")) current->swap_kib = kib;
        }
    }
    // Closes the last mapping.
    void end() {
        if (current && current->unchanged()) unchanged.push_back(current->range);
        current.reset();
    }
};

}  // namespace

std::vector<address_range> unchanged_file_mappings(std::string_view smaps) {
    smaps_scan scan;
    while (!smaps.empty()) {
        const size_t eol = std::min(smaps.find('\n'), smaps.size());
        scan.line(smaps.substr(0, eol));
        smaps.remove_prefix(std::min(eol + 1, smaps.size()));
    }
    scan.end();
    return std::move(scan.unchanged);
}

void give_back_file_pages() {
    const int fd = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Read in lines through a small block on the stack, where the cycle has
    // been deeper already: the heap was just given back, and a large buffer
    // there could stay.
    smaps_scan scan;
    char block[8192];
    size_t held = 0;
    bool whole = false;
    for (;;) {
        const ssize_t n = ::read(fd, block + held, sizeof block - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            whole = n == 0 && held == 0;
            break;
        }
        held += static_cast<size_t>(n);
        std::string_view rest(block, held);
        for (size_t eol; (eol = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(eol + 1))
            scan.line(rest.substr(0, eol));
        if (rest.size() == sizeof block) break;  // a line longer than the block: not smaps as known
        std::memmove(block, rest.data(), rest.size());
        held = rest.size();
    }
    ::close(fd);
    // A mapping read in part could have pages of its own further on.
    if (!whole) return;
    scan.end();
    for (const address_range& r : scan.unchanged)
        ::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
}

void prefault([[maybe_unused]] void* data, [[maybe_unused]] size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (bytes < (size_t(1) << 16)) return;
    // Whole pages of the buffer only: the start must be a page's.
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace base

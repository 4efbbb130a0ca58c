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

#include "base/text.h"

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

void skip_blanks(std::string_view& text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// The next word of text (up to a space), taken off text with the blanks after it.
std::string_view next_word(std::string_view& text) {
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    skip_blanks(text);
    return word;
}

// Whether line is a field of a /proc file: "Name:" and its value.
bool is_field(std::string_view line) {
    const size_t colon = line.find(':');
    return colon != 0 && colon != std::string_view::npos &&
           std::all_of(line.begin(), line.begin() + static_cast<ptrdiff_t>(colon), is_word_char);
}

// The number of a field line ("Rss:     123 kB", "Threads:\t1") named name,
// or nullopt for another line.
std::optional<uint64_t> field_number(std::string_view line, std::string_view name) {
    if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ':') return std::nullopt;
    line.remove_prefix(name.size() + 1);
    skip_blanks(line);
    return leading_number(line, 10);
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
    skip_blanks(line);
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

// Gathers the unchanged file mappings from smaps given a line at a time.
// A line that is neither a mapping's header nor one of its fields makes the
// whole text one of an unknown form, which gives none: its fields could
// belong to another mapping than the one before.
struct smaps_scan {
    std::vector<address_range> unchanged;
    std::optional<smaps_mapping> current;
    bool known = true;

    void line(std::string_view text) {
        if (is_field(text)) {
            if (!current) known = false;
            else if (const auto kib = field_number(text, "Rss")) current->rss_kib = kib;
            else if (const auto kib = field_number(text, "Anonymous")) current->anonymous_kib = kib;
            else if (const auto kib = field_number(text, "Swap")) current->swap_kib = kib;
        } else if (auto header = mapping_header(text)) {
            close();
            current = header;
        } else {
            known = false;
        }
    }
    std::vector<address_range> result() {
        close();
        if (!known) unchanged.clear();
        return std::move(unchanged);
    }

private:
    void close() {
        if (current && current->unchanged()) unchanged.push_back(current->range);
        current.reset();
    }
};

// Calls line with each line of fd from where it stands, without its line
// end, reading through a block on the stack: the heap has just been given
// back when the agent reads here, and the stack has been deeper during the
// cycle. Returns false when fd can't be read to its end, or holds a line
// longer than the block or a last one without a line end.
template <typename Line>
bool read_lines(int fd, Line&& line) {
    char block[8192];
    size_t held = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block + held, sizeof block - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 && held == 0;
        held += static_cast<size_t>(n);
        std::string_view rest(block, held);
        for (size_t eol; (eol = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(eol + 1))
            line(rest.substr(0, eol));
        if (rest.size() == sizeof block) return false;
        std::memmove(block, rest.data(), rest.size());
        held = rest.size();
    }
}

// Whether this process runs one thread only (Threads of /proc/self/status).
bool only_thread() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::optional<uint64_t> threads;
    const bool whole = read_lines(fd, [&](std::string_view line) {
        if (const auto n = field_number(line, "Threads")) threads = n;
    });
    ::close(fd);
    return whole && threads == 1u;
}

}  // namespace

std::vector<address_range> unchanged_file_mappings(std::string_view smaps) {
    smaps_scan scan;
    while (!smaps.empty()) {
        const size_t eol = std::min(smaps.find('\n'), smaps.size());
        scan.line(smaps.substr(0, eol));
        smaps.remove_prefix(std::min(eol + 1, smaps.size()));
    }
    return scan.result();
}

std::optional<std::vector<address_range>> read_unchanged_file_mappings(int fd) {
    smaps_scan scan;
    if (!read_lines(fd, [&](std::string_view line) { scan.line(line); })) return std::nullopt;
    return scan.result();
}

void give_back_file_pages() {
    // Another thread could unmap a range and map something else there
    // between the reading of smaps and the dropping.
    if (!only_thread()) return;
    const int fd = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const auto unchanged = read_unchanged_file_mappings(fd);
    ::close(fd);
    if (!unchanged) return;
    for (const address_range& r : *unchanged)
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

// Giving memory back: the agent sleeps most of its life, so what a busy
// cycle freed should not stay resident until the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace base {

// Returns the heap's free memory to the system (glibc's malloc_trim): the
// free top of every arena and every free page inside it.
void give_back_free_memory();

// One range of this process's addresses, [start, end).
struct address_range {
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool operator==(const address_range&) const = default;
};

// The mappings in smaps (the text of /proc/self/smaps) whose resident pages
// can be dropped without changing a byte the process sees: private
// mappings of a file, not writable, with pages resident and none of them a
// private copy, neither resident (Anonymous) nor in swap (Swap). Such pages
// hold exactly what the file holds, so a later read maps them again from
// the page cache or the file. Mappings are taken in the order given. A text
// with a line that is neither a mapping's header nor a "Name: value" field
// gives none.
std::vector<address_range> unchanged_file_mappings(std::string_view smaps);

// unchanged_file_mappings of what fd holds from where it stands, read a
// line at a time through a block of 8 KiB on the stack. nullopt when fd
// can't be read to its end, or holds a line longer than the block or a last
// line without a line end.
std::optional<std::vector<address_range>> read_unchanged_file_mappings(int fd);

// Unmaps from this process the resident pages of its unchanged file
// mappings (read_unchanged_file_mappings of /proc/self/smaps, madvise
// MADV_DONTNEED): the code and read-only data of the program and its
// libraries, which a cycle touches in megabytes and an idle agent needs
// almost none of. The pages stay in the page cache while memory allows,
// for this process to map again at its next touch (the next cycle) and for
// other processes. Nothing else is touched: the libraries' written data,
// the heap and the stack stay as they are. Nothing is given back while the
// process runs more than one thread (Threads of /proc/self/status), since
// another thread could unmap a range and put other memory there between
// the reading and the dropping; nor when either file can't be read.
void give_back_file_pages();

// Makes the whole pages of [data, data + bytes) resident now, as if they
// were written, without changing a byte (Linux's MADV_POPULATE_WRITE).
// Memory is given back at the end of every cycle, so a cycle's large tables
// are fresh pages each time: one call for all the pages of a table costs
// less than a fault for each. Below 64 KiB, or on a kernel without it
// (before 5.14), the pages come one fault at a time, as they would anyway.
void prefault(void* data, size_t bytes);

// v holding n copies of value, its pages made resident first (prefault).
template <typename Vector>
void assign_prefaulted(Vector& v, size_t n, const typename Vector::value_type& value = {}) {
    v.clear();
    v.reserve(n);
    prefault(v.data(), n * sizeof(typename Vector::value_type));
    v.assign(n, value);
}

// Room in v for n elements, its pages made resident (prefault).
template <typename Vector>
void reserve_prefaulted(Vector& v, size_t n) {
    v.reserve(n);
    prefault(v.data(), n * sizeof(typename Vector::value_type));
}

// A buffer for reading and copying files in pieces. It lives on the heap,
// not the stack: a stack never shrinks, so 64 KiB written there once would
// stay resident through every idle hour after.
struct piece_buffer {
    static constexpr size_t size = 1 << 16;
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(size);
    char* data() { return bytes.get(); }
};

}  // namespace base

// Giving memory back: the agent sleeps most of its life, so what a busy
// cycle freed should not stay resident until the next one.
#pragma once

#include <cstddef>
#include <memory>

namespace base {

// Returns the heap's free memory to the system (glibc's malloc_trim): the
// free top of every arena and every free page inside it.
void give_back_free_memory();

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

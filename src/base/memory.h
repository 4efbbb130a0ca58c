// Giving memory back: the agent sleeps most of its life, so what a busy
// cycle freed should not stay resident until the next one.
#pragma once

#include <cstddef>
#include <memory>

namespace base {

// Returns the heap's free memory to the system (glibc's malloc_trim): the
// free top of every arena and every free page inside it.
void give_back_free_memory();

// A buffer for reading and copying files in pieces. It lives on the heap,
// not the stack: a stack never shrinks, so 64 KiB written there once would
// stay resident through every idle hour after.
struct piece_buffer {
    static constexpr size_t size = 1 << 16;
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(size);
    char* data() { return bytes.get(); }
};

}  // namespace base

// Giving memory back: the agent sleeps most of its life, so what a busy
// cycle freed should not stay resident until the next one.
#pragma once

namespace base {

// Returns the heap's free memory to the system (glibc's malloc_trim): the
// free top of every arena and every free page inside it.
void give_back_free_memory();

}  // namespace base

// A hash table from texts to numbers whose keys are views into memory held
// elsewhere (a cache file read once): one flat array, no allocation per
// entry, so building and dropping it each cycle costs little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/memory.h"

namespace integrators {

// The size of an open-addressing table for n entries: a power of two, at
// least 16, that keeps it at most three quarters full.
inline size_t table_capacity(size_t n) {
    size_t capacity = 16;
    while (3 * capacity < 4 * n) capacity *= 2;
    return capacity;
}

// The upper half of a 64-bit hash, which a table that places entries by its
// lower bits keeps to tell most entries apart without comparing them.
inline uint32_t hash_tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

template <typename Hash>
struct view_index {
    struct slot {
        const char* data = nullptr;  // nullptr: free
        uint32_t size = 0;
        uint32_t value = 0;
        uint64_t hash = 0;
        bool used() const { return data != nullptr; }
    };
    std::vector<slot> slots;
    size_t count = 0;

    // Room for n entries without growing (kept at most three quarters full).
    void reserve(size_t n) {
        const size_t capacity = table_capacity(n);
        if (capacity > slots.size()) rehash(capacity);
    }

    // The value of key, inserting value for it when it is not there yet.
    uint32_t emplace(std::string_view key, uint32_t value) {
        if (4 * (count + 1) > 3 * slots.size()) rehash(slots.empty() ? 16 : 2 * slots.size());
        const uint64_t h = Hash{}(key);
        slot& s = probe(key, h);
        if (!s.used()) {
            static const char empty = 0;
            s = {key.data() ? key.data() : &empty, static_cast<uint32_t>(key.size()), value, h};
            ++count;
        }
        return s.value;
    }

    // The value of key, or nullptr.
    const uint32_t* find(std::string_view key) const {
        if (slots.empty()) return nullptr;
        const slot& s = const_cast<view_index*>(this)->probe(key, Hash{}(key));
        return s.used() ? &s.value : nullptr;
    }

    size_t size() const { return count; }
    bool empty() const { return count == 0; }

    // Calls f(key, value) for every entry, in no particular order.
    template <typename F>
    void for_each(F f) const {
        for (const slot& s : slots)
            if (s.used()) f(std::string_view(s.data, s.size), s.value);
    }

private:
    // The slot of key, or the free slot where it would go.
    slot& probe(std::string_view key, uint64_t h) {
        const size_t mask = slots.size() - 1;
        for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
            slot& s = slots[i];
            if (!s.used() || (s.hash == h && std::string_view(s.data, s.size) == key)) return s;
        }
    }

    void rehash(size_t capacity) {
        std::vector<slot> old;
        old.swap(slots);
        base::assign_prefaulted(slots, capacity);
        const size_t mask = capacity - 1;
        for (const slot& s : old) {
            if (!s.used()) continue;
            size_t i = static_cast<size_t>(s.hash) & mask;
            while (slots[i].used()) i = (i + 1) & mask;
            slots[i] = s;
        }
    }
};

}  // namespace integrators

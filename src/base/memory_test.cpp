#include "base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

struct mapping {
    size_t size;
    char* data;
    explicit mapping(size_t bytes)
        : size(bytes),
          data(static_cast<char*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
    ~mapping() { ::munmap(data, size); }
    // How many of its pages are resident.
    size_t resident_pages() const {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> in((size + page - 1) / page);
        if (::mincore(data, size, in.data()) != 0) return 0;
        size_t n = 0;
        for (unsigned char c : in) n += c & 1;
        return n;
    }
};

}  // namespace

// Prefaulting makes pages resident and never changes what they hold, where
// a buffer starts and ends in the middle of a page as well.
TEST(Prefault, KeepsEveryByteAndMakesThePagesResident) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    mapping m(64 * page);
    ASSERT_NE(m.data, MAP_FAILED);
    for (size_t i = 0; i < 20 * page; ++i) m.data[i] = static_cast<char>('a' + i % 26);
    base::prefault(m.data + 100, 64 * page - 200);
    for (size_t i = 0; i < 20 * page; ++i) ASSERT_EQ(m.data[i], static_cast<char>('a' + i % 26)) << i;
    for (size_t i = 20 * page; i < 64 * page; ++i) ASSERT_EQ(m.data[i], 0) << i;

    mapping fresh(64 * page);
    ASSERT_NE(fresh.data, MAP_FAILED);
    if (::madvise(fresh.data, page, MADV_POPULATE_WRITE) != 0) GTEST_SKIP() << "the kernel can't prefault";
    base::prefault(fresh.data + 1, 64 * page - 1);
    EXPECT_EQ(fresh.resident_pages(), 64u);  // the first by hand, the 63 whole ones after it
}

#include "base/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support/test_host.h"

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

namespace {

// One mapping as /proc/self/smaps shows it, with the fields that matter here
// and some that don't around them; a field given as -1 is left out.
std::string smaps_entry(const std::string& header, int rss, int anonymous, int swap) {
    std::string out = header + "\nSize:                 64 kB\nKernelPageSize:        4 kB\n";
    if (rss >= 0) out += "Rss:                  " + std::to_string(rss) + " kB\n";
    out += "Pss:                  8 kB\nPrivate_Clean:        8 kB\nReferenced:           8 kB\n";
    if (anonymous >= 0) out += "Anonymous:            " + std::to_string(anonymous) + " kB\n";
    out += "KSM:                  0 kB\nAnonHugePages:        0 kB\nFilePmdMapped:        0 kB\n";
    if (swap >= 0) out += "Swap:                 " + std::to_string(swap) + " kB\n";
    out += "SwapPss:              0 kB\nLocked:               0 kB\nTHPeligible:           0\nVmFlags: rd ex mr mw me \n";
    return out;
}

// Whether the page at address is mapped in this process now (/proc/self/pagemap).
bool page_present(const void* address) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    uint64_t entry = 0;
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(address) / page * sizeof entry);
    const bool read = fd >= 0 && ::pread(fd, &entry, sizeof entry, at) == sizeof entry;
    if (fd >= 0) ::close(fd);
    return read && (entry >> 63) != 0;
}

// Reads the byte at address, so that its page is mapped.
void touch(const char* address) { static_cast<void>(*static_cast<const volatile char*>(address)); }

}  // namespace

// Only a private mapping of a file that can't be written, with pages
// resident and not one of them a private copy, resident or swapped out,
// holds exactly what its file holds.
TEST(UnchangedFileMappings, TakesOnlyMappingsThatHoldTheirFile) {
    const std::string lib = "7f0000000000-7f0000010000 ";
    const std::string file = " 00002000 fe:00 247498                     /usr/lib/libx.so.1";
    const struct {
        std::string header;
        int rss, anonymous, swap;
        bool taken;
    } cases[] = {
        {lib + "r-xp" + file, 64, 0, 0, true},
        {lib + "r--p" + file, 8, 0, 0, true},
        {lib + "---p" + file, 0, 0, 0, false},                                      // nothing resident
        {lib + "rw-p" + file, 8, 0, 0, false},                                      // can be written
        {lib + "r--p" + file, 8, 4, 0, false},                                      // a page written before it was made read-only
        {lib + "r--p" + file, 8, 0, 4, false},                                      // such a page swapped out
        {lib + "r--p" + file, 8, -1, 0, false},                                     // copies not told
        {lib + "r--p" + file, 8, 0, -1, false},                                     // swap not told
        {lib + "r--p" + file, -1, 0, 0, false},                                     // resident pages not told
        {lib + "r--s" + file, 8, 0, 0, false},                                      // shared
        {lib + "r--p 00000000 00:00 0 ", 8, 0, 0, false},                           // anonymous
        {"7ffd1c5e6000-7ffd1c5e8000 r-xp 00000000 00:00 0                          [vdso]", 4, 0, 0, false},
        {lib + "r-xp 00000000 fe:00 12 /opt/a path with spaces (deleted)", 4, 0, 0, true},
    };
    for (const auto& c : cases) {
        const auto taken = base::unchanged_file_mappings(smaps_entry(c.header, c.rss, c.anonymous, c.swap));
        EXPECT_EQ(taken.size(), c.taken ? 1u : 0u) << c.header << " rss " << c.rss << " anonymous " << c.anonymous
                                                   << " swap " << c.swap;
    }

    // Several mappings, in order, the last without a final line end; lines
    // that begin with a hex letter (Anonymous, FilePmdMapped) open none.
    const std::string text = smaps_entry("559e00000000-559e00002000 r--p" + file, 8, 0, 0) +
                             smaps_entry("559e00002000-559e00008000 r-xp" + file, 24, 0, 0) +
                             smaps_entry("559e00008000-559e00009000 r--p" + file, 4, 4, 0) +
                             smaps_entry("559e00009000-559e0000a000 rw-p" + file, 4, 4, 0) +
                             smaps_entry("7f1200000000-7f1200004000 r--p" + file, 16, 0, 0);
    const std::vector<base::address_range> expected = {
        {0x559e00000000, 0x559e00002000}, {0x559e00002000, 0x559e00008000}, {0x7f1200000000, 0x7f1200004000}};
    EXPECT_EQ(base::unchanged_file_mappings(text.substr(0, text.size() - 1)), expected);

    // A header it can't read would leave its fields to the mapping before:
    // a text with any line it doesn't know gives nothing.
    const std::string unknown[] = {
        smaps_entry("559e00000000-559e00002000 r--p" + file, 8, 0, 0) +
            smaps_entry("559e00008000-559e00009000 r--p" + file, 4, 4, 0) +
            smaps_entry("559e00009000-559e0000a000 r--p 00000000 fe:00 x /usr/lib/libx.so.1", 4, 0, 0),
        smaps_entry("559e00000000-559e00002000 r--p" + file, 8, 0, 0) + "\n",
        "Rss: 8 kB\nAnonymous: 0 kB\n" + smaps_entry("559e00000000-559e00002000 r--p" + file, 8, 0, 0),
    };
    for (const std::string& u : unknown) EXPECT_TRUE(base::unchanged_file_mappings(u).empty()) << u;
}

// Read from a descriptor, a long text gives what it gives as one text, with
// lines across the reader's blocks; what can't be read whole gives nothing.
TEST(UnchangedFileMappings, ReadFromADescriptor) {
    testing_support::temp_dir dir;
    std::string smaps;
    for (int i = 0; i < 400; ++i) {
        char header[128];
        std::snprintf(header, sizeof header, "%012x-%012x %s 00000000 fe:00 %d /usr/lib/lib%d.so", 0x10000 * i,
                      0x10000 * i + 0x4000, i % 3 ? "r-xp" : "rw-p", 100 + i, i);
        smaps += smaps_entry(header, 8, 0, 0);
    }
    const auto from_text = base::unchanged_file_mappings(smaps);
    ASSERT_EQ(from_text.size(), 266u);

    const struct {
        std::string name, content;
        bool read;
    } cases[] = {
        {"whole", smaps, true},
        {"empty", "", true},
        {"last line without its end", smaps.substr(0, smaps.size() - 1), false},
        {"a line longer than a block", smaps + "7f0000000000-7f0000001000 r--p 00000000 fe:00 9 /" +
                                           std::string(9000, 'a') + "\nRss: 4 kB\n", false},
    };
    for (const auto& c : cases) {
        const int fd = ::open(dir.write(c.name, c.content).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto read = base::read_unchanged_file_mappings(fd);
        ::close(fd);
        ASSERT_EQ(read.has_value(), c.read) << c.name;
        if (read) {
            EXPECT_EQ(*read, c.name == "whole" ? from_text : std::vector<base::address_range>{}) << c.name;
        }
    }
    const int directory = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(base::read_unchanged_file_mappings(directory).has_value());  // a read that fails
    ::close(directory);
}

// The pages of a read-only private mapping of a file leave the process and
// come back with the same bytes; a page written before its mapping was made
// read-only, as the loader does with a library's relocated data, stays
// with every page around it. Nothing goes while another thread runs.
TEST(GiveBackFilePages, DropsOnlyPagesThatHoldTheirFile) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t pages = 8;
    testing_support::temp_dir dir;
    std::string content(pages * page, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    const std::string path = dir.write("file", content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto* untouched = static_cast<char*>(::mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0));
    auto* relocated =
        static_cast<char*>(::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    ::close(fd);
    ASSERT_NE(untouched, MAP_FAILED);
    ASSERT_NE(relocated, MAP_FAILED);
    for (size_t i = 0; i < pages; ++i) {
        touch(untouched + i * page);
        touch(relocated + i * page);
    }
    relocated[3 * page + 5] = '!';
    ASSERT_EQ(::mprotect(relocated, content.size(), PROT_READ), 0);
    ASSERT_TRUE(page_present(untouched));

    // Not while another thread runs: it could put other memory where a
    // mapping was.
    std::promise<void> stop;
    std::thread other([done = stop.get_future()] { done.wait(); });
    base::give_back_file_pages();
    stop.set_value();
    other.join();
    EXPECT_TRUE(page_present(untouched));

    base::give_back_file_pages();

    for (size_t i = 0; i < pages; ++i) {
        EXPECT_FALSE(page_present(untouched + i * page)) << i;
        EXPECT_TRUE(page_present(relocated + i * page)) << i;
    }
    EXPECT_EQ(std::string(untouched, content.size()), content);
    std::string written = content;
    written[3 * page + 5] = '!';
    EXPECT_EQ(std::string(relocated, content.size()), written);
    ::munmap(untouched, content.size());
    ::munmap(relocated, content.size());
}

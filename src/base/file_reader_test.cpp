#include "base/file_reader.h"

#include "base/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support/test_host.h"

// Only regular files are read; a FIFO, a directory or a device counts as a
// file that can't be opened, at once (a FIFO without a writer never holds
// the reader).
TEST(FileReader, OnlyRegularFiles) {
    testing_support::temp_dir dir;
    const std::string fifo = dir.path + "/fifo.000";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sub = dir.mkdir("sub");
    struct {
        std::string path;
        int err;
    } cases[] = {{fifo, EINVAL}, {sub, EISDIR}, {"/dev/null", EINVAL}, {dir.path + "/missing", ENOENT}};
    for (const auto& c : cases) {
        int err = 0;
        EXPECT_EQ(base::open_regular(c.path, &err), -1) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
        EXPECT_FALSE(base::read_regular_file(c.path, base::no_cap)) << c.path;
    }
}

// A whole read takes the bytes the file holds when it is opened, in room
// of exactly that size; a range is read again exactly or not at all.
TEST(FileReader, WholeFileAndRanges) {
    testing_support::temp_dir dir;
    const std::string content = std::string(100000, 'a') + std::string("\r\n\0last", 8) + std::string(3, '\0');
    const std::string path = dir.write("data.000", content);
    std::optional<std::string> text = base::read_regular_file(path, base::no_cap);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, content);
    EXPECT_EQ(text->capacity(), content.size());

    uint64_t size = 0;
    const int fd = base::open_regular(path, nullptr, base::links::follow, &size);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size, content.size());
    char buf[8];
    ASSERT_TRUE(base::read_at(fd, 100000, buf, 8));
    EXPECT_EQ(std::string(buf, 8), content.substr(100000, 8));
    EXPECT_FALSE(base::read_at(fd, content.size() - 4, buf, 8)) << "the file ends first";
    ::close(fd);
}

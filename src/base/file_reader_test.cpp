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
        EXPECT_FALSE(base::read_regular_bytes(c.path)) << c.path;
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
    std::optional<base::file_bytes> read = base::read_regular_bytes(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->view(), content);
    const std::string empty = dir.write("empty.000", "");
    read = base::read_regular_bytes(empty);
    ASSERT_TRUE(read);
    base::file_bytes bytes = std::move(*read);
    EXPECT_EQ(bytes.view(), "");
    // A large file goes to a mapping of its size, moved with its owner; its
    // bytes differ from place to place, so a piece copied to the wrong place
    // shows.
    std::string large_content = content;
    for (int i = 0; i < 300000; ++i) large_content += static_cast<char>(i % 251);
    const std::string large = dir.write("large.000", large_content);
    read = base::read_regular_bytes(large);
    ASSERT_TRUE(read);
    base::file_bytes big = std::move(*read);
    EXPECT_EQ(big.view(), large_content);
    EXPECT_EQ(big.mapped, large_content.size());
    base::file_bytes moved = std::move(big);
    EXPECT_EQ(moved.view(), large_content);
    EXPECT_EQ(big.view(), "");
    moved = std::move(bytes);
    EXPECT_EQ(moved.view(), "");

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

#include "integrators/upload_body.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/codec.h"
#include "test_support/test_host.h"

using namespace integrators;

namespace {

void set_md5(unsigned char (&out)[16], const std::string& bytes) {
    const std::string raw = base::md5_raw(bytes);
    std::memcpy(out, raw.data(), 16);
}

}  // namespace

// A body of texts and runs of a file reads as their concatenation, whatever
// the reads' sizes; it finds a text wherever it lies (across pieces too)
// without reading the runs as the send does; runs whose bytes changed fail
// it.
TEST(UploadBody, TextsAndRunsInOrder) {
    testing_support::temp_dir dir;
    const std::string file = "0123456789xYz" "ZY-rows\r\n" "more rows\n" "last";
    const std::string path = dir.write("rows.csv", file);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Runs: "xYz" + "ZY-rows\r\n" as one set, "last" as another; an empty set.
    const std::vector<file_extent> extents = {{10, 3, 1}, {13, 9, no_extent}, {32, 4, no_extent}};
    unsigned char first[16], second[16], none[16];
    set_md5(first, "xYzZY-rows\r\n");
    set_md5(second, "last");
    set_md5(none, "");
    upload_body body(fd, extents);
    body.add_text("#name#");
    body.add_runs(0, 12, first);
    body.add_text("");
    body.add_runs(no_extent, 0, none);
    body.add_text("mid xY");
    body.add_runs(2, 4, second);
    body.add_text("zZY\n");
    const std::string expected = "#name#xYzZY-rows\r\nmid xYlastzZY\n";
    EXPECT_EQ(body.source.size, expected.size());
    EXPECT_EQ(whole_body(body), expected);
    for (size_t step : {size_t(1), size_t(5), size_t(64)}) {
        body.source.rewind();
        std::string got;
        char buf[64];
        for (long n; (n = body.source.read(buf, step)) > 0;) got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(got, expected) << "reads of " << step;
    }
    for (const char* text : {"xYzZY", "rows\r\nmid", "#name#x", "lastzZY", "xYlast", "zZY\n", "absent", "xYzZYx",
                              "mid xYl", "\r\nm"}) {
        bool failed = false;
        EXPECT_EQ(body.contains(text, failed), expected.find(text) != std::string::npos) << text;
        EXPECT_FALSE(failed);
    }

    // Changed in place: the read fails, the search still answers.
    const std::string changed = dir.write("rows.csv", "0123456789xYzZY-rowX\r\nmore rows\nlast");
    (void)changed;
    EXPECT_EQ(whole_body(body), "");
    ::close(fd);
}

#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "test_support/fd_redirect.h"
#include "test_support/test_host.h"

namespace {

struct Rotation : ::testing::Test {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    std::string log_path = fake.dirs.agent_log();

    // Fills the log to size bytes, then rotates with descriptor 2 on it (as
    // the agent has it) and writes a line afterwards, as the agent and a
    // command would.
    bool rotate_at(off_t size) {
        dir.write("root/log_tray.txt", std::string(static_cast<size_t>(size), 'o'));
        testing_support::fd_redirect to_log(2, log_path, true);
        bool rotated = base::rotate_log_if_large(fake.dirs);
        base::write_log("next\n");
        base::run_program("/bin/sh", {"sh", "-c", "echo child >&2"});
        return rotated;
    }
};

}  // namespace

TEST_F(Rotation, PastTenMebibytesTheLogStartsAfresh) {
    const off_t limit = base::log_rotate_size;
    EXPECT_FALSE(rotate_at(limit));
    EXPECT_EQ(dir.read("root/log_tray.txt").size(), static_cast<size_t>(limit) + 11);
    EXPECT_EQ(dir.read("root/log_tray.txt.1"), "<missing>");

    dir.write("root/log_tray.txt.1", "an older rotation\n");
    EXPECT_TRUE(rotate_at(limit + 1));
    EXPECT_EQ(dir.read("root/log_tray.txt"), "Agent log rotated, earlier lines are in log_tray.txt.1...\nnext\nchild\n");
    EXPECT_EQ(dir.read("root/log_tray.txt.1"), std::string(static_cast<size_t>(limit) + 1, 'o'));
    struct stat st;
    ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Rotation, ALogThatCannotBeRenamedStaysWithALine) {
    // A directory where log_tray.txt.1 should go: the log stays, says why,
    // and the next cycle tries again.
    dir.mkdir("root/log_tray.txt.1");
    dir.write("root/log_tray.txt.1/keep", "");
    EXPECT_FALSE(rotate_at(base::log_rotate_size + 1));
    std::string log = dir.read("root/log_tray.txt");
    EXPECT_TRUE(log.ends_with("oCan't write to " + log_path + ".1: Is a directory\nnext\nchild\n"))
        << log.substr(log.size() - 200);
}

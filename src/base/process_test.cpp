#include "base/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/test_host.h"

TEST(RunProgram, CapturesOutputAndStatus) {
    auto r = base::run_program("/bin/sh", {"sh", "-c", "printf 'a\\nb'; exit 3"}, {.capture_stdout = true});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, "a\nb");
    EXPECT_EQ(base::encode_wait_status(r.wait_status), 3 * 256);
}

TEST(RunProgram, MissingProgramIsNotStarted) {
    auto r = base::run_program("/nonexistent/tool", {"tool"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.fork_failed);
    EXPECT_EQ(r.start_error, ENOENT);
}

TEST(RunProgram, LimitEndsTheWholeGroup) {
    testing_support::temp_dir dir;
    std::string marker = dir.path + "/grandchild-alive";
    // The child ignores SIGTERM and leaves a grandchild that would write the
    // marker after the limit.
    std::string script = "trap '' TERM; (sleep 3; touch " + marker + ") & sleep 30";
    auto r = base::run_program("/bin/sh", {"sh", "-c", script}, {.time_limit = 1});
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(WIFSIGNALED(r.wait_status));
    ::sleep(3);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a grandchild outlived the limit";
}

TEST(EncodeWaitStatus, ShellEncoding) {
    EXPECT_EQ(base::encode_wait_status(-1), -1);
    auto r = base::run_program("/bin/sh", {"sh", "-c", "kill -9 $$"});
    EXPECT_EQ(base::encode_wait_status(r.wait_status), 9);
}

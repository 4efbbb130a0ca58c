#include "base/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "base/stop.h"
#include "test_support/fd_redirect.h"
#include "test_support/test_host.h"

namespace {

// The state letter of /proc/{pid}/stat ('Z' for a zombie), or 0.
char process_state(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char line[512] = {};
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(line, ')');
    return close && close + 2 < line + n ? close[2] : 0;
}

}  // namespace

TEST(RunProgram, CapturesOutputAndStatus) {
    auto r = base::run_program("/bin/sh", {"sh", "-c", "printf 'a\\nb'; exit 3"}, {.capture_stdout = true});
    ASSERT_EQ(r.outcome, base::run_outcome::ran);
    EXPECT_EQ(r.output, "a\nb");
    EXPECT_EQ(base::encode_wait_status(r.wait_status), 3 * 256);
}

TEST(RunProgram, MissingProgramIsNotStarted) {
    auto r = base::run_program("/nonexistent/tool", {"tool"});
    EXPECT_EQ(r.outcome, base::run_outcome::exec_failed);
    EXPECT_EQ(r.error, ENOENT);
}

TEST(RunProgram, LimitEndsTheWholeGroup) {
    testing_support::temp_dir dir;
    std::string marker = dir.path + "/grandchild-alive";
    // The child ignores SIGTERM and leaves a grandchild that would write the
    // marker well after the group's SIGKILL (limit plus grace, 3 s), so a slow
    // machine can't make the kill and the marker race.
    const int marker_after = 1 + base::term_grace_ms / 1000 + 3;
    std::string script =
        "trap '' TERM; (sleep " + std::to_string(marker_after) + "; touch " + marker + ") & sleep 30";
    auto started = std::chrono::steady_clock::now();
    auto r = base::run_program("/bin/sh", {"sh", "-c", script}, {.time_limit = 1});
    EXPECT_EQ(r.outcome, base::run_outcome::ran);
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(WIFSIGNALED(r.wait_status));
    std::this_thread::sleep_until(started + std::chrono::seconds(marker_after + 1));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a grandchild outlived the limit";
}

TEST(EncodeWaitStatus, ShellEncoding) {
    EXPECT_EQ(base::encode_wait_status(-1), -1);
    auto r = base::run_program("/bin/sh", {"sh", "-c", "kill -9 $$"});
    EXPECT_EQ(base::encode_wait_status(r.wait_status), 9);
}

// Tools under their limit: what a hostile tool gets, and that every run ends.
TEST(RunTool, HostileTools) {
    testing_support::temp_dir dir;
    const std::string stopped = dir.path + "/stopped";
    std::string y_lines;
    while (y_lines.size() < base::max_capture) y_lines += "y\n";
    y_lines.resize(base::max_capture);
    struct {
        const char* name;
        std::string script;
        bool timed_out;
        std::string output;
        bool cut;
    } cases[] = {
        {"prints within its limit", "printf 'a\\nb'; exit 3", false, "a\nb", false},
        {"sleeps past its limit", "echo partial; exec sleep 30", true, "", false},
        {"ignores SIGTERM past its limit", "trap '' TERM; echo partial; while :; do sleep 1; done", true, "", false},
        {"prints without end", "exec yes", true, "", false},
        {"prints 5 MiB and ends", "head -c 5242880 /dev/zero | tr '\\0' y", false, std::string(base::max_capture, 'y'),
         true},
        // The tool ends soon; its grandchild keeps the pipe and prints on.
        {"leaves a grandchild printing", "(exec timeout 20 yes) & sleep 0.2", false, y_lines, true},
        // A stopped grandchild holds the pipe open and never writes.
        {"leaves a stopped grandchild", "sleep 20 2>/dev/null & echo $! > " + stopped + "; kill -STOP $!; echo done",
         false, "done\n", false},
    };
    for (const auto& c : cases) {
        auto r = base::run_tool("/bin/sh", {"sh", "-c", c.script}, 1);
        EXPECT_EQ(r.outcome, base::run_outcome::ran) << c.name;
        EXPECT_EQ(r.timed_out, c.timed_out) << c.name;
        EXPECT_FALSE(r.left_running) << c.name;
        EXPECT_EQ(r.output.size(), c.output.size()) << c.name;
        EXPECT_TRUE(r.output == c.output) << c.name;
        EXPECT_EQ(r.output_cut, c.cut) << c.name;
    }
    ::kill(static_cast<pid_t>(std::stol(dir.read("stopped"))), SIGKILL);
}

// The wait after SIGKILL has an end. No test can make a child that outlives
// SIGKILL (a process in uninterruptible sleep), so the bound is shown on a
// child that simply goes on, and the leftover is collected once it has ended.
TEST(CollectWithin, BoundedWaitAndLeftoversReapedLater) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_FALSE(base::collect_within(pid, 200, status));
    base::leave_to_reap(pid);
    EXPECT_EQ(base::reap_leftovers(), 1u) << "a running child is not waited for";
    ::kill(pid, SIGKILL);
    size_t left = 1;
    for (int i = 0; i < 500 && left; ++i) {
        ::usleep(10000);
        left = base::reap_leftovers();
    }
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "the zombie was collected";
    EXPECT_EQ(errno, ECHILD);

    // A child that ends within the bound is collected with its status.
    pid = ::fork();
    if (pid == 0) ::_exit(4);
    ASSERT_TRUE(base::collect_within(pid, 5000, status));
    EXPECT_EQ(base::encode_wait_status(status), 4 * 256);
}

// A stop signal while a command runs: its whole group is ended and the agent
// stops at once with status 0 and its line. (Death tests run in a child
// process, which installs the handlers.)
TEST(RunProgramDeathTest, StopSignalEndsTheGroupAndTheAgent) {
    testing_support::temp_dir dir;
    const std::string grandchild = dir.path + "/grandchild";
    for (int sig : {SIGTERM, SIGHUP}) {
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        // The command's grandchild ignores SIGTERM; the command signals the agent.
        const std::string script = "sh -c \"trap '' TERM; exec sleep 30\" & echo $! > " + grandchild +
                                   "; kill -" + name.substr(3) + " $PPID; wait";
        EXPECT_EXIT(
            {
                base::install_stop_handlers();
                base::run_program("/bin/sh", {"sh", "-c", script}, {.time_limit = 60});
                std::_Exit(3);  // not reached
            },
            ::testing::ExitedWithCode(0), "Stopping on signal " + name + "\\.\\.\\.\n$");
        pid_t pid = static_cast<pid_t>(std::stol(dir.read("grandchild")));
        bool gone = false;
        for (int i = 0; i < 300 && !gone; ++i) {
            gone = ::kill(pid, 0) != 0 || process_state(pid) == 'Z';
            if (!gone) ::usleep(10000);
        }
        EXPECT_TRUE(gone) << name << ": the grandchild outlived the agent";
    }
}

#include "base/stop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

// Sends sig to this process after ms milliseconds, from a helper process.
void signal_me_later(int sig, int ms) {
    pid_t me = ::getpid();
    if (::fork() == 0) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        ::kill(me, sig);
        ::_exit(0);
    }
}

}  // namespace

// A stop signal ends a sleep, whether it comes before or during it. (Death
// tests run in a child process, which installs the handlers.)
TEST(SleepOrStopDeathTest, StopSignalEndsTheSleepAndTheAgent) {
    EXPECT_EXIT(
        {
            base::install_stop_handlers();
            signal_me_later(SIGHUP, 200);
            base::sleep_or_stop(60);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "^Stopping on signal SIGHUP\\.\\.\\.\n$");
    EXPECT_EXIT(
        {
            base::install_stop_handlers();
            ::raise(SIGTERM);
            base::sleep_or_stop(60);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "^Stopping on signal SIGTERM\\.\\.\\.\n$");
}

TEST(SleepOrStop, SleepsWithoutAStop) {
    base::sleep_or_stop(0);
    EXPECT_EQ(base::stop_signal(), 0);
    pollfd none{};
    EXPECT_EQ(base::poll_unless_stopped(&none, 0, 10), 0);
}

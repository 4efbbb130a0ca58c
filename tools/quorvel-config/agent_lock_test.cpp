/*
 * Tests the lock table parser on fixed text, then find_agent() on a real file with real locks and
 * the system's /proc. The second test is one sequence on a single path: no file, a child holding
 * the lock, the child dead, this process holding it, no table, and a symbolic link. Each stage
 * builds on the file the one before left, so their order matters.
 */
#include "agent_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/test_host.h"

using namespace config_tool;

TEST(AgentLock, HolderInTheKernelsTable) {
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 300 08:01:77 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 812 08:01:4711 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 813 08:01:4711 0 EOF\n"
        "3: FLOCK  ADVISORY  READ  900 00:2e:99 0 EOF\n"
        "4: OFDLCK ADVISORY  READ  -1 08:01:55 0 EOF\n";
    // Each case asks for one device and inode; expected_pid is what the lock file would name, and
    // holder is the answer wanted.
    struct {
        unsigned major, minor;
        ino_t inode;
        std::optional<long> expected_pid;
        std::optional<long> holder;
    } cases[] = {
        {8, 1, 4711, std::nullopt, 812},
        {0, 0x2e, 99, std::nullopt, 900},  // the device in hexadecimal
        {8, 1, 77, std::nullopt, std::nullopt},     // a POSIX lock is not the agent's
        {8, 1, 55, std::nullopt, std::nullopt},
        {8, 2, 4711, std::nullopt, std::nullopt},   // another device
        {0, 0x31, 4711, 812, 812},                  // an overlay: the same inode and the pid of the file
        {0, 0x31, 4711, 813, std::nullopt},         // a waiting request holds nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(flock_holder(locks, c.major, c.minor, c.inode, c.expected_pid), c.holder) << c.inode;
    EXPECT_EQ(flock_holder("", 8, 1, 4711), std::nullopt);
    // Lines with fewer than six words must be skipped before their fields are read: these have one
    // and two.
    EXPECT_EQ(flock_holder("garbage\n1: FLOCK\n", 8, 1, 4711), std::nullopt);
}

TEST(AgentLock, RunningOnlyWhileAProcessHoldsTheLock) {
    testing_support::temp_dir dir;
    const std::string lock = dir.path + "/quorvel-agent.lock";

    agent_state a = find_agent(lock);
    EXPECT_EQ(a.state, agent_state::never);

    // A process that holds the lock as the agent does, and one pid written.
    int ready[2];
    // The pipe tells the parent when the child is ready. The child writes its byte after taking
    // the lock and writing its pid, so find_agent() can't look too early.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // _exit ends the child without running the test program's exit handlers. A child that
        // fails here writes no byte, and the parent's read then returns 0 at end of file instead
        // of 1.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    const std::time_t before = std::time(nullptr);
    a = find_agent(lock);
    EXPECT_EQ(a.state, agent_state::running) << a.note;
    // The child's pid is both in the file and in the table, so the note checked below stays empty.
    EXPECT_EQ(a.pid, child);
    ASSERT_TRUE(a.since);
    // The start time is put together from whole seconds of boot time and clock ticks, so it can be
    // slightly off; two seconds are allowed.
    EXPECT_LE(std::labs(*a.since - before), 2) << "the holder's start time";
    EXPECT_FALSE(a.since_from_lock_file);
    EXPECT_EQ(a.note, "");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child's death closed its descriptor and so released the flock, while the file and its
    // pid remain. waitpid made sure that the child was gone before this look.
    a = find_agent(lock);
    EXPECT_EQ(a.state, agent_state::not_running);
    EXPECT_EQ(a.pid, child) << "the pid the lock file names";
    EXPECT_TRUE(a.lock_written);

    // The pid file's word against the kernel's: this process holds it now.
    dir.write("quorvel-agent.lock", "12\n", 0600);
    // An flock doesn't need a descriptor open for writing, so read-only is enough to hold the
    // exclusive lock.
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    a = find_agent(lock);
    EXPECT_EQ(a.state, agent_state::running);
    // The table wins over the file: the pid reported is this process's, not the 12 written above.
    EXPECT_EQ(a.pid, ::getpid());
    EXPECT_EQ(a.note, "the lock file names pid 12, the lock is held by pid " + std::to_string(::getpid()));
    ::close(fd);

    // Without the kernel's table nothing can be told.
    a = find_agent(lock, dir.path + "/no-proc");
    EXPECT_EQ(a.state, agent_state::unknown);
    EXPECT_EQ(a.note, "can't read " + dir.path + "/no-proc/locks: No such file or directory");

    ::unlink(lock.c_str());
    // The link's target plays no part: O_NOFOLLOW makes open fail with ELOOP on the link itself,
    // which must give unknown and not never.
    ASSERT_EQ(::symlink("/etc/hostname", lock.c_str()), 0);
    a = find_agent(lock);
    EXPECT_EQ(a.state, agent_state::unknown);
    EXPECT_EQ(a.note, "can't open " + lock + ": Too many levels of symbolic links");
}

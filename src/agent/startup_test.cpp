/*
 * Checks start-up at two levels: installation_root and take_agent_lock are called directly, while
 * daemonize is exercised by running the real agent binary in a temporary tree. There the start
 * directory is {dir}/bin, so the fallback root {start}/.. is {dir} itself, and the log, etc and
 * bin all lie in it. The starting process exits once it has forked, so what the detached one does
 * is read from the log. Since flock belongs to an open file, this process can stand in for a
 * running agent.
 */
#include "agent/startup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "test_support/test_host.h"

using testing_support::temp_dir;

TEST(InstallationRoot, FirstExistingDirectoryElseStartDotDot) {
    temp_dir dir;
    std::string a = dir.path + "/a", b = dir.mkdir("b"), c = dir.mkdir("c");
    dir.write("a", "a plain file is no root");
    base::host host;
    host.root_candidates = {a, b, c};
    EXPECT_EQ(agent::installation_root(host, "/srv/q/bin"), b);

    // A link to a directory counts, and comes back under its own path, not its target's.
    std::string link = dir.path + "/link";
    ASSERT_EQ(::symlink(c.c_str(), link.c_str()), 0);
    host.root_candidates = {dir.path + "/missing", link, b};
    EXPECT_EQ(agent::installation_root(host, "/srv/q/bin"), link);

    host.root_candidates = {a, dir.path + "/missing"};
    EXPECT_EQ(agent::installation_root(host, "/srv/q/bin"), "/srv/q/bin/..");
}

namespace {

// Runs the real agent binary from start_dir, with no network of its own when
// the machine allows it. Returns the foreground process's status.
base::run_result start_agent(const std::string& start_dir) {
    // Making a network namespace normally takes root, so other users run the agent directly. With
    // exec the shell is replaced, and the status returned is that of the starting agent process.
    std::string wrap = ::geteuid() == 0 ? "exec unshare -n " : "exec ";
    // The paths travel as $1 and $2, with the second sh filling $0, so spaces or quotes in them
    // are not parsed as shell code.
    return base::run_program("/bin/sh", {"sh", "-c", "cd \"$1\" && " + wrap + "\"$2\"", "sh", start_dir, QV_AGENT_BINARY});
}

// Polls up to 100 times, 50 ms apart, about 5 seconds in all. The log may still hold old lines or
// nothing, so only an exact match ends the wait early; on a timeout the last content read goes
// back for the caller's comparison to show.
std::string wait_for_content(const temp_dir& dir, const std::string& relative, const std::string& expected) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
        got = dir.read(relative);
        if (got == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

// installation_root takes an existing candidate before {start}/.., so beside a real installation
// the agent could work there instead of in the temporary tree.
bool real_root_exists() {
    for (const char* p : {"/home/Quorvel", "/root/Quorvel", "/root/Quorvel_Client"})
        if (base::is_directory(p)) return true;
    return false;
}

}  // namespace

TEST(AgentBinary, DetachesAndStopsOnAnUnreadableConfiguration) {
    if (real_root_exists()) GTEST_SKIP() << "an installation root exists on this machine";
    temp_dir dir;
    std::string start = dir.mkdir("bin");
    dir.write("log_tray.txt", "a line from the previous run\n");

    auto started = std::chrono::steady_clock::now();
    base::run_result r = start_agent(start);
    ASSERT_EQ(r.outcome, base::run_outcome::ran);
    EXPECT_EQ(base::encode_wait_status(r.wait_status), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // No etc/config.xml under {start}/..: the detached process stops with the message.
    std::string expected = "You've an error in the config.xml file: Can't open " + start +
                           "/../etc/config.xml: No such file or directory\n\n";
    // Equality also shows that the previous run's line is gone: daemonize empties the log after
    // trying for the lock.
    EXPECT_EQ(wait_for_content(dir, "log_tray.txt", expected), expected);

    struct stat st;
    ASSERT_EQ(::stat((dir.path + "/log_tray.txt").c_str(), &st), 0);
    // 022 selects the write bits of group and others: 0644 gives 0, 0666 would give 022.
    EXPECT_EQ(st.st_mode & 022, 0u) << "the agent log must not be writable by others";
}

TEST(AgentBinary, MalformedConfigurationStopsTheAgentWithTheReaderError) {
    if (real_root_exists()) GTEST_SKIP() << "an installation root exists on this machine";
    temp_dir dir;
    std::string start = dir.mkdir("bin");
    dir.write("etc/config.xml", "<config>\n  <tray_application>\n</config>\n");
    base::run_result r = start_agent(start);
    EXPECT_EQ(base::encode_wait_status(r.wait_status), 0);
    std::string expected =
        "You've an error in the config.xml file: End tag mismatch (config != tray_application) [Ln: 3, Col: 8]\n\n";
    EXPECT_EQ(wait_for_content(dir, "log_tray.txt", expected), expected);
}

TEST(AgentBinary, LogPathFailureIsReportedOnTheStartingStandardError) {
    if (real_root_exists()) GTEST_SKIP() << "an installation root exists on this machine";
    temp_dir dir;
    std::string start = dir.mkdir("bin");
    dir.mkdir("log_tray.txt");  // a directory where the log should be
    std::string err_file = dir.path + "/stderr";
    std::string wrap = ::geteuid() == 0 ? "unshare -n " : "";
    auto r = base::run_program("/bin/sh", {"sh", "-c", "cd \"$1\" && " + wrap + "\"$2\" 2>\"$3\"", "sh", start,
                                           QV_AGENT_BINARY, err_file});
    // The log can't be opened before the fork, so the failure shows in the starting process's
    // status and its message needs no polling. reopen leaves descriptor 2 alone on failure, which
    // is why the text lands in the redirected file.
    EXPECT_NE(base::encode_wait_status(r.wait_status), 0);
    EXPECT_EQ(dir.read("stderr"), "Can't write to " + start + "/../log_tray.txt: Is a directory\n");
}

// One agent at a time: the lock is taken once; whoever finds it held learns
// the holder's pid from the file.
TEST(AgentLock, HeldOnceAndNamesItsHolder) {
    temp_dir dir;
    base::dirs dirs{dir.path, dir.mkdir("root")};
    dir.mkdir("root/bin");
    const std::string path = agent::lock_path(dirs);
    EXPECT_EQ(path, dir.path + "/root/bin/quorvel-agent.lock");

    agent::agent_lock first = agent::take_agent_lock(dirs);
    ASSERT_GE(first.fd, 0) << base::errno_text(first.error);
    EXPECT_EQ(dir.read("root/bin/quorvel-agent.lock"), std::to_string(::getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(::fcntl(first.fd, F_GETFD) & FD_CLOEXEC, 0) << "a command would keep the lock";

    // The lock belongs to the open file: a second opening, even in this
    // process, finds it held. What the file holds names the holder.
    struct {
        // A pid counts only as digits ended by a newline: 42x has another character after the
        // digits, 42 lacks the newline, and a lone newline has no digits.
        std::string content;
        std::string holder;
    } cases[] = {{"4242\n", "4242"}, {"", "unknown"}, {"42x\n", "unknown"}, {"42", "unknown"}, {"\n", "unknown"}};
    for (const auto& c : cases) {
        // Emptied first because pwrite at offset 0 keeps a longer tail: 42 written over the
        // previous case's content would still read as 42x.
        ASSERT_EQ(::ftruncate(first.fd, 0), 0);
        ASSERT_EQ(::pwrite(first.fd, c.content.data(), c.content.size(), 0), static_cast<ssize_t>(c.content.size()));
        agent::agent_lock second = agent::take_agent_lock(dirs);
        EXPECT_EQ(second.fd, -1) << c.content;
        EXPECT_TRUE(second.held_elsewhere) << c.content;
        EXPECT_EQ(second.holder, c.holder) << c.content;
    }
    EXPECT_EQ(dir.read("root/bin/quorvel-agent.lock"), "\n") << "a second agent changes nothing";

    // It goes with its holder.
    ::close(first.fd);
    agent::agent_lock again = agent::take_agent_lock(dirs);
    EXPECT_GE(again.fd, 0);
    ::close(again.fd);

    // A link at the lock's place is not followed; its target stays as it was.
    std::string target = dir.write("target", "precious\n");
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    // O_NOFOLLOW makes the open fail before anything is truncated or written. This is an error,
    // not a held lock, so daemonize would go on without one.
    agent::agent_lock linked = agent::take_agent_lock(dirs);
    EXPECT_EQ(linked.fd, -1);
    EXPECT_FALSE(linked.held_elsewhere);
    EXPECT_EQ(linked.error, ELOOP);
    EXPECT_EQ(dir.read("target"), "precious\n");
}

// A second agent, started while the lock is held (here by this test), appends
// one line to the log it finds, exits, and leaves everything else alone.
TEST(AgentBinary, SecondAgentLeavesTheLogAndExits) {
    if (real_root_exists()) GTEST_SKIP() << "an installation root exists on this machine";
    temp_dir dir;
    std::string start = dir.mkdir("bin");
    dir.write("log_tray.txt", "lines of the running agent\n");
    base::dirs dirs{start, start + "/.."};
    agent::agent_lock held = agent::take_agent_lock(dirs);
    ASSERT_GE(held.fd, 0);

    base::run_result r = start_agent(start);
    // The lock is tried after the fork, so the second agent's own exit status of 1 is not seen
    // here.
    EXPECT_EQ(base::encode_wait_status(r.wait_status), 0) << "the starting process returns 0 at once";
    std::string expected = "lines of the running agent\nAnother agent is running (pid " + std::to_string(::getpid()) +
                           "), exiting...\n";
    EXPECT_EQ(wait_for_content(dir, "log_tray.txt", expected), expected);
    EXPECT_EQ(dir.read("bin/quorvel-agent.lock"), std::to_string(::getpid()) + "\n");
    ::close(held.fd);
}

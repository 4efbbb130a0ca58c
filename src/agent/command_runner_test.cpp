#include "agent/command_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "test_support/fd_redirect.h"
#include "test_support/test_host.h"

namespace {

struct Runner : ::testing::Test {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    std::string log_path = fake.dirs.agent_log();

    std::string log() const { return dir.read("root/log_tray.txt"); }

    // Runs command with the agent log on a fresh file and returns the log.
    std::string run(const std::string& command, int limit = 20) {
        testing_support::fd_redirect to_log(2, log_path);
        agent::call_command_with_timeout(fake.host, command, limit);
        return log();
    }
};

std::string successful(int result, int seconds = 0) {
    return "Successful (res: " + std::to_string(result) + ") (took " + std::to_string(seconds) + " seconds)\n";
}

// Processes of the group pgid that have not ended (zombies don't count).
int live_in_group(pid_t pgid) {
    int live = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid pgrp ...
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
    }
    ::closedir(d);
    return live;
}

}  // namespace

TEST_F(Runner, ResultsInWaitStatusEncoding) {
    struct {
        std::string command;
        std::string expected_log;
    } cases[] = {
        {"true", "Will call true\n" + successful(0)},
        {"false", "Will call false\n" + successful(256)},
        {"exit 3;", "Will call exit 3;\n" + successful(768)},
        {"kill -TERM $$", "Will call kill -TERM $$\n" + successful(15)},
        {"kill -KILL $$", "Will call kill -KILL $$\n" + successful(9)},
        {"/nonexistent/qv-tool --flag",
         "Will call /nonexistent/qv-tool --flag\nCan't exec \"/nonexistent/qv-tool\": No such file or directory\n" +
             successful(-1)},
        {"qv-missing-program a b",
         "Will call qv-missing-program a b\nCan't exec \"qv-missing-program\": No such file or directory\n" + successful(-1)},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.command), c.expected_log) << c.command;
}

TEST_F(Runner, ShellReportsAMissingProgramIn127) {
    // An output redirection makes it the shell's line; the shell's complaint
    // lands in the agent log before the runner's line.
    std::string got = run("qv-missing-program > /dev/null");
    EXPECT_EQ(got.rfind("Will call qv-missing-program > /dev/null\n", 0), 0u) << got;
    EXPECT_NE(got.find("qv-missing-program: not found"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - successful(32512).size()), successful(32512)) << got;
}

TEST_F(Runner, SecondsAreTheDifferenceOfTwoClockReadings) {
    std::time_t t = 1000;
    fake.host.now = [&t] { return t += 2; };
    EXPECT_EQ(run("false"), "Will call false\n" + successful(256, 2));
}

TEST(ShellRule, WhichLinesTheShellRuns) {
    struct {
        std::string line;
        bool shell;
    } cases[] = {
        {"/bin/true", false},
        {"/bin/mount /mnt/Tabelon", false},
        {"/bin/true\n", false},
        {"/bin/true\n\n", true},
        {"a\nb", true},
        {"./run.sh", false},
        {"50% #done ! ,+-=:@^", false},
        {"/bin/echo a=b", false},
        {"A-B=x", false},
        {"=x", false},
        {"execute now", false},
        {"exec", false},
        {"echo $HOME", true},
        {"a & b", true},
        {"ls *", true},
        {"f(x", true},
        {"x)", true},
        {"{a", true},
        {"a}", true},
        {"[x", true},
        {"x]", true},
        {"it's", true},
        {"say \"a\"", true},
        {"a;b", true},
        {"a\\b", true},
        {"a|b", true},
        {"a?", true},
        {"a<b", true},
        {"a>b", true},
        {"~/x", true},
        {"`x`", true},
        {". /etc/profile", true},
        {"  .\tx", true},
        {"exec /bin/true", true},
        {" exec\t/bin/true", true},
        {"FOO=1 /bin/true", true},
        {"  A_1=x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::needs_shell(c.line), c.shell) << '"' << c.line << '"';

    EXPECT_EQ(agent::split_words("  /bin/echo  a\tb\r\n"), (std::vector<std::string>{"/bin/echo", "a", "b"}));
    EXPECT_EQ(agent::split_words(" \n"), std::vector<std::string>{});
}

TEST_F(Runner, ShellRuleInRealRuns) {
    // A missing program shows which way the line went: started directly it
    // gives the "Can't exec" line and -1, through the shell neither.
    struct {
        std::string line;
        bool direct;
    } cases[] = {
        {"/nonexistent/qv", true},       {"/nonexistent/qv\n", true},       {"  /nonexistent/qv  x ", true},
        {"/nonexistent/qv;", false},     {"QV=1 /nonexistent/qv", false},   {". /nonexistent/qv", false},
        {"exec /nonexistent/qv", false}, {"/nonexistent/qv\n\n", false},
    };
    for (const auto& c : cases) {
        std::string got = run(c.line);
        EXPECT_EQ(got.find("Can't exec \"/nonexistent/qv\": No such file or directory\n") != std::string::npos, c.direct)
            << '"' << c.line << "\": " << got;
        EXPECT_EQ(got.find(successful(-1)) != std::string::npos, c.direct) << '"' << c.line << "\": " << got;
    }
}

TEST_F(Runner, ScriptWithoutInterpreterLineGoesToTheShell) {
    std::string marker = dir.path + "/ran";
    std::string script = dir.write("plain-script", "echo ran > " + marker + "\n", 0755);
    EXPECT_EQ(run(script + " arg"), "Will call " + script + " arg\n" + successful(0));
    EXPECT_EQ(dir.read("ran"), "ran\n");
}

TEST_F(Runner, OnlyTheStandardStreamsReachACommand) {
    std::string listing = dir.path + "/fds";
    // Descriptors the test runner itself inherited from whoever started it
    // are not the agent's: keep them away from the listing.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    {
        testing_support::fd_redirect out(1, listing);
        run("/bin/ls /proc/self/fd");
    }
    // ls itself holds 3 for the listing.
    EXPECT_EQ(dir.read("fds"), "0\n1\n2\n3\n");
}

TEST_F(Runner, LimitKillsTheCommandWithItsGrandchild) {
    std::string pid_file = dir.path + "/pid";
    std::string marker = dir.path + "/grandchild-finished";
    std::string command = "echo $$ > " + pid_file + "; (sleep 2; touch " + marker + ") & sleep 30";
    EXPECT_EQ(run(command, 1), "Will call " + command + "\nThe process hung... was killed... (0 secs waiting)\n");
    pid_t pgid = static_cast<pid_t>(std::stol(dir.read("pid")));
    // The whole group, the grandchild that would have touched the marker
    // included, is gone at once.
    for (int i = 0; i < 100 && live_in_group(pgid) != 0; ++i) ::usleep(10000);
    EXPECT_EQ(live_in_group(pgid), 0) << "a process of the command outlived the limit";
}

TEST_F(Runner, LimitEndsAJobThatIgnoresSigtermWithItsGrandchildren) {
    // A client job gone wrong (run here with a 1-second limit instead of its
    // 1200): it ignores SIGTERM, and so do the two grandchildren it leaves,
    // one of them a pipeline. SIGKILL follows SIGTERM, for the whole group.
    std::string pids = dir.path + "/pids";
    dir.write("job.sh",
              "#!/bin/sh\ntrap '' TERM\necho $$ >> " + pids + "\n(echo $(sh -c 'echo $PPID') >> " + pids +
                  "; exec sleep 60) &\nsleep 60 | cat &\nwhile :; do sleep 1; done\n",
              0755);
    const std::string job = dir.path + "/job.sh";
    std::string log = run(job, 1);
    EXPECT_TRUE(log.starts_with("Will call " + job + "\nThe process hung... was killed... (")) << log;
    pid_t pgid = static_cast<pid_t>(std::stol(dir.read("pids")));
    for (int i = 0; i < 100 && live_in_group(pgid) != 0; ++i) ::usleep(10000);
    EXPECT_EQ(live_in_group(pgid), 0) << "a process of the job outlived the limit";
}

TEST_F(Runner, InterruptsAreIgnoredWhileWaitingAndRestoredAfter) {
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    ASSERT_EQ(before.sa_handler, SIG_DFL);
    // The command interrupts and quits the agent, which waits on.
    EXPECT_EQ(run("kill -INT $PPID; kill -QUIT $PPID"), "Will call kill -INT $PPID; kill -QUIT $PPID\n" + successful(0));
    struct sigaction after_int {}, after_quit {};
    ::sigaction(SIGINT, nullptr, &after_int);
    ::sigaction(SIGQUIT, nullptr, &after_quit);
    EXPECT_EQ(after_int.sa_handler, SIG_DFL);
    EXPECT_EQ(after_quit.sa_handler, SIG_DFL);
}

struct ClientRun : Runner {
    std::string seen = dir.path + "/seen";
    std::string job = fake.dirs.bin("run_client.sh");

    void SetUp() override {
        ::unsetenv("QUOR_PROCESS_LIST");
        ::unsetenv("CLIENT_RUN_MANUAL");
        dir.write("root/bin/run_client.sh",
                  "#!/bin/sh\necho \"${QUOR_PROCESS_LIST-unset}|${CLIENT_RUN_MANUAL-unset}|$(pwd)\" >> " + seen + "\n",
                  0755);
    }
};

TEST_F(ClientRun, EnvironmentOfTheClientJob) {
    std::string cwd = std::filesystem::current_path().string();
    {
        testing_support::fd_redirect to_log(2, log_path);
        agent::execute_client(fake.host, fake.dirs, true, {0, 2});
        agent::execute_client(fake.host, fake.dirs);
        agent::execute_client(fake.host, fake.dirs, false, {5});
    }
    EXPECT_EQ(dir.read("seen"), "0,2|1|" + cwd + "\n|0|" + cwd + "\n5|0|" + cwd + "\n");
    std::string one = "### start execute_client()\nWill call " + job + "\n" + successful(0) + "### end execute_client()\n";
    EXPECT_EQ(log(), one + one + one);
    // The variables stay for the commands that follow.
    EXPECT_STREQ(std::getenv("QUOR_PROCESS_LIST"), "5");
    EXPECT_STREQ(std::getenv("CLIENT_RUN_MANUAL"), "0");
    agent::execute_client(fake.host, fake.dirs);
    ASSERT_NE(std::getenv("QUOR_PROCESS_LIST"), nullptr);
    EXPECT_STREQ(std::getenv("QUOR_PROCESS_LIST"), "");
}

TEST_F(ClientRun, LogIsEmptiedPast50000Bytes) {
    const std::string run_lines =
        "### start execute_client()\nWill call " + job + "\n" + successful(0) + "### end execute_client()\n";
    for (size_t size : {size_t{50000}, size_t{50001}}) {
        dir.write("root/log_tray.txt", std::string(size, 'x'));
        {
            testing_support::fd_redirect to_log(2, log_path, true);
            agent::execute_client(fake.host, fake.dirs);
            base::write_log("after\n");
        }
        std::string kept = size > 50000 ? "" : std::string(size, 'x');
        EXPECT_EQ(log(), kept + run_lines + "after\n") << size;
    }
}

TEST_F(ClientRun, LogThatCannotBeReopened) {
    // A directory at the log's path, grown past 50000 bytes, can't be opened
    // for writing.
    dir.mkdir("root/log_tray.txt");
    struct stat st {};
    for (int i = 0; ::stat(log_path.c_str(), &st) == 0 && st.st_size <= 50000 && i < 20000; ++i)
        dir.write("root/log_tray.txt/" + std::to_string(i) + std::string(200, 'n'), "");
    ASSERT_GT(st.st_size, 50000);
    testing_support::fd_redirect to_log(2, dir.path + "/other-log");
    try {
        agent::execute_client(fake.host, fake.dirs, true, {1});
        ADD_FAILURE() << "no error";
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't write to " + log_path + ": Is a directory");
    }
    EXPECT_EQ(std::getenv("QUOR_PROCESS_LIST"), nullptr);
    EXPECT_EQ(dir.read("seen"), "<missing>");
    // No log now, but descriptor 2 is not free for the next file opened.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/2").string(), "/dev/null");
}

// A command that still holds the agent log when a client run empties it
// writes at the log's new end, not at its old offset: no holes of zero bytes.
TEST_F(ClientRun, ACommandWritingAfterTheEmptyingLeavesNoHoles) {
    const std::string late = dir.path + "/late-written";
    dir.write("root/log_tray.txt", std::string(50001, 'x'));
    testing_support::fd_redirect to_log(2, log_path, true);
    agent::execute_client(fake.host, fake.dirs);  // reopens the log: the description commands share from now on
    agent::call_command_with_timeout(fake.host, "(sleep 1; echo late >&2; touch " + late + ") &", 20);
    base::write_log(std::string(50001, 'y') + "\n");
    agent::execute_client(fake.host, fake.dirs);  // empties it again while the command holds it
    for (int i = 0; i < 500 && !base::path_exists(late); ++i) ::usleep(10000);
    std::string log = this->log();
    EXPECT_EQ(log.find('\0'), std::string::npos) << "a hole in the log";
    EXPECT_TRUE(log.starts_with("### start execute_client()\n")) << log.substr(0, 100);
    EXPECT_TRUE(log.ends_with("### end execute_client()\nlate\n")) << log;
}

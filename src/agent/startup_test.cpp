#include "agent/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
    std::string wrap = ::geteuid() == 0 ? "exec unshare -n " : "exec ";
    return base::run_program("/bin/sh", {"sh", "-c", "cd \"$1\" && " + wrap + "\"$2\"", "sh", start_dir, QV_AGENT_BINARY});
}

std::string wait_for_content(const temp_dir& dir, const std::string& relative, const std::string& expected) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
        got = dir.read(relative);
        if (got == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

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
    ASSERT_TRUE(r.started);
    EXPECT_EQ(base::encode_wait_status(r.wait_status), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // No etc/config.xml under {start}/..: the detached process stops with the message.
    std::string expected = "You've an error in the config.xml file: Can't open " + start +
                           "/../etc/config.xml: No such file or directory\n\n";
    EXPECT_EQ(wait_for_content(dir, "log_tray.txt", expected), expected);

    struct stat st;
    ASSERT_EQ(::stat((dir.path + "/log_tray.txt").c_str(), &st), 0);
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
    EXPECT_NE(base::encode_wait_status(r.wait_status), 0);
    EXPECT_EQ(dir.read("stderr"), "Can't write to " + start + "/../log_tray.txt: Is a directory\n");
}

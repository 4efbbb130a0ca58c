#include "agent/leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support/test_host.h"

namespace fs = std::filesystem;

// What a cut left in each folder the agent writes temporaries to, next to
// what must stay: other people's files, and links, directories and FIFOs
// named like temporaries.
TEST(LeftoverTemporaries, OnlyTheAgentsOwnRegularFiles) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    const std::string secret = dir.write("secret", "root only\n", 0600);
    struct {
        std::string path;  // relative to the test directory
        char kind;         // 'f' a file to remove; 'k' a file to keep; 'l' a link; 'd' a directory; 'p' a FIFO
    } entries[] = {
        {"root/bin/.spool_aB3dE9.tmp", 'f'},
        {"root/bin/.spool_4242123.tmp", 'f'},  // as older agents named them
        {"root/bin/client_config.sh.new", 'f'},
        {"root/bin/.spool_Ln1234.tmp", 'l'},
        {"root/bin/.spool_Fi1234.tmp", 'p'},
        {"root/bin/.spool_notes.txt", 'k'},
        {"root/bin/.post_123.txt", 'k'},  // a spool file: a report not yet delivered
        {"root/bin/client_config.sh", 'k'},
        {"root/etc/config.xml.tmp.Qw3rTy", 'f'},
        {"root/etc/config.xml.tmp.4242", 'f'},
        {"root/etc/config.xml.tmp.keep-me", 'k'},
        {"root/etc/config.xml.tmp.Dir123", 'd'},
        {"root/etc/other.xml.tmp.Qw3rTy", 'k'},
        {"root/log_error.txt.tmp.Zx9Yw8", 'f'},
        {"root/log_error.txt", 'k'},
        {"start/.hdparm.download.Ab12Cd", 'f'},
        {"start/.hdparm.download", 'f'},
        {"start/hdparm", 'k'},
        {"start/.tabelon_instant_sales_cache_2015131", 'k'},
    };
    for (const auto& e : entries) {
        const std::string path = dir.path + "/" + e.path;
        fs::create_directories(fs::path(path).parent_path());
        int made = 0;
        if (e.kind == 'l') made = ::symlink(secret.c_str(), path.c_str());
        if (e.kind == 'd') made = ::mkdir(path.c_str(), 0755);
        if (e.kind == 'p') made = ::mkfifo(path.c_str(), 0666);
        if (e.kind == 'f' || e.kind == 'k') dir.write(e.path, "content");
        ASSERT_EQ(made, 0) << e.path;
    }
    dir.write("root/etc/config.xml", "<config/>");

    EXPECT_EQ(agent::remove_leftover_temporaries(fake.dirs), 8u);
    for (const auto& e : entries)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.path + "/" + e.path)), e.kind != 'f') << e.path;
    EXPECT_EQ(dir.read("secret"), "root only\n");
}

// The configuration is replaced beside the file a link points to, so that
// is where its temporaries are looked for.
TEST(LeftoverTemporaries, ConfigurationThroughALink) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    const std::string real = dir.write("real/site.xml", "<config/>");
    fs::remove(fake.dirs.config_file());
    ASSERT_EQ(::symlink(real.c_str(), fake.dirs.config_file().c_str()), 0);
    dir.write("real/site.xml.tmp.aB3dE9", "cut short");
    EXPECT_EQ(agent::remove_leftover_temporaries(fake.dirs), 1u);
    EXPECT_FALSE(fs::exists(dir.path + "/real/site.xml.tmp.aB3dE9"));
}

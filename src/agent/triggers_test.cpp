/*
 * Tests the three kinds of trigger code against a fake clock and a temporary directory: the time
 * checks, the reading of sync time settings, the directory digest and the watched directory. The
 * time tests set the clock, call check repeatedly and compare its answers, since each call may
 * alter the record that the next one sees. The directory tests set access times explicitly and
 * read the log back, and a small script leaves a line for each client run.
 */
#include "agent/triggers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/codec.h"
#include "base/error.h"
#include "test_support/fd_redirect.h"
#include "test_support/test_host.h"

namespace {

using testing_support::local_time;

// Each test gets a new fixture and so starts with an empty record. dir is declared before fake
// because fake is constructed from it.
struct Triggers : ::testing::Test {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    agent::sync_record record;

    bool check(const std::vector<std::string>& entries) { return agent::check_times(fake.host, record, entries); }
    void at(int y, int mo, int d, int h, int mi, int s) { fake.clock = local_time(y, mo, d, h, mi, s); }
};

void set_atime(const std::string& path, std::time_t atime) {
    // The modification time is fixed at 5, so a digest that used it by mistake would not match the
    // expected text.
    timespec times[2] = {{atime, 0}, {5, 0}};  // access time, modification time
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

TEST_F(Triggers, FirstCheckOnlyStartsTheRecord) {
    at(2024, 3, 5, 15, 0, 0);
    // Both times have passed by 15:00, yet the empty record makes this call return false.
    EXPECT_FALSE(check({"07:30", "12:00"}));
    EXPECT_EQ(record, agent::sync_record{"20010710-12:00"});
    // From the second check on, one entry per check, in list order.
    EXPECT_TRUE(check({"07:30", "12:00"}));
    EXPECT_TRUE(check({"07:30", "12:00"}));
    EXPECT_FALSE(check({"07:30", "12:00"}));
    EXPECT_EQ(record, (agent::sync_record{"20010710-12:00", "20240305-07:30", "20240305-12:00"}));
}

TEST_F(Triggers, PassedMeansStrictlyBeforeNow) {
    // With the marker already in place, the first check looks at the entries at once.
    record.insert("20010710-12:00");
    at(2024, 3, 6, 7, 29, 59);
    EXPECT_FALSE(check({"07:30"}));
    at(2024, 3, 6, 7, 30, 0);
    EXPECT_FALSE(check({"07:30"}));
    at(2024, 3, 6, 7, 30, 1);
    EXPECT_TRUE(check({"07:30"}));
    // The clock hasn't moved, but "20240306-07:30" is now in the record.
    EXPECT_FALSE(check({"07:30"}));
    // Each calendar day once.
    at(2024, 3, 7, 23, 59, 59);
    EXPECT_TRUE(check({"07:30"}));
    EXPECT_TRUE(record.count("20240307-07:30"));
}

TEST_F(Triggers, EntriesAreTextsAsWritten) {
    record.insert("20010710-12:00");
    at(2024, 3, 6, 9, 0, 0);
    // 07:30 and 7:30 are different entries: both run, in successive checks.
    EXPECT_TRUE(check({"07:30", "7:30", "0007:0030"}));
    EXPECT_TRUE(check({"07:30", "7:30", "0007:0030"}));
    // "0007:0030" also parses to 7 and 30, but its text makes a third key, so the third check
    // still returns true.
    EXPECT_TRUE(check({"07:30", "7:30", "0007:0030"}));
    EXPECT_FALSE(check({"07:30", "7:30", "0007:0030"}));
    // One final line feed is tolerated and kept in the record.
    EXPECT_TRUE(check({"8:5\n"}));
    EXPECT_TRUE(record.count("20240306-8:5\n"));
    // Not of the form digits:digits: skipped without a word.
    for (const std::string bad : {"7.30", " 7:30", "7:30 ", "7:30:00", "7:30\n\n", ":30", "7:", "", "a7:30", "7:3O", "+7:30"})
        EXPECT_FALSE(check({bad})) << '"' << bad << '"';
}

TEST_F(Triggers, OutOfRangeEntriesRaise) {
    record.insert("20010710-12:00");
    at(2024, 3, 6, 15, 0, 0);
    // 06:00 runs first; from then on every check reaches 25:00 and raises.
    EXPECT_TRUE(check({"06:00", "25:00"}));
    // 06:00 is already recorded and gets skipped. The throw leaves the record as it was, so the
    // second round raises the same error.
    for (int i = 0; i < 2; ++i) {
        try {
            check({"06:00", "25:00"});
            ADD_FAILURE() << "no error";
        } catch (const base::error& e) {
            EXPECT_STREQ(e.what(), "Invalid sync time: 25:00");
        }
    }
    EXPECT_THROW(check({"7:60"}), base::error);
    EXPECT_THROW(check({"24:00"}), base::error);
    // The hour saturates at 9999999, which is still above 23, so it raises like any other hour out
    // of range.
    EXPECT_THROW(check({"99999999999999999999:00"}), base::error);
    // The largest valid time is accepted without an error; at 15:00 it just hasn't passed yet.
    EXPECT_FALSE(check({"23:59"}));
}

TEST_F(Triggers, TheStartMarkerDay) {
    // On 10 July 2001 the entry 12:00 never runs: its text is the marker.
    at(2001, 7, 10, 13, 0, 0);
    EXPECT_FALSE(check({"12:00"}));
    // The first call inserted the marker, and this one builds the very same key, "20010710-12:00",
    // and finds it taken.
    EXPECT_FALSE(check({"12:00"}));
    // A day later the key is "20010711-12:00", which the marker doesn't cover.
    at(2001, 7, 11, 13, 0, 0);
    EXPECT_TRUE(check({"12:00"}));
}

TEST(SyncTimeEntries, Shapes) {
    using config::node;
    EXPECT_EQ(agent::sync_time_entries(nullptr), std::vector<std::string>{});
    node one("07:30");
    EXPECT_EQ(agent::sync_time_entries(&one), std::vector<std::string>{"07:30"});
    // The map between the two texts is left out without ending the list or changing its order.
    node many(config::list{node("1:00"), node(config::map{}), node("2:00")});
    EXPECT_EQ(agent::sync_time_entries(&many), (std::vector<std::string>{"1:00", "2:00"}));
    node as_map(config::map{{"at", node("07:30")}});
    EXPECT_EQ(agent::sync_time_entries(&as_map), std::vector<std::string>{});
}

TEST_F(Triggers, DirectoryDigest) {
    // Descriptor 2 is pointed at the agent's log file, where the test reads the messages back.
    testing_support::fd_redirect to_log(2, fake.dirs.agent_log());
    std::string d = dir.mkdir("watched");
    EXPECT_EQ(agent::md5_from_dir(d), std::nullopt);
    EXPECT_EQ(dir.read("root/log_tray.txt"), "");

    set_atime(dir.write("watched/a", "x"), 1000000000);
    // The access time counts, not the modification time (5 here).
    EXPECT_EQ(agent::md5_from_dir(d), base::md5_hex("a1000000000"));
    // A dangling link is counted but adds nothing; a link to a file adds its
    // target's access time under the link's name.
    ASSERT_EQ(::symlink("/nonexistent/qv", (d + "/dangling").c_str()), 0);
    // The file lies outside the watched directory, so only the link to it is listed there.
    set_atime(dir.write("c", ""), 7);
    ASSERT_EQ(::symlink((dir.path + "/c").c_str(), (d + "/link").c_str()), 0);
    std::string listing;
    // The order of entries depends on the file system, so the expected text is built by walking
    // the directory instead of being written out.
    for (const auto& e : std::filesystem::directory_iterator(d)) {  // the directory's own order
        std::string name = e.path().filename().string();
        if (name == "a") listing += "a1000000000";
        if (name == "link") listing += "link7";
    }
    EXPECT_EQ(agent::md5_from_dir(d), base::md5_hex(listing));
    // Two lines for three calls so far: the empty directory logged nothing. The count of 3
    // includes the dangling link.
    EXPECT_EQ(dir.read("root/log_tray.txt"), "md5_from_dir: 1 read...\nmd5_from_dir: 3 read...\n");

    try {
        agent::md5_from_dir(dir.path + "/c");
        ADD_FAILURE() << "no error";
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open directory " + dir.path + "/c: Not a directory");
    }
}

TEST_F(Triggers, WatchedDirectory) {
    testing_support::fd_redirect to_log(2, fake.dirs.agent_log());
    // The script stands in for the client job and appends one line per run, so the file "runs"
    // shows how many runs there were and with what settings.
    dir.write("root/bin/run_client.sh", "#!/bin/sh\necho \"$QUOR_PROCESS_LIST|$CLIENT_RUN_MANUAL\" >> " + dir.path + "/runs\n",
              0755);
    std::string d = dir.mkdir("watched");
    config::node fo(config::map{{"watch_files_in_directory", config::node(d)}});
    agent::watch_digests digests;
    auto look = [&] {
        // Only what this call added to the log is returned, so each expectation covers a single
        // look.
        std::string before = dir.read("root/log_tray.txt");
        agent::watched_directory_check(fake.host, fake.dirs, digests, 3, fo, {3, 4});
        return dir.read("root/log_tray.txt").substr(before.size());
    };
    const std::string will = "Will execute client because 'watch_files_in_directory' validations...\n";

    EXPECT_EQ(look(), "");  // empty at first sight: no digest stored
    // Checked before the next line, because operator[] would itself insert an empty digest and
    // hide a missing one.
    ASSERT_EQ(digests.count(3), 1u);
    EXPECT_EQ(digests[3], std::nullopt);
    set_atime(dir.write("watched/f", ""), 100);
    std::string got = look();  // the first file starts a run
    // Only the beginning is compared, since the client run may log more after its start line.
    EXPECT_EQ(got.rfind("md5_from_dir: 1 read...\n" + will + "### start execute_client()\n", 0), 0u) << got;
    EXPECT_EQ(dir.read("runs"), "3,4|0\n");
    EXPECT_EQ(look(), "md5_from_dir: 1 read...\n");  // unchanged
    // Name and content stay the same; moving the access time from 100 to 101 is enough to change
    // the digest.
    set_atime(d + "/f", 101);  // read since: a run
    EXPECT_NE(look().find(will), std::string::npos);
    ::unlink((d + "/f").c_str());
    EXPECT_EQ(look(), "");  // emptied: the stored digest stays
    // The listing is "f101" again, equal to the digest kept from before the directory was emptied.
    set_atime(dir.write("watched/f", ""), 101);
    EXPECT_EQ(look(), "md5_from_dir: 1 read...\n");  // same name, same time: none
    EXPECT_EQ(dir.read("runs"), "3,4|0\n3,4|0\n");

    // The first look at a directory that has files is only the baseline.
    agent::watch_digests fresh;
    agent::watched_directory_check(fake.host, fake.dirs, fresh, 0, fo, {});
    EXPECT_EQ(dir.read("runs"), "3,4|0\n3,4|0\n");

    // The text "0" counts as not set, so this case ends at the first message.
    config::node unset(config::map{{"watch_files_in_directory", config::node("0")}});
    config::node missing(config::map{{"watch_files_in_directory", config::node(dir.path + "/nope")}});
    // The path exists but is a regular file, and gets the same message as a missing directory.
    config::node file(config::map{{"watch_files_in_directory", config::node(dir.path + "/runs")}});
    std::string before = dir.read("root/log_tray.txt");
    agent::watched_directory_check(fake.host, fake.dirs, digests, 1, unset, {});
    agent::watched_directory_check(fake.host, fake.dirs, digests, 1, missing, {});
    agent::watched_directory_check(fake.host, fake.dirs, digests, 1, file, {});
    EXPECT_EQ(dir.read("root/log_tray.txt").substr(before.size()),
              "Client not configured to use 'watch_files_in_directory'...\n"
              "'watch_files_in_directory': directory " + dir.path + "/nope don't exists...\n"
              "'watch_files_in_directory': directory " + dir.path + "/runs don't exists...\n");
    // Index 1 was used only by the three calls above, so this shows that none of them stored a
    // digest.
    EXPECT_EQ(digests.count(1), 0u);
}

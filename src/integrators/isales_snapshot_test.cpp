/*
 * Runs snapshot_isales on a directory tree under a temporary directory and checks the copies, the
 * modes and the log text. The fixture fills a data directory with names that qualify and names
 * that don't. Each test then calls snapshot() and mostly compares copies() with a sorted list. The
 * snapshot folder doesn't exist until a test or the call makes it, so what a test puts at that
 * path decides which way the code goes.
 */
#include "integrators/isales_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support/capture_server.h"
#include "test_support/test_host.h"

using integrators::snapshot_isales;
namespace fs = std::filesystem;

namespace {

// The members depend on their order: fake is built on dir, and folder is read from fake.
class Snapshot : public ::testing::Test {
protected:
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    std::string data = dir.mkdir("pos/files/data");
    std::string folder = fake.host.isales_dir;

    void SetUp() override {
        for (const char* name : {"fdocheader.000", "fdocdetail.000", "fdocfooter.000", "cashier.000", "cashier2.000"})
            dir.write(std::string("pos/files/data/") + name, std::string("content of ") + name);
        // Each name misses one condition: the first two the prefix, fdocheader.001 the ending
        // "000", and Fdocdetail.000 the lower-case prefix.
        for (const char* name : {"tblndata.000", "x150131.000", "fdocheader.001", "Fdocdetail.000"})
            dir.write(std::string("pos/files/data/") + name, "not copied");
        // This name qualifies, so it is the regular-file check in copy_in that keeps the directory
        // out.
        dir.mkdir("pos/files/data/fdocdir.000");
    }

    std::string snapshot() {
        testing_support::stderr_capture log;
        snapshot_isales(fake.host, data);
        return log.text();
    }

    // Sorted because directory order is unspecified. Dot files are listed too, so a temporary file
    // left behind breaks the comparison.
    std::vector<std::string> copies() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

const std::vector<std::string> copied = {"cashier.000", "cashier2.000", "fdocdetail.000", "fdocfooter.000",
                                         "fdocheader.000"};

}  // namespace

TEST_F(Snapshot, CopiesDocumentAndCashierFilesIntoAPrivateFolder) {
    EXPECT_EQ(snapshot(), "");
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(copies(), copied);
    EXPECT_EQ(dir.read("sys/tmp/isales/fdocheader.000"), "content of fdocheader.000");
    ASSERT_EQ(::stat((folder + "/cashier.000").c_str(), &st), 0);
    // copy_in sets this mode with fchmod, so the umask has no say in it.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Copies are replaced by the files' new content.
    dir.write("pos/files/data/fdocheader.000", "new");
    snapshot();
    EXPECT_EQ(dir.read("sys/tmp/isales/fdocheader.000"), "new");
    EXPECT_EQ(copies(), copied);
}

// Links planted in the folder, at a copy's name or at a name like a copy's
// temporary one, leave their targets untouched (and a link is never removed
// as a leftover); a temporary file that a cut snapshot left is removed.
TEST_F(Snapshot, PlantedLinksLeaveTheirTargetsUntouched) {
    dir.mkdir("sys/tmp/isales");
    ::chmod(folder.c_str(), 0700);
    const std::string victim = dir.write("victim.txt", "precious");
    const std::string victim2 = dir.write("victim2.txt", "precious too");
    // The rename that ends a copy replaces this link itself and doesn't follow it.
    fs::create_symlink(victim, folder + "/fdocheader.000");
    fs::create_symlink(victim2, folder + "/.fdocdetail.000.tmp." + std::to_string(::getpid()));
    dir.write("sys/tmp/isales/.fdocfooter.000.tmp.Ab12Cd", "cut short");
    // It ends like a temporary file, but "notes" is not a copied name, so it must stay.
    dir.write("sys/tmp/isales/.notes.tmp.Ab12Cd", "not a copy");
    snapshot();
    EXPECT_EQ(dir.read("victim.txt"), "precious");
    EXPECT_EQ(dir.read("victim2.txt"), "precious too");
    EXPECT_FALSE(fs::is_symlink(folder + "/fdocheader.000"));
    EXPECT_EQ(dir.read("sys/tmp/isales/fdocheader.000"), "content of fdocheader.000");
    EXPECT_EQ(dir.read("sys/tmp/isales/fdocdetail.000"), "content of fdocdetail.000");
    std::vector<std::string> expected = copied;
    // A dot sorts before the letters, so both names belong in front of the copies.
    expected.insert(expected.begin(), {".fdocdetail.000.tmp." + std::to_string(::getpid()), ".notes.tmp.Ab12Cd"});
    EXPECT_EQ(copies(), expected);
}

TEST_F(Snapshot, UnsafeFolderIsSkippedWithOneLine) {
    const std::string line = "Instant sales snapshot skipped: " + folder + " is not a private directory\n";

    // A link to a directory: nothing is written there.
    const std::string elsewhere = dir.mkdir("elsewhere");
    dir.mkdir("sys/tmp");
    fs::create_symlink(elsewhere, folder);
    // lstat looks at the link and not at the directory behind it, so the folder is refused before
    // anything is opened.
    EXPECT_EQ(snapshot(), line);
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Not a directory.
    fs::remove(folder);
    dir.write("sys/tmp/isales", "a file");
    EXPECT_EQ(snapshot(), line);
    EXPECT_EQ(dir.read("sys/tmp/isales"), "a file");
}

TEST_F(Snapshot, FolderOfAnotherUserIsSkipped) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the folder to another user";
    dir.mkdir("sys/tmp/isales");
    // The test runs as user 0 here, so any other owner makes private_folder fail.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(snapshot(), "Instant sales snapshot skipped: " + folder + " is not a private directory\n");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(Snapshot, FailuresChangeNothingElse) {
    // A folder that can't be created: no copies, no line, no error.
    fake.host.isales_dir = dir.write("sys/file", "x") + "/isales";
    // The parent is a regular file, so mkdir and then lstat fail; open_folder returns -1 without a
    // line when the path can't be examined.
    EXPECT_EQ(snapshot(), "");
    // A data directory that can't be listed.
    fake.host.isales_dir = folder;
    data = dir.path + "/missing";
    EXPECT_EQ(snapshot(), "");
    // The folder is made before data is listed, so it exists here, empty.
    EXPECT_TRUE(fs::is_empty(folder));
}

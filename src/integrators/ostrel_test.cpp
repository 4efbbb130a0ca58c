/*
 * Checks both handlers and move_aside against real files, with the clock held at a fixed time so
 * that archive names are known. The fixture builds a till folder with an export folder; report()
 * and journals() fill it, and plain() and dated() run the two handlers. A call deletes the report
 * it reads, so a test writes a new one before each call that needs it. The last test works without
 * the fixture and uses a second file system to make the rename fail.
 */
#include "integrators/ostrel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "integrators/readers.h"
#include "test_support/test_host.h"
#include "test_support/total_print.h"

using config::map;
using config::node;
using integrators::total;

namespace {

// The quotes belong to the field's text, since the handlers compare the field with them included.
const std::string gross = "\"Gross Sales\"";

struct ostrel_fixture : ::testing::Test {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    std::string till = dir.mkdir("till");
    std::string exported = dir.mkdir("till/export") + "/";
    integrators::controls memory;
    base::server_address address;

    // Archives made through the fixture are therefore named j.1400000000 and c.1400000000.
    ostrel_fixture() { fake.clock = 1400000000; }

    node fo(map extra = {}) {
        extra.emplace("till_folder", node(till));
        return node(std::move(extra));
    }
    total plain(const node& f) {
        return integrators::QV__Client__Integrators__Ostrel__today_sells({fake.host, fake.dirs, memory, address}, f);
    }
    total dated(const node& f) {
        return integrators::QV__Client__Integrators__Ostrel_20141023__today_sells(
            {fake.host, fake.dirs, memory, address}, f);
    }
    void report(const std::string& content) { dir.write("till/export/financialrptz1.txt", content); }
    void journals() {
        dir.write("till/export/journal.txt", "journal line 1\njournal line 2\n");
        dir.write("till/export/checkheaders.txt", "check 1\n");
    }
    std::string read(const std::string& name) { return dir.read("till/export/" + name); }
};

}  // namespace

TEST_F(ostrel_fixture, NoTillFolderTouchesNothing) {
    journals();
    report("3,x," + gross + ",y,1500.00\r\n");
    // The handler returns before it builds a path, so this is no value and not the number 0.
    EXPECT_EQ(plain(node(map{{"type", node("QV::Client::Integrators::Ostrel")}})), total::none());
    EXPECT_EQ(read("journal.txt"), "journal line 1\njournal line 2\n");
    EXPECT_TRUE(base::path_exists(exported + "financialrptz1.txt"));
}

TEST_F(ostrel_fixture, GrossSalesLineAndArchives) {
    journals();
    report("1,a,Gross Sales,y,1.00\r\n"       // label without quotes
           "2,a,\"gross sales\",y,2.00\r\n"   // other letter case
           "3,x," + gross + ",y,1500.00\r\n"  // the total line
           "4,x," + gross + ",y,9.00\r\n");
    // The third line is the first match, so 9.00 is not read. The total is the line's last field
    // and keeps its "\r\n".
    EXPECT_EQ(plain(fo()), total::text("1500.00\r\n"));
    EXPECT_FALSE(base::path_exists(exported + "financialrptz1.txt"));
    EXPECT_EQ(read("j.1400000000"), "journal line 1\njournal line 2\n");
    EXPECT_EQ(read("c.1400000000"), "check 1\n");
    EXPECT_FALSE(base::path_exists(exported + "journal.txt"));
    EXPECT_FALSE(base::path_exists(exported + "checkheaders.txt"));

    // The mini type is the same handler.
    report("3,x," + gross + ",y,1500.00\r\n");
    EXPECT_EQ(integrators::find_handler("QV__Client__Integrators__Ostrel__Mini")(
                  {fake.host, fake.dirs, memory, address}, fo()),
              total::text("1500.00\r\n"));
}

TEST_F(ostrel_fixture, TotalsWhenNoLineMatches) {
    report("1,a,Gross Sales,y,1.00\r\n2,a,\"GROSS SALES\",y,2.00\r\n");
    EXPECT_EQ(plain(fo()), total::number(0));
    EXPECT_FALSE(base::path_exists(exported + "financialrptz1.txt")) << "deleted, found or not";
    EXPECT_EQ(plain(fo()), total::number(0)) << "no report";

    // Four fields: the label in field 2 is found but there is no field 4, which gives no value,
    // unlike a report without the label.
    report("3,x," + gross + ",y\n");
    EXPECT_EQ(plain(fo()), total::none()) << "label without a total field";
    // The line feed forms a sixth field, so the empty field 4 is not at the line's end and isn't
    // dropped.
    report("3,x," + gross + ",y,,\n");
    EXPECT_EQ(plain(fo()), total::text("")) << "empty total field";
}

TEST_F(ostrel_fixture, DatedVariantLooksAtNineFieldLines) {
    // Nine fields with the label in both 2 and 5, so the result shows which columns were used:
    // 900.00 from field 7, or "e" from field 4.
    const std::string nine = "a,b," + gross + ",d,e," + gross + ",g,900.00,i\r\n";
    const std::string eight = "a,b," + gross + ",d,800.00,f,g,h\n";
    const std::string ten = "a,b," + gross + ",d,1000.00,f,g,h,i,j\n";
    report(nine + ten);
    EXPECT_EQ(dated(fo()), total::text("900.00"));
    report(nine + ten);
    EXPECT_EQ(plain(fo()), total::text("e")) << "the plain type reads fields 2 and 4 of every line";
    // With 8 fields the label is looked for in field 2, which holds "x"; the one in field 5 is
    // ignored and the next line gives the total.
    report("a,b,x,d,e," + gross + ",g,7\n" + eight);  // 8 fields: fields 2 and 4
    EXPECT_EQ(dated(fo()), total::text("800.00"));
    report(ten);
    EXPECT_EQ(dated(fo()), total::text("1000.00"));
    // Eleven fields as written. Without a line feed the last two are really empty and are dropped,
    // which leaves nine, so field 7 is the total.
    report("a,b,c,d,e," + gross + ",g,9.5,i,,");  // nine once the empty ends are dropped
    EXPECT_EQ(dated(fo()), total::text("9.5"));
}

TEST_F(ostrel_fixture, PelmaricafeKeepsJournals) {
    journals();
    // The company setting affects the journals alone; the report is still read and deleted.
    report("3,x," + gross + ",y,12\n");
    EXPECT_EQ(plain(fo(map{{"quorvel", node(map{{"company", node("pelmaricafe")}})}})), total::text("12\n"));
    EXPECT_TRUE(base::path_exists(exported + "journal.txt"));
    EXPECT_TRUE(base::path_exists(exported + "checkheaders.txt"));
    EXPECT_FALSE(base::path_exists(exported + "financialrptz1.txt"));
}

// Archives that cannot be made: directories stand at their names, so both
// the rename and the copy fail; the sources stay and two lines are logged.
TEST_F(ostrel_fixture, ArchiveThatCannotBeWrittenKeepsTheSource) {
    journals();
    dir.mkdir("till/export/j.1400000000");
    dir.mkdir("till/export/c.1400000000");
    testing::internal::CaptureStderr();
    // There is no report, so the total is 0; the failed archives don't change the result.
    EXPECT_EQ(plain(fo()), total::number(0));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "TrayApp: Error writing to " + exported + "journal.txt.1400000000\n" +
                       "TrayApp: Error writing to " + exported + "checkheaders.txt.1400000000\n");
    EXPECT_EQ(read("journal.txt"), "journal line 1\njournal line 2\n");
    EXPECT_EQ(read("checkheaders.txt"), "check 1\n");
}

// The copy is only the fallback of a rename that fails, here across file
// systems (the export folder stands in /dev/shm): it goes through a new
// temporary file beside the target, so a complete copy replaces the target
// whole (a link planted there included, never written through) and deletes
// the source, and a failed one leaves no file behind and keeps the source.
// Temporary files that an earlier copy left are removed first.
TEST(MoveAside, CopyFallback) {
    testing_support::temp_dir dir;
    if (!base::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // Far larger than the 4096-byte limit set below, so the first copy has to fail partway.
    const std::string source = dir.write("journal.txt", std::string(200000, 'j'));
    const std::string secret = dir.write("secret", "root only\n", 0600);
    const std::string folder = "/dev/shm/qv-move-aside-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string target = folder + "/j.77";
    // Lists links and dot files as well, so the comparisons below also show that no temporary file
    // is left.
    auto entries = [&] {
        std::vector<std::string> names;
        int err;
        const auto listed = base::list_directory(folder, &err);
        for (const std::string& n : listed.value_or(std::vector<std::string>{}))
            if (n != "." && n != "..") names.push_back(n);
        std::sort(names.begin(), names.end());
        return names;
    };
    // Stands where the copy will go: writing through it would change the secret file, while a
    // rename over it replaces the link.
    ASSERT_EQ(::symlink(secret.c_str(), target.c_str()), 0);
    // This name has the exact form of a leftover, but it is a link, and only regular files are
    // removed.
    ASSERT_EQ(::symlink(secret.c_str(), (folder + "/.j.5.tmp.Ln1234").c_str()), 0);
    base::write_file(folder + "/.j.5.tmp.Ab12Cd", "cut short");
    // "keep-me" has seven characters where a temporary name has six, so it isn't taken for a
    // leftover.
    base::write_file(folder + "/.j.5.tmp.keep-me", "not ours");

    testing::internal::CaptureStderr();
    {
        // The limit lasts for this block only, so the second move_aside can write the whole file.
        testing_support::file_size_limit full_disk(4096);
        EXPECT_FALSE(integrators::move_aside(source, target, "77"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TrayApp: Error writing to " + source + ".77\n");
    EXPECT_EQ(dir.read("journal.txt").size(), 200000u);
    // The old leftover is gone although the copy failed, because leftovers are removed first. j.77
    // is still the planted link.
    EXPECT_EQ(entries(), (std::vector<std::string>{".j.5.tmp.Ln1234", ".j.5.tmp.keep-me", "j.77"}));

    EXPECT_TRUE(integrators::move_aside(source, target, "77"));
    // Links are refused here, so a successful read proves that the target is now a file of its
    // own.
    const std::optional<std::string> copied = base::read_regular_file(target, base::no_cap, nullptr, base::links::refuse);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, std::string(200000, 'j'));
    EXPECT_FALSE(base::path_exists(source));
    EXPECT_EQ(dir.read("secret"), "root only\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{".j.5.tmp.Ln1234", ".j.5.tmp.keep-me", "j.77"}));

    testing::internal::CaptureStderr();
    // The successful move deleted the source, so neither the rename nor the open finds it, and
    // nothing is logged.
    EXPECT_FALSE(integrators::move_aside(source, folder + "/j.78", "78")) << "no source";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The folder lies outside dir, so the test has to remove it itself.
    std::filesystem::remove_all(folder);
}

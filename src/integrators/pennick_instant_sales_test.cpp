#include "integrators/pennick_instant_sales.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "integrators/instant_sales_post.h"
#include "integrators/readers.h"
#include "integrators/tabelon_instant_sales.h"
#include "test_support/isales_fixture.h"

using namespace integrators;

namespace {

class PennickUpload : public testing_support::isales_fixture {
protected:
    std::string dados = dir.path + "/pos/dados";

    void upload() {
        pennick_instant_sales(fake.host, address, fake.dirs.start, memory, front_office("QV::Client::Pennick"));
    }
};

}  // namespace

TEST(PennickRowKey, FirstCommaFieldOrTheWholeLine) {
    EXPECT_EQ(pennick_row_key("Z100,1,2\r\n"), "Z100");
    EXPECT_EQ(pennick_row_key(",1\n"), "");
    EXPECT_EQ(pennick_row_key("Z100\r\n"), "Z100\r\n");
}

TEST_F(PennickUpload, ZRowsOnceEachUnderTheirFirstField) {
    const std::string rows = "Z100,1,2\r\nz100,3,4\r\nA100,5,6\r\nZ100,7,8\r\n,9\r\n";
    const std::string file = "2150131.csv";
    dir.write("pos/dados/" + file, rows);
    upload();
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(sent(0), "#2150131.csv#Z100,1,2\r\nz100,3,4\r\nZ100,7,8\r\n");
    EXPECT_EQ(field(0, "fo_type"), "QV::Client::Pennick");
    EXPECT_EQ(dir.read("start/.pennick_instant_sales_cache_20150131"), "Z100\nz100\n");

    upload();
    EXPECT_EQ(posts(), 1u) << "nothing new, no request";

    dir.write("pos/dados/" + file, rows + "Z101,1\r\nZ100,again\r\n");
    upload();
    ASSERT_EQ(posts(), 2u);
    EXPECT_EQ(sent(1), "#2150131.csv#Z101,1\r\n");
    EXPECT_EQ(dir.read("start/.pennick_instant_sales_cache_20150131"), "Z100\nz100\nZ101\n");
}

// Rows are sent as they stand in the file, line ends, CR and zero bytes
// included, with a last row without its end; a key of more than 4 KiB (a
// row without a comma) is read again from the file and noted once, however
// often it comes.
TEST_F(PennickUpload, RowsAsTheyStandAndLongKeysNotedOnce) {
    const std::string long_row = "Z" + std::string(5000, 'k') + "\r\n";
    const std::string zeros("z3,\0\0\n", 6);
    const std::string rows = "Z1,a\rb\r\n" + long_row + "A2,x\n" + long_row + zeros + "Z" + std::string(4095, 'm') +
                             ",short enough\n" + "Z4,last";
    dir.write("pos/dados/2150131.csv", rows);
    upload();
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(sent(0), "#2150131.csv#" + std::string("Z1,a\rb\r\n") + long_row + long_row + zeros + "Z" +
                           std::string(4095, 'm') + ",short enough\n" + "Z4,last");
    // The long key comes after the others; each once.
    EXPECT_EQ(dir.read("start/.pennick_instant_sales_cache_20150131"),
              "Z1\nz3\nZ" + std::string(4095, 'm') + "\nZ4\n" + long_row + "\n");
}

// The rows are read again from the file while they are sent: rows that
// changed since they were picked are not sent, nothing is noted, and the
// next upload sends them as they are then.
TEST_F(PennickUpload, RowsChangedBeforeTheSendNoteNothing) {
    dir.write("pos/dados/2150131.csv", "Z1,10\nZ2,20\n");
    pennick_rows rows;
    ASSERT_TRUE(collect_pennick_rows(dados + "/2150131.csv", cache_keys{}, rows));
    EXPECT_EQ(rows.keys.text, "Z1\nZ2\n");
    // Replaced by another file: what is read is still the file picked from.
    dir.write("pos/dados/new.tmp", "Z1,11\nZ2,20\n");
    ASSERT_EQ(::rename((dados + "/new.tmp").c_str(), (dados + "/2150131.csv").c_str()), 0);
    upload_body kept(rows.fd, rows.extents);
    kept.add_runs(0, rows.size, rows.md5);
    EXPECT_EQ(whole_body(kept), "Z1,10\nZ2,20\n");

    int fd = ::open((dados + "/2150131.csv").c_str(), O_RDWR | O_CLOEXEC);
    pennick_rows same_file;
    ASSERT_TRUE(collect_pennick_rows(dados + "/2150131.csv", cache_keys{}, same_file));
    ASSERT_EQ(::pwrite(fd, "9", 1, 4), 1);  // written in place
    ::close(fd);
    upload_body changed(same_file.fd, same_file.extents);
    changed.add_runs(0, same_file.size, same_file.md5);
    EXPECT_EQ(whole_body(changed), "");
    EXPECT_FALSE(post_sales_instant_data(fake.host, address, front_office("QV::Client::Pennick"), "instant_sales",
                                         changed.source));
    EXPECT_EQ(dir.read("start/.pennick_instant_sales_cache_20150131"), "<missing>");
}

TEST_F(PennickUpload, RefusedAnswerNotesNothing) {
    serve({testing_support::simple_reply("200 Ok", "")});
    dir.write("pos/dados/2150131.csv", "Z1,1\n");
    upload();
    upload();
    EXPECT_EQ(posts(), 2u);
    EXPECT_EQ(dir.read("start/.pennick_instant_sales_cache_20150131"), "<missing>");
}

TEST_F(PennickUpload, TodaysFileOrTheLastListedCsv) {
    // Today's file is taken when it exists, whatever else is listed.
    const std::string today = "2" + today_date(fake.host) + ".CSV";
    dir.write("pos/dados/2150131.csv", "Z1,old\n");
    dir.write("pos/dados/" + today, "Z2,today\n");
    upload();
    EXPECT_EQ(sent(0), "#" + today + "#Z2,today\n");

    // Without it: the last entry in listing order ending in csv, any case, no dot needed.
    std::filesystem::remove(dados + "/" + today);
    dir.write("pos/dados/a.csv", "Z3,a\n");
    dir.write("pos/dados/b.CSV", "Z4,b\n");
    dir.write("pos/dados/notes.txt", "Z5,notes\n");
    int err;
    std::string last;
    const auto names = base::list_directory(dados, &err);
    for (const std::string& name : *names)
        if (ends_with_folded(name, "csv")) last = name;
    upload();
    ASSERT_EQ(posts(), 2u);
    EXPECT_TRUE(sent(1).starts_with("#" + last + "#")) << sent(1);
    EXPECT_EQ(choose_pennick_sales_file(dados, "150201").short_file, last);
}

TEST(PennickSalesFile, LastListedEntryEndingInCsv) {
    using names = std::vector<std::string>;
    EXPECT_EQ(last_csv_entry(names{"a.csv", "b.CSV"}), "b.CSV");
    EXPECT_EQ(last_csv_entry(names{"b.CSV", "a.csv", "notes.txt"}), "a.csv");
    EXPECT_EQ(last_csv_entry(names{"2150130.csv", "salescsv", "x.csv.bak"}), "salescsv");
    EXPECT_EQ(last_csv_entry(names{"x.txt", ".", ".."}), std::nullopt);
}

TEST(PennickSalesFile, NoneListedKeepsTodaysNameWithoutPath) {
    testing_support::temp_dir dir;
    dir.write("dados/notes.txt", "");
    pennick_sales_file f = choose_pennick_sales_file(dir.path + "/dados", "150131");
    EXPECT_EQ(f.short_file, "2150131.CSV");
    EXPECT_FALSE(f.path.has_value());
    dir.write("dados/sales_csv", "");
    f = choose_pennick_sales_file(dir.path + "/dados", "150131");
    EXPECT_EQ(f.short_file, "sales_csv");
    EXPECT_EQ(f.path, dir.path + "/dados/sales_csv");
    EXPECT_FALSE(choose_pennick_sales_file(dir.path + "/missing", "150131").path.has_value());
}

TEST_F(PennickUpload, NoNumericSalesFileNoUpload) {
    dir.write("pos/dados/a.csv", "Z1,1\n");
    dir.write("pos/dados/0.csv", "Z1,1\n");
    upload();
    EXPECT_EQ(posts(), 0u);
    EXPECT_FALSE(memory.pennick_cleanup_done);
}

// One agent with a Tabelon and a Pennick front office: each integrator's
// first upload removes the other's current cache, so the other's documents
// of the day go up once more.
TEST_F(PennickUpload, TabelonAndPennickRemoveEachOthersCurrentCache) {
    dir.write("pos/dados/2150131.csv", "Z1,1\n");
    dir.write("tab/files/data/tblndata.000", "1/31/2015\n");
    dir.write("tab/files/data/fdocheader.000", "      101 H\r\n");
    config::node tabelon = front_office("QV::Client::Tabelon", {});
    tabelon.as_map()["dir"] = config::node(dir.path + "/tab");
    const std::string tabelon_cache = "start/.tabelon_instant_sales_cache_2015131";
    const std::string pennick_cache = "start/.pennick_instant_sales_cache_20150131";
    auto run_tabelon = [&](controls& m) { tabelon_instant_sales(fake.host, address, fake.dirs.start, m, tabelon); };
    auto run_pennick = [&](controls& m) {
        pennick_instant_sales(fake.host, address, fake.dirs.start, m, front_office("QV::Client::Pennick"));
    };

    // Tabelon first: the Pennick upload that follows removes its cache.
    run_tabelon(memory);
    EXPECT_NE(dir.read(tabelon_cache), "<missing>");
    run_pennick(memory);
    EXPECT_EQ(dir.read(tabelon_cache), "<missing>");
    EXPECT_EQ(dir.read(pennick_cache), "Z1\n");
    run_tabelon(memory);
    run_pennick(memory);
    ASSERT_EQ(posts(), 3u);
    EXPECT_EQ(sent(2), sent(0)) << "the Tabelon document went up once more";
    run_tabelon(memory);
    run_pennick(memory);
    EXPECT_EQ(posts(), 3u) << "then each goes up once";

    // A new process with the Pennick front office first: the reverse.
    controls next;
    run_pennick(next);
    EXPECT_EQ(dir.read(tabelon_cache), "<missing>");
    run_tabelon(next);
    EXPECT_EQ(dir.read(pennick_cache), "<missing>");
    run_pennick(next);
    ASSERT_EQ(posts(), 5u);
    EXPECT_EQ(sent(3), sent(0));
    EXPECT_EQ(sent(4), "#2150131.csv#Z1,1\n");
}

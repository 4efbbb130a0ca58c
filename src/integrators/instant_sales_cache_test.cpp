/*
 * Runs the cache naming, key file and clean-up functions against literal inputs and real files in
 * temporary directories. The ending functions need no files and go through tables of input and
 * expected ending. The others get a start directory or a front office whose dir points into a
 * temporary directory, and their effects are read back from disk. Each test makes its own
 * directory, so no order between tests matters.
 */
#include "integrators/instant_sales_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "test_support/test_host.h"

using namespace integrators;

namespace {

// Sorted, because a directory iterator yields entries in no fixed order and the tests compare
// whole lists.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The runs are joined as year, month, day without padding: "1/5/2015" gives "2015" + "1" + "5".
// Text after the third run doesn't matter, but an empty run, as in "12//2014", empties the whole
// ending.
TEST(TabelonCacheEnding, DateRunsAsWritten) {
    struct {
        std::string content, ending;
    } cases[] = {
        {"12/31/2014\r\nrest", "20141231"},
        {"1/5/2015", "201515"},
        {"01/05/15 x", "150105"},
        {"12/31/2014/7", "20141231"},
        {" 12/31/2014", ""},  // not at the very first byte
        {"12-31-2014", ""},
        {"12/31/", ""},
        {"12//2014", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tabelon_cache_ending(c.content), c.ending) << "content: " << c.content;
}

// A missing data file gives no name, while a file without a leading date still gives one, ending
// at the underscore.
TEST(TabelonCacheFile, FromTheDataFileOrNone) {
    testing_support::temp_dir dir;
    config::node fo(config::map{{"dir", dir.path + "/pos"}});
    EXPECT_FALSE(tabelon_instant_sales_cache_file("/start", fo).has_value());
    dir.write("pos/files/data/tblndata.000", "1/31/2015 0 0\r\n");
    EXPECT_EQ(tabelon_instant_sales_cache_file("/start", fo), "/start/.tabelon_instant_sales_cache_2015131");
    dir.write("pos/files/data/tblndata.000", "no date\r\n");
    EXPECT_EQ(tabelon_instant_sales_cache_file("/start", fo), "/start/.tabelon_instant_sales_cache_");
}

// Digits are compared as numbers but cut as text: "0002150131" wins with the value 2150131 over
// 2150130, and its 2nd to 7th digits "002150" give "20002150".
TEST(PennickCacheEnding, LargestNumericSalesFile) {
    using names = std::vector<std::string>;
    struct {
        names listing;
        std::optional<std::string> ending;
    } cases[] = {
        {{"2150131.csv"}, "20150131"},
        {{"2150130.csv", "2150131.CSV", "a.csv", "9.csv"}, "20150131"},
        {{"9.csv", "10.csv"}, "20"},  // by value, not as text; fewer than seven digits
        {{"0002150131.csv", "2150130.csv"}, "20002150"},  // as written, leading zeros kept
        {{"2150131.csv", "02150131.csv"}, "20150131"},    // equal values: the first listed
        {{"02150131.csv", "2150131.csv"}, "20215013"},
        {{"12345678.Csv"}, "20234567"},
        {{"0.csv", "000.csv"}, std::nullopt},
        {{".csv", "a1.csv", "1.csv.bak", "1csv"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& n : c.listing) shown += n + " ";
        EXPECT_EQ(pennick_cache_ending(c.listing), c.ending) << "listing: " << shown;
    }
}

TEST(CacheKeys, LastByteOfEveryLineRemoved) {
    // The last byte goes whatever it is, so "last" without a line feed becomes "las", while a
    // carriage return before a line feed stays in the key.
    EXPECT_EQ(parse_cache("a\nb b\r\n\nlast"), (cache_keys{"a", "b b\r", "", "las"}));
    EXPECT_TRUE(parse_cache("").empty());

    testing_support::temp_dir dir;
    const std::string path = dir.path + "/.cache";
    EXPECT_TRUE(read_cache_set(path).empty());
    ASSERT_TRUE(append_cache_keys(path, {"k1", "k2\r"}));
    // A second call must add after the first one's keys, not replace them.
    ASSERT_TRUE(append_cache_keys(path, {"k3"}));
    EXPECT_EQ(dir.read(".cache"), "k1\nk2\r\nk3\n");
    EXPECT_EQ(read_cache_set(path), (cache_keys{"k1", "k2\r", "k3"}));
    // The file is created when needed, its directory is not.
    EXPECT_FALSE(append_cache_keys(dir.path + "/missing/.cache", {"k"}));

    // A link at the cache's name is neither read nor appended to, and a
    // FIFO there holds nothing up.
    const std::string secret = dir.write("secret", "root only\n", 0600);
    ASSERT_EQ(::symlink(secret.c_str(), (dir.path + "/.linked").c_str()), 0);
    EXPECT_FALSE(append_cache_keys(dir.path + "/.linked", {"k"}));
    EXPECT_EQ(dir.read("secret"), "root only\n");
    // A plain open of a FIFO waits for a peer, and there is none here, so a blocking open would
    // hang the test.
    ASSERT_EQ(::mkfifo((dir.path + "/.fifo").c_str(), 0666), 0);
    EXPECT_TRUE(read_cache_set(dir.path + "/.fifo").empty());
    EXPECT_FALSE(append_cache_keys(dir.path + "/.fifo", {"k"}));
}

TEST(CleanupCacheFiles, RemovesEveryOtherCacheOfBothIntegrators) {
    testing_support::temp_dir dir;
    const std::string start = dir.mkdir("start");
    for (const char* name : {".tabelon_instant_sales_cache_2015130", ".tabelon_instant_sales_cache_2015131",
                             ".pennick_instant_sales_cache_20150131", "my_instant_sales_cache", "other.txt",
                             ".post_123.txt"})
        dir.write(std::string("start/") + name, "k\n");
    cleanup_cache_files(start, start + "/.tabelon_instant_sales_cache_2015131");
    EXPECT_EQ(names_in(start),
              (std::vector<std::string>{".post_123.txt", ".tabelon_instant_sales_cache_2015131", "other.txt"}));
    // The current path is compared as text.
    cleanup_cache_files(start, start + "//.tabelon_instant_sales_cache_2015131");
    // To the file system the doubled slash names the same file, but the text differs from start +
    // "/" + name, so even the current cache is deleted. Callers must build the path in exactly
    // that form.
    EXPECT_EQ(names_in(start), (std::vector<std::string>{".post_123.txt", "other.txt"}));

    // Caught by hand so that the message can be compared; ADD_FAILURE covers a return without a
    // throw.
    try {
        cleanup_cache_files(start + "/missing", "x");
        ADD_FAILURE() << "no error";
    } catch (const base::error& e) {
        EXPECT_STREQ(e.what(), ("can't opendir " + start + "/missing: No such file or directory").c_str());
    }
}

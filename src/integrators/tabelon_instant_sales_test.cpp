#include "integrators/tabelon_instant_sales.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/codec.h"
#include "base/error.h"
#include "integrators/instant_sales_post.h"
#include "integrators/readers.h"
#include "test_support/isales_fixture.h"

using namespace integrators;
using testing_support::simple_reply;

namespace {

const std::string headers_1 = "      101 H1\r\n      102 H2\r\n";
// Records of one document need not stand together: each keeps its file order.
const std::string details_1 = "      101 D1a\r\n      102 D2a\r\n      101 D1b\r\n101       other\r\n";
const std::string footers_1 = "      102 F2\r\n      101 F1\r\n";
const std::string key_101 = "      101 H1\r      101 F10afe1be2706f80f728d0c1692b3421c3";
const std::string key_102 = "      102 H2\r      102 F2acd9a90dff0f15dff8d03d09d6921fac";
const std::string cache_name = ".tabelon_instant_sales_cache_2015131";

class TabelonUpload : public testing_support::isales_fixture {
protected:
    std::string data = dir.path + "/pos/files/data";
    config::map options;

    void SetUp() override {
        isales_fixture::SetUp();
        dir.write("pos/files/data/tblndata.000", "1/31/2015 12:00\r\n");
    }

    void day(const std::string& headers, const std::string& details, const std::string& footers) {
        dir.write("pos/files/data/fdocheader.000", headers);
        dir.write("pos/files/data/fdocdetail.000", details);
        dir.write("pos/files/data/fdocfooter.000", footers);
    }

    // One upload; returns what it wrote to the agent log.
    std::string upload() {
        testing_support::stderr_capture log;
        tabelon_instant_sales(fake.host, address, fake.dirs.start, memory,
                              front_office("QV::Client::Tabelon", options));
        return log.text();
    }

    std::string cache() const { return dir.read("start/" + cache_name); }
};

}  // namespace

TEST_F(TabelonUpload, FirstCycleSendsEveryDocumentThenNothing) {
    day(headers_1, details_1, footers_1);
    EXPECT_EQ(upload(), "Processing INstant Sales\n");
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(sent(0),
              "HEADERS\n      101 H1\r\n      102 H2\r\n"
              "DETAILS\n      101 D1a\r\n      101 D1b\r\n      102 D2a\r\n"
              "FOOTERS\n      101 F1\r\n      102 F2\r\n");
    EXPECT_EQ(field(0, "fo_type"), "QV::Client::Tabelon");
    EXPECT_EQ(cache(), key_101 + "\n" + key_102 + "\n");

    EXPECT_EQ(upload(), "Processing INstant Sales\n");
    EXPECT_EQ(posts(), 1u) << "unchanged files make no request";
    EXPECT_EQ(cache(), key_101 + "\n" + key_102 + "\n");
}

TEST_F(TabelonUpload, ChangedDetailSendsThatDocumentAgainInFull) {
    day(headers_1, details_1, footers_1);
    upload();
    day(headers_1, "      101 D1a\r\n      102 D2a changed\r\n      101 D1b\r\n", footers_1);
    upload();
    ASSERT_EQ(posts(), 2u);
    EXPECT_EQ(sent(1), "HEADERS\n      102 H2\r\nDETAILS\n      102 D2a changed\r\nFOOTERS\n      102 F2\r\n");
    EXPECT_EQ(cache(), key_101 + "\n" + key_102 + "\n      102 H2\r      102 F234a4b03ce109b361d75a0862eaacbb3a\n");
}

// Cache lines lose their last byte, whatever it is: a last key without its
// line end no longer matches, and that document goes up again.
TEST_F(TabelonUpload, CacheLinesLoseTheirLastByte) {
    day(headers_1, details_1, footers_1);
    dir.write("start/" + cache_name, key_101 + "\n" + key_102);
    upload();
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(sent(0), "HEADERS\n      102 H2\r\nDETAILS\n      102 D2a\r\nFOOTERS\n      102 F2\r\n");
    EXPECT_EQ(cache(), key_101 + "\n" + key_102 + key_102 + "\n");
}

// Two header lines of one number: each goes up with all of that number's
// records, and each key is noted.
TEST_F(TabelonUpload, HeaderLinesOfOneNumberEachTakeItsRecords) {
    day("      101 H1\r\n      101 H1b\n", "      101 D\r\n", "      101 F\r\n");
    upload();
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(sent(0),
              "HEADERS\n      101 H1\r\n      101 H1b\nDETAILS\n      101 D\r\n      101 D\r\n"
              "FOOTERS\n      101 F\r\n      101 F\r\n");
    upload();
    EXPECT_EQ(posts(), 1u);
}

// Header lines and footers are read again from their files where keys are
// compared and documents go up: many documents, lines longer than what is
// read again at a time, short header lines whose keys begin with their
// footers, and footers that come back after others all go up as they
// stand, and are then found in the cache.
TEST_F(TabelonUpload, LongShortAndSpreadLinesReadAgain) {
    std::string headers, details, footers, sent_headers, sent_details, sent_footers, keys;
    // Records of a document begin with the same 9 bytes as its header line.
    auto document = [&](const std::string& header, const std::string& footer) {
        const std::string detail = header.substr(0, 9) + " D\r\n";
        headers += header;
        details += detail;
        footers += footer;
        sent_headers += header.substr(0, header.size() - 1) + "\n";
        sent_details += detail;
        sent_footers += footer;
        keys += document_key(header, footer, detail) + "\n";
    };
    document("      7 H\n", "      7 H F\r\n");
    document("      101 " + std::string(40000, 'h') + "\r\n", "      101 " + std::string(40000, 'f') + "\n");
    for (int n = 1000; n < 4000; ++n)
        document("     " + std::to_string(n) + " H\r\n", "     " + std::to_string(n) + " F\r\n");
    document("      8 H\r\n", "      8 H F\n");
    // The footers of 102 come back after others': they go up together.
    footers += "      102 F2\r\n      103 F3\r\n      102 F2b\r\n";
    headers += "      102 H\r\n      103 H\r\n";
    details += "      102 D\r\n      103 D\r\n";
    sent_headers += "      102 H\r\n      103 H\r\n";
    sent_details += "      102 D\r\n      103 D\r\n";
    sent_footers += "      102 F2\r\n      102 F2b\r\n      103 F3\r\n";
    keys += document_key("      102 H\r\n", "      102 F2\r\n      102 F2b\r\n", "      102 D\r\n") + "\n" +
            document_key("      103 H\r\n", "      103 F3\r\n", "      103 D\r\n") + "\n";
    day(headers, details, footers);
    upload();
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(sent(0), "HEADERS\n" + sent_headers + "DETAILS\n" + sent_details + "FOOTERS\n" + sent_footers);
    EXPECT_EQ(cache(), keys);
    upload();
    EXPECT_EQ(posts(), 1u) << "every document is found in the cache";
}

// A read error is not the end of a file: header lines cut short by one
// count as no headers file, footers or details as a change, and no
// document goes up. Reading /proc/self/mem at its start fails (nothing is
// mapped there): a regular file whose every read is an error.
TEST_F(TabelonUpload, ReadErrorsSendNoDocument) {
    day(headers_1, details_1, footers_1);
    const tabelon_files good = resolve_upload_files(data, "150131");
    const std::string failing = "/proc/self/mem";
    struct {
        const char* name;
        tabelon_files files;
        documents_read expected;
    } cases[] = {
        {"headers", {failing, good.details, good.footers, good.cashiers}, documents_read::no_headers},
        {"details", {good.headers, failing, good.footers, good.cashiers}, documents_read::changed},
        {"footers", {good.headers, good.details, failing, good.cashiers}, documents_read::changed},
    };
    for (const auto& c : cases) {
        tabelon_sections sections;
        EXPECT_EQ(collect_documents(c.files, dir.path + "/start/" + cache_name, sections), c.expected) << c.name;
        EXPECT_TRUE(sections.new_keys.empty()) << c.name;
    }
    tabelon_sections sections;
    ASSERT_EQ(collect_documents(good, dir.path + "/start/" + cache_name, sections), documents_read::ok);
    EXPECT_EQ(sections.new_keys.count, 2u);
}

// The cache is matched against the day's documents whatever the order of
// its keys and whatever stands between them; documents with one and the
// same key are all noted by it.
TEST_F(TabelonUpload, CacheKeysInAnyOrderNoteTheirDocuments) {
    const std::string headers = "      101 H1\r\n      102 H2\r\n      103 H3\r\n      103 H3\r\n      104 H4\r\n";
    day(headers, "      101 D\r\n      102 D\r\n      103 D\r\n      104 D\r\n",
        "      101 F\r\n      102 F\r\n      103 F\r\n      104 F\r\n");
    upload();
    ASSERT_EQ(posts(), 1u);
    const std::string noted = cache();
    std::vector<std::string> keys;
    for (std::string_view line : split_lines(noted)) keys.emplace_back(line);
    ASSERT_EQ(keys.size(), 5u);
    ASSERT_EQ(keys[2], keys[3]) << "the identical documents have one key, noted for each";
    keys.erase(keys.begin() + 3);
    const std::string stale = "      102 H2\r      102 F" + std::string(32, '0') + "\n";
    struct {
        const char* name;
        std::string cache;
        std::string sent;  // the headers that go up again
    } cases[] = {
        {"in order", keys[0] + keys[1] + keys[2] + keys[3], ""},
        {"reversed", keys[3] + keys[2] + keys[1] + keys[0], ""},
        {"shuffled, twice, with others between", keys[2] + stale + keys[0] + "\n" + keys[2] + keys[3] + keys[1] + stale, ""},
        {"the identical documents' key missing", keys[0] + keys[1] + keys[3], "      103 H3\r\n      103 H3\r\n"},
        {"the first and last missing", keys[1] + stale + keys[2], "      101 H1\r\n      104 H4\r\n"},
    };
    for (const auto& c : cases) {
        dir.write("start/" + cache_name, c.cache);
        const size_t before = posts();
        upload();
        if (c.sent.empty()) {
            EXPECT_EQ(posts(), before) << c.name;
        } else {
            ASSERT_EQ(posts(), before + 1) << c.name;
            EXPECT_EQ(sent(before).substr(0, sent(before).find("DETAILS")), "HEADERS\n" + c.sent) << c.name;
        }
    }
}

// The body reads the details again while it is sent: records that changed
// since their key was made are not sent under it. The request fails, so
// nothing is noted, and the next upload sends the document with its new
// records under its new key.
TEST_F(TabelonUpload, DetailsChangedBeforeTheSendNoteNothing) {
    day(headers_1, details_1, footers_1);
    const tabelon_files files = resolve_upload_files(data, "150131");
    tabelon_sections sections;
    ASSERT_EQ(collect_documents(files, dir.path + "/start/" + cache_name, sections), documents_read::ok);
    EXPECT_EQ(tabelon_body(sections, false, false),
              "HEADERS\n      101 H1\r\n      102 H2\r\nDETAILS\n      101 D1a\r\n      101 D1b\r\n      102 D2a\r\n"
              "FOOTERS\n      101 F1\r\n      102 F2\r\n");
    // The same size, one byte changed in place.
    int fd = ::open(files.details.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "X", 1, 10), 1);
    ::close(fd);
    EXPECT_EQ(tabelon_body(sections, false, false), "");
    upload_body body(sections.details_file.fd, sections.details_file.extents);
    tabelon_body(sections, false, false, body);
    EXPECT_FALSE(post_sales_instant_data(fake.host, address, front_office("QV::Client::Tabelon", options),
                                         "instant_sales", body.source));

    upload();
    const std::vector<std::string> requests = server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(sent(requests.size() - 1),
              "HEADERS\n      101 H1\r\n      102 H2\r\nDETAILS\n      101 X1a\r\n      101 D1b\r\n      102 D2a\r\n"
              "FOOTERS\n      101 F1\r\n      102 F2\r\n");
    EXPECT_EQ(cache(), "      101 H1\r      101 F1" + base::md5_hex("      101 X1a\r\n      101 D1b\r\n") + "\n" + key_102 +
                           "\n");
}

TEST_F(TabelonUpload, RefusedAnswersNoteNothing) {
    for (const char* status : {"200 Ok", "500 Internal Server Error", "200 OK "}) {
        serve({simple_reply(status, "")});
        day(headers_1, details_1, footers_1);
        upload();
        upload();
        EXPECT_EQ(posts(), 2u) << status << ": the same documents go up again";
        EXPECT_EQ(sent(1), sent(0)) << status;
        EXPECT_EQ(cache(), "<missing>") << status;
    }
    serve({simple_reply("200 OK", "")});
    upload();
    EXPECT_EQ(cache(), key_101 + "\n" + key_102 + "\n");
}

TEST_F(TabelonUpload, CashierRecordsFirstThenOnlyWhenTheSizeDiffers) {
    options["instant_sales_include_cashier"] = config::node("1");
    const std::string cashiers = "19;Anna\r\n195;not\r\n 19;not\r\n19 Bob\r\n7;not\r\n";
    dir.write("pos/files/data/cashier.000", cashiers);
    day("      101 H1\r\n", "", "");
    upload();
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(sent(0), "HEADERS\n      101 H1\r\nDETAILS\nFOOTERS\nCASHIERS\n19;Anna\r\n19 Bob\r\n");
    EXPECT_EQ(memory.first_cashier_size, cashiers.size());

    // Same size (even with other records): the heading only.
    dir.write("pos/files/data/cashier.000", "19;Cleo\r\n195;not\r\n 19;not\r\n19 Bob\r\n7;not\r\n");
    day("      102 H2\r\n", "", "");
    upload();
    ASSERT_EQ(posts(), 2u);
    EXPECT_EQ(sent(1), "HEADERS\n      102 H2\r\nDETAILS\nFOOTERS\nCASHIERS\n");

    // Another size: every record, and again in every upload while it differs.
    dir.write("pos/files/data/cashier.000", cashiers + "19;Dora\n");
    day("      103 H3\r\n", "", "");
    upload();
    EXPECT_EQ(sent(2), "HEADERS\n      103 H3\r\nDETAILS\nFOOTERS\nCASHIERS\n19;Anna\r\n19 Bob\r\n19;Dora\n");
    day("      104 H4\r\n", "", "");
    upload();
    EXPECT_EQ(sent(3), "HEADERS\n      104 H4\r\nDETAILS\nFOOTERS\nCASHIERS\n19;Anna\r\n19 Bob\r\n19;Dora\n");
    EXPECT_EQ(memory.first_cashier_size, cashiers.size()) << "the first size is never changed";

    // Nothing new: nothing is sent, cashier records or not.
    upload();
    EXPECT_EQ(posts(), 4u);
}

TEST_F(TabelonUpload, CashierRecordsAloneWhenTheHeadersAreMissing) {
    options["instant_sales_include_cashier"] = config::node("1");
    options["fb_d_narm_in_details"] = config::node("1");
    dir.write("pos/files/data/cashier.000", "19;Anna\r\n195;not\r\n");
    dir.write("pos/files/data/fdocdetail.000", "      101 D1a\r\n");
    upload();
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(sent(0), "fb_d_narm_in_details\nHEADERS\nDETAILS\nFOOTERS\nCASHIERS\n19;Anna\r\n");
    EXPECT_EQ(cache(), "<missing>");

    // Without cashier records there is nothing to send.
    integrators::controls fresh;
    memory = fresh;
    dir.write("pos/files/data/cashier.000", "195;not\r\n");
    upload();
    EXPECT_EQ(posts(), 1u);
}

TEST_F(TabelonUpload, FbDNarmLineComesFirstAndNoCashierSectionWithoutTheKey) {
    options["fb_d_narm_in_details"] = config::node("yes");
    options["instant_sales_include_cashier"] = config::node("0");
    dir.write("pos/files/data/cashier.000", "19;Anna\r\n");
    day("      101 H1\r\n", "", "");
    upload();
    EXPECT_EQ(sent(0), "fb_d_narm_in_details\nHEADERS\n      101 H1\r\nDETAILS\nFOOTERS\n");
    EXPECT_FALSE(memory.first_cashier_size.has_value());
}

TEST(TabelonUploadFiles, FixedDatedAndCFileNames) {
    testing_support::temp_dir dir;
    const std::string d = dir.mkdir("data");
    auto at = [&](const char* name) { return d + "/" + name; };

    // Nothing there: the dated names.
    tabelon_files f = resolve_upload_files(d, "150131");
    EXPECT_EQ(f.headers, at("c150131.000"));
    EXPECT_EQ(f.details, at("d150131.000"));
    EXPECT_EQ(f.footers, at("r150131.000"));
    EXPECT_EQ(f.cashiers, at("x150131.000"));

    // Each file on its own: fixed when it exists, else dated (another day's
    // file listed beside it changes nothing).
    dir.write("data/c150131.000", "");
    dir.write("data/fdocdetail.000", "");
    dir.write("data/cashier.000", "");
    dir.write("data/r150130.000", "");
    f = resolve_upload_files(d, "150131");
    EXPECT_EQ(f.headers, at("c150131.000"));
    EXPECT_EQ(f.details, at("fdocdetail.000"));
    EXPECT_EQ(f.footers, at("r150131.000"));
    EXPECT_EQ(f.cashiers, at("cashier.000"));
    dir.write("data/fdocheader.000", "");
    EXPECT_EQ(resolve_upload_files(d, "150131").headers, at("fdocheader.000"));

    // No headers for today: a listed c-file replaces all four, fixed ones included.
    f = resolve_upload_files(d, "150201");
    EXPECT_EQ(f.headers, at("fdocheader.000"));
    std::filesystem::remove(at("fdocheader.000"));
    std::filesystem::remove(at("c150131.000"));
    dir.write("data/c15013.000", "");
    dir.write("data/C150130.000", "");
    f = resolve_upload_files(d, "150131");
    EXPECT_EQ(f.headers, at("C150130.000"));
    EXPECT_EQ(f.details, at("d150130.000"));
    EXPECT_EQ(f.footers, at("r150130.000"));
    EXPECT_EQ(f.cashiers, at("x150130.000"));

    // A data directory that can't be listed leaves the dated names.
    EXPECT_EQ(resolve_upload_files(d + "/missing", "150131").headers, d + "/missing/c150131.000");
}

TEST_F(TabelonUpload, CFileFallbackReadsItsOwnDetailsFootersAndCashiers) {
    options["instant_sales_include_cashier"] = config::node("1");
    dir.write("pos/files/data/C150130.000", "      201 H\r\n");
    dir.write("pos/files/data/d150130.000", "      201 D\r\n");
    dir.write("pos/files/data/r150130.000", "      201 F\r\n");
    dir.write("pos/files/data/x150130.000", "19;Xena\r\n");
    dir.write("pos/files/data/fdocdetail.000", "      201 wrong\r\n");
    dir.write("pos/files/data/fdocfooter.000", "      201 wrong\r\n");
    dir.write("pos/files/data/cashier.000", "19;wrong\r\n");
    upload();
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(sent(0), "HEADERS\n      201 H\r\nDETAILS\n      201 D\r\nFOOTERS\n      201 F\r\nCASHIERS\n19;Xena\r\n");
}

TEST_F(TabelonUpload, DatedFilesOfToday) {
    const std::string date = today_date(fake.host);
    dir.write("pos/files/data/c" + date + ".000", "      301 H\r\n");
    dir.write("pos/files/data/d" + date + ".000", "      301 D\r\n");
    dir.write("pos/files/data/r" + date + ".000", "      301 F\r\n");
    upload();
    EXPECT_EQ(sent(0), "HEADERS\n      301 H\r\nDETAILS\n      301 D\r\nFOOTERS\n      301 F\r\n");
}

TEST_F(TabelonUpload, NoDateFileNoSnapshotNoLogNoRequest) {
    std::filesystem::remove(data + "/tblndata.000");
    day(headers_1, details_1, footers_1);
    dir.write("start/.tabelon_instant_sales_cache_old", "k\n");
    EXPECT_EQ(upload(), "");
    EXPECT_EQ(posts(), 0u);
    EXPECT_FALSE(std::filesystem::exists(fake.host.isales_dir));
    EXPECT_FALSE(memory.tabelon_cleanup_done);
    EXPECT_EQ(dir.read("start/.tabelon_instant_sales_cache_old"), "k\n");
}

TEST_F(TabelonUpload, FirstUploadRemovesOldCachesAndTakesTheSnapshot) {
    dir.write("start/.tabelon_instant_sales_cache_2015130", key_101 + "\n");
    dir.write("start/" + cache_name, key_101 + "\n");
    day(headers_1, details_1, footers_1);
    upload();
    EXPECT_TRUE(memory.tabelon_cleanup_done);
    EXPECT_EQ(dir.read("start/.tabelon_instant_sales_cache_2015130"), "<missing>");
    EXPECT_EQ(sent(0), "HEADERS\n      102 H2\r\nDETAILS\n      102 D2a\r\nFOOTERS\n      102 F2\r\n");
    EXPECT_EQ(dir.read("sys/tmp/isales/fdocheader.000"), headers_1);

    // Later uploads leave other caches alone.
    dir.write("start/.tabelon_instant_sales_cache_2015130", "k\n");
    upload();
    EXPECT_EQ(dir.read("start/.tabelon_instant_sales_cache_2015130"), "k\n");
}

TEST_F(TabelonUpload, FailedCleanupFailsOnceThenUploads) {
    day(headers_1, details_1, footers_1);
    const config::node fo = front_office("QV::Client::Tabelon");
    const std::string start = dir.path + "/no-start";
    try {
        tabelon_instant_sales(fake.host, address, start, memory, fo);
        ADD_FAILURE() << "no error";
    } catch (const base::error& e) {
        EXPECT_STREQ(e.what(), ("can't opendir " + start + ": No such file or directory").c_str());
    }
    EXPECT_EQ(posts(), 0u);
    dir.mkdir("no-start");
    tabelon_instant_sales(fake.host, address, start, memory, fo);
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(dir.read("no-start/" + cache_name), key_101 + "\n" + key_102 + "\n");
}

TEST_F(TabelonUpload, UnwritableCacheSendsTheSameDocumentsAgain) {
    day(headers_1, details_1, footers_1);
    dir.mkdir("start/" + cache_name);  // a directory can't be appended to
    upload();
    upload();
    ASSERT_EQ(posts(), 2u);
    EXPECT_EQ(sent(1), sent(0));
}

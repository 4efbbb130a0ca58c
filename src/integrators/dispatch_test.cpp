/*
 * Checks the path from a front office's type to its total, the error note that failures leave, and
 * the handlers that start a program. The fixture gives a test its own temporary directory, a host
 * and directories set up in it, and fresh controls memory; run sends a front office through
 * today_total, and note reads what that call left on disk. The upload test sets up its own capture
 * server instead, so that it can count the requests that arrive.
 */
#include "integrators/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <unistd.h>

#include "base/process.h"
#include "test_support/capture_server.h"
#include "test_support/test_host.h"
#include "test_support/total_print.h"

using config::map;
using config::node;
using integrators::total;

namespace {

node front_office(map entries) { return node(std::move(entries)); }

node typed(const char* type) { return front_office(map{{"type", node(type)}}); }

// dir has to stay the first member: fake is built from it, and members are constructed in the
// order of their declaration.
struct dispatch_fixture : ::testing::Test {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    integrators::controls memory;
    base::server_address address;

    // Reads as "<missing>" when no note was written, which is how the tests below check that a
    // handler did not fail.
    std::string note() { return dir.read("root/log_error.txt"); }
    total run(const node& fo) { return integrators::today_total({fake.host, fake.dirs, memory, address}, fo); }
    // Writes a shell script where the handler will look for its program. The path must lie under
    // dir, because the directory and its slash are cut off to get the relative name that write
    // takes; a mode without execute bits makes a program that can't be started.
    void program(const std::string& path, const std::string& script, int mode = 0755) {
        dir.write(path.substr(dir.path.size() + 1), "#!/bin/sh\n" + script + "\n", mode);
    }
};

}  // namespace

TEST(FoClass, ColonsBecomeUnderscoresLeftToRight) {
    // The odd inputs fix the exact rules: three colons leave one over, case and surrounding blanks
    // are kept, and a type that is a map, or a front office that is a bare text, gives the empty
    // class.
    struct {
        node fo;
        const char* expected;
    } cases[] = {
        {typed("QV::Client::Tabelon"), "QV__Client__Tabelon"},
        {typed("QV__Client__Tabelon"), "QV__Client__Tabelon"},
        {typed("a:::b"), "a__:b"},
        {typed("a::::b"), "a____b"},
        {typed(" qv::client::tabelon "), " qv__client__tabelon "},
        {typed(""), ""},
        {front_office(map{}), ""},
        {front_office(map{{"type", node(map{})}}), ""},
        {node("not a map"), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(integrators::fo_class(c.fo), c.expected) << config::describe(c.fo);
}

TEST(HandlerTable, FifteenDistinctExactKeys) {
    const auto& table = integrators::handler_table();
    // The set is what shows that the keys differ. Comparing handlers alone would miss a duplicate
    // key when both rows name the same handler.
    std::set<std::string_view> keys;
    for (const auto& e : table) {
        keys.insert(e.key);
        EXPECT_NE(e.run, nullptr) << e.key;
        EXPECT_EQ(integrators::find_handler(e.key), e.run) << e.key;
    }
    EXPECT_EQ(keys.size(), 15u);
    EXPECT_EQ(integrators::find_handler("QV__Client__Integrators__Ostrel__Mini"),
              integrators::find_handler("QV__Client__Integrators__Ostrel"));
    EXPECT_EQ(integrators::find_handler("QV__Client__Integrators__OnlineTabelon"),
              integrators::find_handler("QV__Client__Tabelon"));
    // Near misses in case, blanks and length show that the lookup neither folds, trims nor matches
    // a prefix.
    for (const char* miss : {"qv__client__tabelon", " QV__Client__Tabelon", "QV__Client__Tabelon ", "QV__Client",
                             "QV__Client__Integrators__Umbrix__Max", ""})
        EXPECT_EQ(integrators::find_handler(miss), nullptr) << miss;
}

TEST(ReportText, NoneIsZeroNumbersG15TextsUnchanged) {
    EXPECT_EQ(integrators::report_text(total::none()), "0");
    // The sum is 0.30000000000000004 as a double; fifteen significant digits round it to 0.3.
    EXPECT_EQ(integrators::report_text(total::number(0.1 + 0.2)), "0.3");
    EXPECT_EQ(integrators::report_text(total::number(17)), "17");
    EXPECT_EQ(integrators::report_text(total::text("1500.00\r\n")), "1500.00\r\n");
    EXPECT_EQ(integrators::report_text(total::text("")), "");
}

TEST_F(dispatch_fixture, UnknownTypesWriteTheExactNote) {
    struct {
        node fo;
        const char* note;
    } cases[] = {
        {typed("qv::client::tabelon"),
         "ERROR IN today_total - &QV::Client::TrayApp::qv__client__tabelon:\n"
         "Undefined subroutine &QV::Client::TrayApp::qv__client__tabelon__today_sells called\n\n"},
        {typed("QV::Client::Tabelon "),
         "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Tabelon :\n"
         "Undefined subroutine &QV::Client::TrayApp::QV__Client__Tabelon __today_sells called\n\n"},
        {front_office(map{{"active", node("1")}}),
         "ERROR IN today_total - &QV::Client::TrayApp:::\n"
         "Undefined subroutine &QV::Client::TrayApp::__today_sells called\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.fo), total::number(0)) << config::describe(c.fo);
        EXPECT_EQ(note(), c.note) << config::describe(c.fo);
    }
}

TEST_F(dispatch_fixture, NoteHoldsTheLastFailureOnly) {
    // The old content is far longer than the new note, so a write that did not cut the file would
    // leave some x behind.
    dir.write("root/log_error.txt", std::string(5000, 'x'));
    run(typed("Nope"));
    const std::string first = note();
    EXPECT_EQ(first.find('x'), std::string::npos);
    // A success leaves the note of the earlier failure alone.
    EXPECT_EQ(run(typed("QV::Client::Integrators::KvsTimings")), total::number(0));
    EXPECT_EQ(note(), first);
}

TEST_F(dispatch_fixture, NoteThatCannotBeWrittenIsIgnored) {
    base::dirs nowhere = fake.dirs;
    // The parent of this root does not exist, so the note has nowhere to go; the total must still
    // come back as 0, with no exception.
    nowhere.root = dir.path + "/missing/root";
    EXPECT_EQ(integrators::today_total({fake.host, nowhere, memory, address}, typed("Nope")), total::number(0));
}

TEST_F(dispatch_fixture, ZeroHandlersReadNothing) {
    for (const char* type : {"QV::Client::Integrators::Ostrel::XmlOnlineTransactions",
                             "QV::Client::Integrators::ExportAsCSV", "QV::Client::Integrators::KvsTimings"})
        EXPECT_EQ(run(typed(type)), total::number(0)) << type;
    EXPECT_EQ(note(), "<missing>");
}

TEST_F(dispatch_fixture, HandlerFailuresAreContained) {
    // The Tabelon upload fails when the start directory can't be listed.
    dir.write("pos/files/data/tblndata.000", "1/31/2015\n");
    // The data file and use_instant_sales take the handler as far as its cache cleanup, where
    // listing the start directory fails and the message of cleanup_cache_files ends up in the
    // note.
    node fo = front_office(
        map{{"type", node("QV::Client::Tabelon")}, {"dir", node(dir.path + "/pos")}, {"use_instant_sales", node("1")}});
    base::dirs no_start = fake.dirs;
    no_start.start = dir.path + "/x";
    EXPECT_EQ(integrators::today_total({fake.host, no_start, memory, address}, fo), total::number(0));
    EXPECT_EQ(note(), "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Tabelon:\n"
                      "can't opendir " + dir.path + "/x: No such file or directory\n\n");

    // A standard exception that the handlers' own code did not throw must be contained in the same
    // way, with its what() text as the message.
    auto other = []() -> total { throw std::runtime_error("other"); };
    EXPECT_EQ(integrators::contained_total(fake.dirs, "QV__Client__Tabelon", other), total::number(0));
    EXPECT_EQ(note(), "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Tabelon:\nother\n\n");
}

TEST(TodayTotal, MakesTheInstantSalesUploadsWithTheProcessMemory) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    // One reply is enough: the first front office sends one request, and the second fails before
    // it sends any.
    testing_support::capture_server server({testing_support::simple_reply("200 OK", "")});
    const base::server_address address{"127.0.0.1", std::to_string(server.port)};
    dir.write("tab/files/data/tblndata.000", "1/31/2015\n");
    dir.write("tab/files/data/fdocheader.000", "      101 H\r\n");
    // Seven digits are needed for a full ending: pennick_cache_ending drops the first and puts
    // "20" in front, so 2150131 becomes 20150131.
    dir.write("pen/dados/2150131.csv", "Z1,1\n");
    config::node tabelon(config::map{{"type", "QV::Client::Tabelon"}, {"dir", dir.path + "/tab"},
                                     {"use_instant_sales", "1"}});
    // A text where the handler expects a map makes it throw, which gives a failure that doesn't
    // depend on the server.
    config::node pennick(config::map{{"type", "QV::Client::Integrators::Pennick"}, {"dir", dir.path + "/pen"},
                                     {"use_instant_sales", "1"}, {"map_sale_locals", "not a map"}});

    // Both calls share this memory, and each handler sets its own cleanup flag in it.
    integrators::controls memory;
    integrators::today_total({fake.host, fake.dirs, memory, address}, tabelon);
    EXPECT_TRUE(memory.tabelon_cleanup_done);
    EXPECT_EQ(server.requests().size(), 1u);
    // The ending 2015131 is year, month and day of "1/31/2015" with no zeros added. The twelve
    // bytes are the header line up to and including its carriage return, since only the line feed
    // separates keys.
    EXPECT_EQ(dir.read("start/.tabelon_instant_sales_cache_2015131").substr(0, 12), "      101 H\r");

    // A failed upload fails the handler: the error note, and the total 0.
    integrators::total t = integrators::today_total({fake.host, fake.dirs, memory, address}, pennick);
    EXPECT_EQ(t, integrators::total::number(0));
    EXPECT_TRUE(memory.pennick_cleanup_done);
    EXPECT_EQ(dir.read("root/log_error.txt"),
              "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Integrators__Pennick:\n"
              "map_sale_locals is not a map\n\n");
    // Still the one request from the first front office.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The two programs: each type reaches its own program, the output loses its
// last byte whatever it is, and a program that cannot start gives no value.
TEST_F(dispatch_fixture, CommandHandlers) {
    const std::string pos = fake.host.pos_today_sales_program;
    const std::string umbrix = fake.host.umbrix_today_sales_program;
    struct {
        const char* script;
        total expected;
    } cases[] = {
        {"printf '42\\n17\\n'", total::text("42\n17")},
        {"printf '1234.56\\n'", total::text("1234.56")},
        {"printf '1234.56'", total::text("1234.5")},
        {"true", total::text("")},
        {"printf '5\\n'; exit 3", total::text("5")},
        {"printf 'x\\n' >&2; printf '\"7\"\\r\\n'", total::text("\"7\"\r")},
    };
    for (const auto& c : cases) {
        // Both types must read the same program, so one script serves the two checks.
        program(pos, c.script);
        EXPECT_EQ(run(typed("QV::Client::Integrators::Merrow")), c.expected) << c.script;
        EXPECT_EQ(run(typed("QV::Client::Integrators::OnlineMerrow")), c.expected) << c.script;
    }
    program(umbrix, "printf 'umbrix\\n'");
    for (const char* type : {"QV::Client::Integrators::Umbrix::Online", "QV::Client::Integrators::Umbrix::Mini",
                             "QV::Client::Integrators::UmbrixPg", "QV::Client::Integrators::Umbrix"})
        EXPECT_EQ(run(typed(type)), total::text("umbrix")) << type;
    EXPECT_EQ(note(), "<missing>");
}

TEST_F(dispatch_fixture, CommandThatCannotRun) {
    const std::string pos = fake.host.pos_today_sales_program;
    const node merrow = typed("QV::Client::Integrators::Merrow");
    EXPECT_EQ(run(merrow), total::number(0)) << "missing program";
    // The program's directory has to exist before a link can be made in it.
    dir.mkdir("sys/root/Quorvel/bin");

    // The link itself is there but its target is not, so path_exists says no and the result is the
    // number 0 rather than no value.
    ASSERT_EQ(::symlink((dir.path + "/nowhere").c_str(), pos.c_str()), 0) << "dangling link";
    EXPECT_EQ(run(merrow), total::number(0)) << "dangling link";
    ::unlink(pos.c_str());

    // From here on something does exist at the path, so the handler tries to start it; the failed
    // start gives no value instead of 0.
    program(pos, "printf '1\\n'", 0644);
    EXPECT_EQ(run(merrow), total::none()) << "not executable";
    ::unlink(pos.c_str());

    dir.mkdir(pos.substr(dir.path.size() + 1));
    EXPECT_EQ(run(merrow), total::none()) << "directory";
    // In the status report the two outcomes look alike, because no value is also sent as "0".
    EXPECT_EQ(integrators::report_text(run(merrow)), "0");
}

// The programs run under the sales-program limit: one that reaches it gives
// no value (reported as 0, no error note), and no more than base::max_capture
// bytes of output are kept.
TEST_F(dispatch_fixture, CommandHandlersUnderTheirLimit) {
    // One second, so that the scripts that never end by themselves are stopped soon.
    fake.host.sales_program_limit = 1;
    const std::string pos = fake.host.pos_today_sales_program;
    const node merrow = typed("QV::Client::Integrators::Merrow");
    struct {
        const char* script;
        total expected;
    } cases[] = {
        {"printf '12\\n'; exec sleep 30", total::none()},
        {"trap '' TERM; printf '12\\n'; while :; do sleep 1; done", total::none()},
        {"exec yes 1234567890", total::none()},
        {"head -c 3000000 /dev/zero | tr '\\0' 7", total::text(std::string(base::max_capture - 1, '7'))},
    };
    for (const auto& c : cases) {
        program(pos, c.script);
        // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both texts in full on
        // a mismatch, and the last one is very long.
        EXPECT_TRUE(run(merrow) == c.expected) << c.script;
    }
    EXPECT_EQ(note(), "<missing>");
}

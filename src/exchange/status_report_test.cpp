#include "exchange/status_report.h"

#include "base/error.h"
#include "base/files.h"
#include "exchange/spool.h"
#include "test_support/capture_server.h"
#include "test_support/test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using config::map;
using config::node;
using testing_support::capture_server;
using testing_support::simple_reply;

namespace {

node front_office(const std::string& company, const std::string& store, map extra = {}) {
    map fo = std::move(extra);
    fo["active"] = node("1");
    fo["quorvel"] = node(map{{"company", node(company)},
                             {"store", node(store)},
                             {"login", node("shoplogin")},
                             {"passwd", node("shoppw")},
                             {"host", node("shop.example.com")}});
    return node(fo);
}

// The multipart body our client writes for these fields (boundary xYzZY).
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--xYzZY\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return body + "--xYzZY--\r\n";
}

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// The value of one field in a captured request's body.
std::string field(const std::string& request, const std::string& name) {
    const std::string head = "name=\"" + name + "\"\r\n\r\n";
    size_t pos = request.find(head);
    if (pos == std::string::npos) return "<none>";
    pos += head.size();
    return request.substr(pos, request.find("\r\n--xYzZY", pos) - pos);
}

std::vector<std::string> spool_files(const std::string& bin) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(bin)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(".post_") || name.starts_with(".spool_")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

class Report : public ::testing::Test {
protected:
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    std::string bin = fake.dirs.root + "/bin";
    std::unique_ptr<testing_support::stderr_capture> log = std::make_unique<testing_support::stderr_capture>();
    exchange::http_client client = quick_client();
    std::set<std::string> done_run;
    std::vector<bool> runs;  // the manual flag of every client run asked for
    base::server_address address;

    static exchange::http_client quick_client() {
        exchange::http_client c = exchange::report_client("", "", "", "", 12);
        c.time_limit = 1;
        return c;
    }

    void point_at(int port) { address = {"127.0.0.1", std::to_string(port)}; }

    void exchange_for(const node& fo, const std::string& aux_str, std::optional<std::string> total = std::nullopt) {
        client.host_override = exchange::host_override_of(fo);
        exchange::status_report_exchange(client, fake.dirs, address, fo, config::identity_of(fo), total, aux_str,
                                         "00:11:22:33:44:55,66:77:88:99:AA:BB", done_run,
                                         [this](bool manual) { runs.push_back(manual); });
    }
};

}  // namespace

TEST_F(Report, FieldsInOrderAndRun) {
    dir.write("root/bin/.auth_ACME_12_3.key", "key-bytes\n");
    capture_server server({simple_reply("200 OK", "RUN")});
    point_at(server.port);
    exchange_for(front_office("ACME", "12:3"), "TEMP=3|21.5#VPN_IP=10.8.0.6", "123.45");

    ASSERT_EQ(server.requests().size(), 1u);
    const std::string req = server.requests()[0];
    const std::string body = form({{"company", "ACME"},
                                   {"store", "12:3"},
                                   {"login", "shoplogin"},
                                   {"passwd", "shoppw"},
                                   {"host", "shop.example.com"},
                                   {"version", "20"},
                                   {"arch", "linux"},
                                   {"today_total", "123.45"},
                                   {"aux_str", "TEMP=3|21.5#VPN_IP=10.8.0.6"},
                                   {"mac_addr", "00:11:22:33:44:55,66:77:88:99:AA:BB"},
                                   {"auth_key", "key-bytes\n"}});
    EXPECT_EQ(req, "POST /cgi-bin/control_executions.cgi HTTP/1.1\r\nHost: shop.example.com\r\nConnection: close\r\n"
                   "User-Agent: Quorvel-Agent/20\r\nContent-Length: " +
                       std::to_string(body.size()) +
                       "\r\nContent-Type: multipart/form-data; boundary=xYzZY\r\n\r\n" + body);
    EXPECT_EQ(runs, std::vector<bool>{false});
    EXPECT_EQ(log->text(), "Trayapp version: 20, Today total: 123.45 (127.0.0.1:" + std::to_string(server.port) +
                               ")\nWill execute client onDemand...\n");
    EXPECT_TRUE(spool_files(bin).empty());
}

TEST_F(Report, AnswersToTheReport) {
    struct {
        std::string status_line, body;
        bool store_done, manual;
        std::vector<bool> runs;
        std::string message;  // after the "Trayapp version" line
        bool spooled;
    } cases[] = {
        {"200 OK", "RUN", false, false, {false}, "Will execute client onDemand...\n", false},
        {"200 OK", "RUNNING", false, true, {true}, "Will execute client onDemand...\n", false},
        {"200 OK", " RUN", false, false, {},
         "Won't execute client on demand.\nServer returned: 200 - OK -  RUN\n", false},
        {"200 OK", "run", false, false, {}, "Won't execute client on demand.\nServer returned: 200 - OK - run\n",
         false},
        {"200 Ok", "RUN", false, false, {}, "Won't execute client on demand.\nServer returned: 200 - Ok - RUN\n",
         false},
        {"200 OK", "RUN now", true, false, {},
         "Won't execute client on demand.\nServer returned: 200 - OK - RUN now\n", false},
        {"200 OK", "", false, false, {}, "Won't execute client on demand.\nServer returned: 200 - OK - \n", false},
        {"500 Internal Server Error", "RUN", false, false, {}, "Post to server failed...\n", true},
        {"302 Found", "", false, false, {}, "Post to server failed...\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status_line + " / " + c.body);
        log = nullptr;
        log = std::make_unique<testing_support::stderr_capture>();
        runs.clear();
        done_run.clear();
        if (c.store_done) done_run.insert("7");
        for (const auto& name : spool_files(bin)) std::filesystem::remove(bin + "/" + name);
        // The repost of a new spool file meets the same answer and keeps it.
        capture_server server({simple_reply(c.status_line, c.body)});
        point_at(server.port);
        map extra;
        if (c.manual) extra["remote_exec_consider_manual"] = node("1");
        exchange_for(front_office("ACME", "7", extra), "TEMP=1|2");

        EXPECT_EQ(runs, c.runs);
        std::string expected = "Trayapp version: 20, Today total: 0 (127.0.0.1:" + std::to_string(server.port) +
                               ")\n" + c.message;
        auto files = spool_files(bin);
        if (c.spooled) {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(dir.read("root/bin/" + files[0]), "TEMP=1|2");
            expected += "Will repost file - " + files[0] + "\nRepost failed, will keep file...\n";
        } else {
            EXPECT_TRUE(files.empty());
        }
        EXPECT_EQ(log->text(), expected);
        EXPECT_EQ(field(server.requests()[0], "today_total"), "0");
    }
}

TEST_F(Report, ServerDownThreeCyclesThenOnePassDeliversAll) {
    testing_support::refusing_port down;
    point_at(down.port);
    const node fo1 = front_office("ACME", "1"), fo2 = front_office("ACME", "2");
    std::vector<std::string> sent;
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (const node* fo : {&fo1, &fo2}) {
            sent.push_back("cycle " + std::to_string(cycle) + " store " + config::identity_of(*fo).store.set_text());
            exchange_for(*fo, sent.back());
        }
    }
    const auto files = spool_files(bin);
    ASSERT_EQ(files.size(), 6u);
    const std::regex name(".post_" + std::to_string(::getpid()) + "[0-9]{1,5}\\.txt");
    std::vector<std::string> contents;
    for (const auto& f : files) {
        EXPECT_TRUE(std::regex_match(f, name)) << f;
        contents.push_back(dir.read("root/bin/" + f));
        struct stat st;
        ASSERT_EQ(::stat((bin + "/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
    }
    std::sort(contents.begin(), contents.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(contents, sent);
    // No server to answer: every pass stopped at its first repost and kept the rest.
    EXPECT_EQ(count(log->text(), "Repost failed, will keep file...\n"), 6u);
    for (int kept = 1; kept <= 6; ++kept)
        EXPECT_EQ(count(log->text(), "Repost failed, will keep file...\nServer unreachable, " + std::to_string(kept) +
                                         " spool files kept for the next pass...\n"),
                  1u)
            << kept;
    EXPECT_EQ(count(log->text(), "Post to server failed...\n"), 6u);

    log = nullptr;
    log = std::make_unique<testing_support::stderr_capture>();
    capture_server server({simple_reply("200 OK", "nothing to do")});
    point_at(server.port);
    exchange_for(fo2, "back again");
    EXPECT_TRUE(spool_files(bin).empty());
    EXPECT_EQ(count(log->text(), "Repost done, removing file...\n"), 6u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 7u);
    std::vector<std::string> reposted;
    for (size_t i = 1; i < requests.size(); ++i) {
        reposted.push_back(field(requests[i], "aux_str"));
        // Reposts carry the identity of the front office that delivers them.
        EXPECT_EQ(body_of(requests[i]), form({{"company", "ACME"},
                                              {"store", "2"},
                                              {"login", "shoplogin"},
                                              {"passwd", "shoppw"},
                                              {"host", "shop.example.com"},
                                              {"version", "20"},
                                              {"arch", "linux"},
                                              {"aux_str", reposted.back()},
                                              {"auth_key", ""}}));
    }
    std::sort(reposted.begin(), reposted.end());
    EXPECT_EQ(reposted, sent);
}

// A repost pass stops at the first repost that gets no answer of the
// server's (a made-up reply), keeping that file and those not tried; a real
// answer other than 200 goes on to the next file. Three spool files wait.
TEST_F(Report, RepostPassStopsWhenTheServerIsOutOfReach) {
    using testing_support::scripted_reply;
    using testing_support::whole;
    const scripted_reply ok = simple_reply("200 OK", "idle"), refused = simple_reply("500 Internal Server Error", "");
    const scripted_reply cut = whole("HTTP/1.1 200 OK\r\nContent-Le"), silent = {{""}, 3000};
    const scripted_reply no_status_line = whole("HTtP/\nHTTP/: 200 OK\n");
    const std::string tried = "Will repost file\nRepost failed, will keep file...\n";
    const std::string done = "Will repost file\nRepost done, removing file...\n";
    auto kept = [](int n) {
        return "Server unreachable, " + std::to_string(n) + " spool files kept for the next pass...\n";
    };
    struct {
        std::string what;
        std::vector<scripted_reply> replies;  // the report's, then one per repost
        std::string reposts;                  // the log after the report's lines, file names left out
        size_t left;                          // spool files left
    } cases[] = {
        {"cut header", {ok, cut}, tried + kept(3), 3},
        {"no status line", {ok, no_status_line}, tried + kept(3), 3},
        {"silent", {ok, silent}, tried + kept(3), 3},
        {"500, then delivered, then cut", {ok, refused, ok, cut}, tried + done + tried + kept(1), 2},
        {"all refused by a 500", {ok, refused}, tried + tried + tried, 3},
        // The report itself is cut: spooled, and the pass stops at once.
        {"report cut", {cut}, "Post to server failed...\n" + tried + kept(4), 4},
    };
    for (const auto& c : cases) {
        for (const auto& name : spool_files(bin)) std::filesystem::remove(bin + "/" + name);
        for (const std::string name : {".post_1.txt", ".post_2.txt", ".post_3.txt"}) dir.write("root/bin/" + name, name);
        log = nullptr;
        log = std::make_unique<testing_support::stderr_capture>();
        capture_server server(c.replies);
        point_at(server.port);
        exchange_for(front_office("ACME", "1"), "now");

        std::string text = log->text();
        text = text.substr(text.find(")\n") + 2);  // after the Trayapp line
        const std::string answer = "Won't execute client on demand.\nServer returned: 200 - OK - idle\n";
        if (text.starts_with(answer)) text.erase(0, answer.size());
        text = std::regex_replace(text, std::regex("Will repost file - [^\n]*\n"), "Will repost file\n");
        EXPECT_EQ(text, c.reposts) << c.what;
        EXPECT_EQ(spool_files(bin).size(), c.left) << c.what;
        EXPECT_EQ(server.requests().size(), c.reposts.empty() ? 1 : 1 + count(c.reposts, "Will repost file\n"))
            << c.what;
    }
}

TEST_F(Report, AnyPostEntryIsRepostedAndItsAnswerStartsNothing) {
    dir.write("root/bin/.post_old", "TEMP=9|9");
    dir.write("root/bin/post_other.txt", "not spooled");
    capture_server server({simple_reply("200 OK", "idle"), simple_reply("200 OK", "RUN")});
    point_at(server.port);
    exchange_for(front_office("ACME", "1"), "now");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(field(server.requests()[1], "aux_str"), "TEMP=9|9");
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(dir.read("root/bin/.post_old"), "<missing>");
    EXPECT_EQ(dir.read("root/bin/post_other.txt"), "not spooled");
    EXPECT_NE(log->text().find("Will repost file - .post_old\nRepost done, removing file...\n"), std::string::npos);
}

TEST_F(Report, SpoolNeverOverwritesAnOlderFile) {
    const std::string pid = std::to_string(::getpid());
    dir.write("root/bin/.post_" + pid + "5.txt", "older report");
    // A link at the temporary name older agents used is never written through.
    const std::string secret = dir.write("secret", "root only\n", 0600);
    const std::string planted = bin + "/.spool_" + pid + "42.tmp";
    ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
    std::vector<int> draws = {5, 5, 42};
    size_t next = 0;
    std::string path = exchange::spool_report(fake.dirs, "new report", [&] { return draws[next++]; });
    EXPECT_EQ(path, bin + "/.post_" + pid + "42.txt");
    EXPECT_EQ(dir.read("root/bin/.post_" + pid + "5.txt"), "older report");
    EXPECT_EQ(dir.read("root/bin/.post_" + pid + "42.txt"), "new report");
    EXPECT_EQ(dir.read("secret"), "root only\n");
    // No temporary file left; the planted link stays.
    EXPECT_EQ(spool_files(bin), (std::vector<std::string>{".post_" + pid + "42.txt", ".post_" + pid + "5.txt",
                                                          ".spool_" + pid + "42.tmp"}));
}

// Spool entries that are no reports of ours: a FIFO neither holds the pass
// (it is sent as empty text and removed once delivered, as any unreadable
// spool file), and one larger than the cap is neither read nor sent nor
// deleted.
TEST_F(Report, HostileSpoolEntries) {
    ASSERT_EQ(::mkfifo((bin + "/.post_fifo").c_str(), 0666), 0);
    const std::string big(base::whole_content_cap + 1, 'b');
    dir.write("root/bin/.post_big", big);
    capture_server server({simple_reply("200 OK", "idle")});
    point_at(server.port);
    exchange_for(front_office("ACME", "1"), "now");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);  // the report and the FIFO's repost
    EXPECT_EQ(field(requests[1], "aux_str"), "");
    EXPECT_EQ(spool_files(bin), std::vector<std::string>{".post_big"});
    EXPECT_EQ(dir.read("root/bin/.post_big"), big);
    EXPECT_NE(log->text().find("Will repost file - .post_big\n" + bin +
                               "/.post_big is larger than 1048576 bytes, not read...\n"),
              std::string::npos);
}

TEST_F(Report, AuthKeyFile) {
    dir.write("root/bin/.auth_ACME_12_3.key", "k1\n");
    dir.write("root/bin/.auth_ACME_12:3.key", "wrong");
    dir.write("root/bin/.auth_a_b.key", "");
    dir.write("root/.auth_x_y.key", "outside");
    ASSERT_EQ(::mkfifo((bin + "/.auth_f_1.key").c_str(), 0666), 0);
    dir.write("root/bin/.auth_big_1.key", std::string(base::whole_content_cap + 1, 'k'));
    dir.write("keys/shared.key", "shared\n");
    ASSERT_EQ(::symlink((dir.path + "/keys/shared.key").c_str(), (bin + "/.auth_l_1.key").c_str()), 0);
    struct {
        std::string company, store, key;
    } cases[] = {
        {"ACME", "12:3", "k1\n"},
        {"ACME", "4", ""},  // no file
        {"a", "b", ""},
        {"../bin/.auth_ACME", "12:3", ""},
        {"x", "y/../../.auth_x_y", ""},
        {"f", "1", ""},  // a FIFO: no wait for a writer
        {"big", "1", ""},
        {"l", "1", "shared\n"},  // a link is followed, as ever
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange::read_auth_key(fake.dirs, c.company, c.store), c.key) << c.company << " " << c.store;
}

TEST_F(Report, WhoReports) {
    auto tree = [](const char* flag) {
        map tray;
        if (flag) tray["dont_use_remote_executions"] = node(flag);
        return node(map{{"tray_application", node(tray)}});
    };
    const node full = front_office("ACME", "1");
    EXPECT_TRUE(exchange::should_report(tree(nullptr), config::identity_of(full)));
    EXPECT_TRUE(exchange::should_report(tree("0"), config::identity_of(full)));
    EXPECT_FALSE(exchange::should_report(tree("1"), config::identity_of(full)));
    EXPECT_TRUE(exchange::should_report(node(map{}), config::identity_of(full)));
    for (const char* key : {"company", "store", "login", "passwd", "host"}) {
        for (const char* value : {"", "0"}) {
            node fo = full;
            fo.as_map()["quorvel"].as_map()[key] = node(value);
            EXPECT_FALSE(exchange::should_report(tree(nullptr), config::identity_of(fo))) << key << "=" << value;
        }
        node fo = full;
        fo.as_map()["quorvel"].as_map().erase(key);
        EXPECT_FALSE(exchange::should_report(tree(nullptr), config::identity_of(fo))) << key << " absent";
    }
    EXPECT_EQ(exchange::host_override_of(full), "shop.example.com");
    node empty_host = full;
    empty_host.as_map()["quorvel"].as_map()["host"] = node("");
    EXPECT_EQ(exchange::host_override_of(empty_host), "");
    EXPECT_EQ(exchange::host_override_of(node(map{})), std::nullopt);
}

TEST_F(Report, ErrorsEndTheExchange) {
    dir.write("root/bin/.post_old", "kept");
    capture_server server({simple_reply("200 OK", "RUN")});
    point_at(server.port);
    // A request that can't be built: nothing sent, nothing spooled, no repost.
    EXPECT_THROW(exchange_for(front_office("ACM\xe2\x82\xac", "1"), "x"), base::error);
    EXPECT_TRUE(server.requests().empty());
    // A failing client run: the reposts of this pass are not attempted.
    auto failing = [](bool) { throw base::error("client run failed"); };
    const node acme = front_office("ACME", "1");
    EXPECT_THROW(exchange::status_report_exchange(client, fake.dirs, address, acme, config::identity_of(acme),
                                                  std::nullopt, "x", "", done_run, failing),
                 base::error);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(spool_files(bin), std::vector<std::string>{".post_old"});
    EXPECT_EQ(log->text().find("Will repost"), std::string::npos);
}

TEST_F(Report, SpoolDirectoryMissing) {
    std::filesystem::remove_all(bin);
    testing_support::refusing_port down;
    point_at(down.port);
    try {
        exchange_for(front_office("ACME", "1"), "lost");
        FAIL() << "no error";
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't list " + bin + ": No such file or directory");
    }
    EXPECT_NE(log->text().find("Post to server failed...\n"), std::string::npos);
}

TEST(ReportClient, WaitLimitAndDeadline) {
    struct {
        int factor, deadline;
    } cases[] = {{12, 120}, {2, 20}};
    for (const auto& c : cases) {
        const exchange::http_client client = exchange::report_client("", "", "", "", c.factor);
        EXPECT_EQ(client.time_limit, 10) << c.factor;
        EXPECT_EQ(client.deadline, c.deadline) << c.factor;
    }
}

TEST_F(Report, ClientThroughTheAgentsProxy) {
    capture_server proxy({simple_reply("200 OK", "idle")});
    client = exchange::report_client("127.0.0.1", std::to_string(proxy.port), "user", "", 12);
    client.time_limit = 1;
    address = {"127.0.0.2", "80"};
    exchange_for(front_office("ACME", "1"), "x");
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string req = proxy.requests()[0];
    EXPECT_EQ(req.substr(0, req.find("\r\nUser-Agent")),
              "POST http://127.0.0.2:80/cgi-bin/control_executions.cgi HTTP/1.1\r\nHost: shop.example.com\r\n"
              "Connection: close\r\nProxy-Authorization: Basic dXNlcjo=");
    EXPECT_THROW(exchange::report_client("-proxy", "", "", "", 12), base::error);
}

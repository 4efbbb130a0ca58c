#include "agent/cycle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support/capture_server.h"
#include "test_support/fd_redirect.h"
#include "test_support/test_host.h"

using config::list;
using config::map;
using config::node;

namespace {

using testing_support::local_time;

std::string ok(const std::string& command) { return "Will call " + command + "\nSuccessful (res: 0) (took 0 seconds)\n"; }

const std::string connected = "Good... we've an internet connection...\n";
const std::string no_watch = "Client not configured to use 'watch_files_in_directory'...\n";

// Builds the log text of a run list from its indexes joined by commas. For "1,2" the first turn
// finds the comma at 1, writes 1 and a comma on a line of its own and moves pos to 2; the second
// finds no comma, writes 2 and leaves the loop. An empty list has a one-line form and is handled
// first.
std::string dump(const std::string& indexes) {
    if (indexes.empty()) return "$VAR1 = [];\n";
    std::string out = "$VAR1 = [";
    size_t pos = 0;
    for (;;) {
        size_t comma = indexes.find(',', pos);
        out += "\n          " + indexes.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (comma == std::string::npos) break;
        out += ',';
        pos = comma + 1;
    }
    return out + "\n        ];\n";
}

// The members are built in this order and depend on it: the fake host needs the directory, and the
// redirection needs the host's log path. File descriptor 2 goes to the agent log while the fixture
// lives, so whatever the cycle prints there can be read back with new_log.
struct Cycle : ::testing::Test {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    testing_support::fd_redirect to_log{2, fake.dirs.agent_log()};
    agent::cycle_state state;
    std::string runs = dir.path + "/runs";
    std::string client = fake.dirs.bin("run_client.sh");
    size_t log_seen = 0;

    // -1 means no socket was opened, so TearDown has nothing to close when SetUp fails early.
    int probe_listener = -1;

    void SetUp() override {
        dir.write("root/bin/run_client.sh", "#!/bin/sh\necho \"$QUOR_PROCESS_LIST|$CLIENT_RUN_MANUAL\" >> " + runs + "\n",
                  0755);
        // The machine is on line: the connectivity probes find a listener on
        // loopback, and a client settings file is there to be read.
        probe_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one at bind. It can be read back only after
        // that, which is why getsockname comes last and overwrites addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(probe_listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(::listen(probe_listener, 16), 0);
        ASSERT_EQ(::getsockname(probe_listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        fake.host.probe_port = ntohs(addr.sin_port);
        dir.write("root/bin/client_config.sh", "# nothing resolved yet\n");
        // A disk tool is installed, so the status string fetches none.
        dir.write("sys/bin/hdparm", "#!/bin/sh\nexit 1\n", 0755);
        // Three in the afternoon is past the 06:00 and 07:30 used as sync times below, so those
        // are due from the start.
        fake.clock = local_time(2024, 3, 5, 15, 0, 0);
    }

    void TearDown() override {
        if (probe_listener >= 0) ::close(probe_listener);
    }

    // Starts from a tree in memory, so no config.xml is needed, and passes the fixture's state so
    // that one cycle sees what the one before it left.
    agent::cycle_end cycle(const node& tree) { return agent::run_loaded_cycle(fake.host, fake.dirs, state, tree); }

    // What the agent log gained since the last call.
    std::string new_log() {
        // Reads the whole log and returns the part beyond log_seen, then moves log_seen to the
        // end. Some tests call it without using the result, to drop text that is of no interest.
        std::string all = dir.read("root/log_tray.txt");
        std::string fresh = all.substr(log_seen);
        log_seen = all.size();
        return fresh;
    }

    // A command that appends word to the file "said".
    std::string say(const std::string& word) { return "echo " + word + " >> " + dir.path + "/said"; }
    std::string said() { return dir.read("said"); }

    // The log text of one client run, with the start and end marks around the command's own lines.
    std::string client_run(const std::string& seconds = "0") {
        return "### start execute_client()\nWill call " + client + "\nSuccessful (res: 0) (took " + seconds +
               " seconds)\n### end execute_client()\n";
    }
};

// Without a front office argument the frontoffices key is left out altogether, which is the case
// that ends a cycle early. A single map and a list of maps are both accepted as the argument.
node tree_of(map tray, std::optional<node> front_offices = std::nullopt) {
    map root{{"tray_application", node(std::move(tray))}};
    if (front_offices) root.emplace("frontoffices", node(map{{"frontoffice", *front_offices}}));
    return node(std::move(root));
}

}  // namespace

// Follows one office through the whole pass: begin command, run list, directory watch, end
// command. The office has index 0 and store S1, so the run map gets S1 with the single index 0.
TEST_F(Cycle, OneActiveFrontOfficeInOrder) {
    node fo(map{{"active", "1"},
                {"system_command_on_begin", node(say("begin"))},
                {"system_command_on_end", node(say("end"))},
                {"quorvel", node(map{{"store", "S1"}})}});
    EXPECT_EQ(cycle(tree_of({}, node(list{fo}))), agent::cycle_end::completed);
    EXPECT_EQ(new_log(), connected + ok(say("begin")) + dump("0") + no_watch + ok(say("end")));
    EXPECT_EQ(said(), "begin\nend\n");
    // No company: discovery resolves nothing and leaves the settings file alone.
    EXPECT_EQ(dir.read("root/log_network.txt"), "### START\n### BEFORE NET DETECTION\n### HAS NETWORK - 1\n"
                                                "### WILL TRY TO WRITE CONFIG FILE (" + dir.path +
                                                    "/root/bin/client_config.sh)\n"
                                                "### NOTHING RESOLVED, CHECK DNS!!... !!!!! ERROR !!!!!\n");
    // No interval is configured, so the default of 120 seconds is slept.
    EXPECT_EQ(fake.slept, 120u);
    EXPECT_EQ(state.run_map_idx, (std::map<std::string, std::vector<int>>{{"S1", {0}}}));
    EXPECT_FALSE(state.first_run);
}

TEST_F(Cycle, SyncTimes) {
    node tree = tree_of({{"sync_time", node(list{node("07:30"), node("7:30")})}});
    // First cycle only starts the record; then one run per cycle, 07:30 and
    // 7:30 being different entries; then none.
    const std::string no_fo = "You don't have any <frontoffice> defined...\n";
    EXPECT_EQ(cycle(tree), agent::cycle_end::ended_early);
    EXPECT_EQ(new_log(), connected + no_fo);
    // The second cycle finds 07:30 due and not recorded for the day, and runs the client, not as a
    // manual run.
    cycle(tree);
    EXPECT_EQ(new_log(), connected + client_run() + no_fo);
    EXPECT_EQ(dir.read("runs"), "|0\n");
    // The first of these two runs for 7:30; the second finds both entries recorded for the day and
    // runs nothing.
    cycle(tree);
    cycle(tree);
    EXPECT_EQ(dir.read("runs"), "|0\n|0\n");
    EXPECT_EQ(state.dates_control, (agent::sync_record{"20010710-12:00", "20240305-07:30", "20240305-7:30"}));
    // The next day, the first cycle after 07:30:00 runs again.
    fake.clock = local_time(2024, 3, 6, 7, 30, 0);
    cycle(tree);
    // At 07:30:00 exactly the entry is not due yet; one second later it is. That cycle runs once
    // although both spellings are due, so the file grows from two lines to three.
    EXPECT_EQ(dir.read("runs"), "|0\n|0\n");
    fake.clock = local_time(2024, 3, 6, 7, 30, 1);
    cycle(tree);
    EXPECT_EQ(dir.read("runs"), "|0\n|0\n|0\n");
}

// The first cycle starts the record and the second runs for 06:00, so the map in the third has to
// leave the count at one. The front office's begin command adds one line per cycle and shows that
// the pass took place each time.
TEST_F(Cycle, SyncTimeShapes) {
    node fo(map{{"system_command_on_begin", node(say("fo"))}});
    // A single text is a list of one.
    cycle(tree_of({{"sync_time", "06:00"}}, fo));
    cycle(tree_of({{"sync_time", "06:00"}}, fo));
    EXPECT_EQ(dir.read("runs"), "|0\n");
    // A map has no entries: no run, no error, the front offices still pass.
    EXPECT_EQ(cycle(tree_of({{"sync_time", node(map{{"at", "07:00"}})}}, fo)), agent::cycle_end::completed);
    EXPECT_EQ(dir.read("runs"), "|0\n");
    EXPECT_EQ(said(), "fo\nfo\nfo\n");
}

TEST_F(Cycle, OutOfRangeSyncTimeEndsTheGuardedSteps) {
    node fo(map{{"system_command_on_begin", node(say("fo"))}});
    // The order of the entries matters: 06:00 stands first, and the cycle that runs for it does
    // not get to 25:00.
    node tree = tree_of({{"sync_time", node(list{node("06:00"), node("25:00")})}, {"refresh_rate_new", "60"}}, fo);
    EXPECT_EQ(cycle(tree), agent::cycle_end::completed);  // the record starts
    EXPECT_EQ(cycle(tree), agent::cycle_end::completed);  // 06:00 runs
    EXPECT_EQ(dir.read("runs"), "|0\n");
    new_log();
    // From now on 25:00 is reached and raises: the front offices are passed
    // over, without a message, and the interval is still slept.
    unsigned slept = fake.slept;
    EXPECT_EQ(cycle(tree), agent::cycle_end::ended_early);
    EXPECT_EQ(new_log(), connected);
    // Still the two lines of the first two cycles: the error came before the pass over the front
    // offices.
    EXPECT_EQ(said(), "fo\nfo\n");
    EXPECT_EQ(fake.slept - slept, 60u);
}

// The record starts with the entry 20010710-12:00. On that very day the sync time 12:00 gives the
// same entry, so it counts as done and the client never runs, even at 13:00.
TEST_F(Cycle, StartMarkerDay) {
    fake.clock = local_time(2001, 7, 10, 13, 0, 0);
    node tree = tree_of({{"sync_time", "12:00"}});
    cycle(tree);
    cycle(tree);
    cycle(tree);
    EXPECT_EQ(dir.read("runs"), "<missing>");
}

// The texts "0" and "" count as not set, so the interval stays 120 without a message, while "00"
// and ":0" are set and give 0. One leading colon and one final line feed are dropped, so ":90" and
// "90\n" give 90. A second colon or line feed, a space, a lone colon or a map is refused with the
// message, and 120 stays.
TEST_F(Cycle, RefreshRate) {
    struct {
        node value;
        unsigned rate;
        bool message;
    } cases[] = {
        {node(":90"), 90, false}, {node("90s"), 120, true},  {node("0"), 120, false}, {node("00"), 0, false},
        {node(":0"), 0, false},   {node("90\n"), 90, false}, {node(""), 120, false},  {node("90\n\n"), 120, true},
        {node(":"), 120, true},   {node("::90"), 120, true}, {node(" 90"), 120, true}, {node(map{}), 120, true},
    };
    const std::string invalid = "Invalid refresh_rate used. It must have a number os secs (ex, 120 -> 120 in 120 secs)...\n";
    for (const auto& c : cases) {
        // A new state for each case starts again at 120, so an interval accepted earlier can't
        // pass for the result of a refused one.
        agent::cycle_state fresh;
        unsigned slept = fake.slept;
        // Drops the log of the case before, or its message would be found again here.
        new_log();
        agent::run_loaded_cycle(fake.host, fake.dirs, fresh, tree_of({{"refresh_rate_new", c.value}}));
        std::string label = config::describe(c.value);
        EXPECT_EQ(fresh.refresh_rate, c.rate) << label;
        EXPECT_EQ(fake.slept - slept, c.rate) << label;
        EXPECT_EQ(new_log().find(invalid) != std::string::npos, c.message) << label;
    }
    // An accepted value stays when the key goes away.
    state.refresh_rate = 90;
    cycle(tree_of({}));
    EXPECT_EQ(state.refresh_rate, 90u);
}

TEST_F(Cycle, RunNowFlagAndASharedRunList) {
    dir.write("root/bin/run_now.txt", "");
    auto fo = [&](const std::string& name, const std::string& active) {
        return node(map{{"active", node(active)},
                        {"system_command_on_begin", node(say(name + "-begin"))},
                        {"system_command_on_end", node(say(name + "-end"))},
                        {"quorvel", node(map{{"store", "S"}})}});
    };
    // The offices have the indexes 0, 1 and 2. The first is inactive and does not enter the run
    // map, which leaves 1,2 for store S.
    node tree = tree_of({}, node(list{fo("a", "0"), fo("b", "1"), fo("c", "1")}));
    cycle(tree);
    // Both active front offices of store S share the run list 1,2. The first
    // consumes the flag (a manual run) and its pass ends there; the second no
    // longer sees the flag.
    EXPECT_EQ(new_log(), connected + ok(say("a-begin")) + ok(say("b-begin")) + dump("1,2") + client_run() +
                             ok(say("c-begin")) + dump("1,2") + no_watch + ok(say("c-end")));
    EXPECT_EQ(dir.read("runs"), "1,2|1\n");
    EXPECT_EQ(said(), "a-begin\nb-begin\nc-begin\nc-end\n");
    // The flag file is gone after the run, so one flag gives one manual run.
    EXPECT_EQ(dir.read("root/bin/run_now.txt"), "<missing>");
}

// The begin command comes before the check of active, and the rest of the pass after it. The run
// map stays empty, the directory is not looked at, and the flag file is still there at the end: an
// empty text means it exists, where a file that is gone reads as <missing>.
TEST_F(Cycle, InactiveFrontOfficeRunsOnlyItsBeginCommand) {
    node fo(map{{"active", "0"},
                {"system_command_on_begin", node(say("begin"))},
                {"system_command_on_end", node(say("end"))},
                {"watch_files_in_directory", node(dir.path)},
                {"quorvel", node(map{{"store", "S"}})}});
    dir.write("root/bin/run_now.txt", "");
    cycle(tree_of({}, fo));
    EXPECT_EQ(new_log(), connected + ok(say("begin")));
    EXPECT_EQ(dir.read("runs"), "<missing>");
    EXPECT_TRUE(state.run_map_idx.empty());
    EXPECT_EQ(dir.read("root/bin/run_now.txt"), "");
}

// Both offices share store S, but only the second watches a directory. The first cycle records the
// digests of one file and runs nothing, since there is nothing to compare with. The new file then
// makes the digests differ, and the client runs once with the store's whole list 0,1.
TEST_F(Cycle, WatchedDirectory) {
    std::string watched = dir.mkdir("watched");
    dir.write("watched/a", "");
    node tree = tree_of({}, node(list{node(map{{"active", "1"}, {"quorvel", node(map{{"store", "S"}})}}),
                                      node(map{{"active", "1"},
                                               {"watch_files_in_directory", node(watched)},
                                               {"quorvel", node(map{{"store", "S"}})}})}));
    cycle(tree);  // first sight: the baseline
    EXPECT_EQ(new_log(), connected + dump("0,1") + no_watch + dump("0,1") + "md5_from_dir: 1 read...\n");
    dir.write("watched/b", "");
    cycle(tree);
    EXPECT_EQ(new_log(), connected + dump("0,1") + no_watch + dump("0,1") + "md5_from_dir: 2 read...\n" +
                             "Will execute client because 'watch_files_in_directory' validations...\n" + client_run());
    EXPECT_EQ(dir.read("runs"), "0,1|0\n");
    // The digests were brought up to date by the run before, so an unchanged directory causes no
    // further run.
    cycle(tree);
    EXPECT_EQ(dir.read("runs"), "0,1|0\n");
}

// The run map is built in the first cycle and not again. Store T is inactive then and gets no
// entry, so when its office becomes active it has an empty run list, while S keeps index 1. The
// pass still goes on to the end command of both.
TEST_F(Cycle, StoreMissingFromTheRunMapGetsAnEmptyRunList) {
    auto tree = [&](const char* first_active) {
        return tree_of({}, node(list{node(map{{"active", node(first_active)},
                                              {"system_command_on_end", node(say("end0"))},
                                              {"quorvel", node(map{{"store", "T"}})}}),
                                     node(map{{"active", "1"},
                                              {"system_command_on_end", node(say("end1"))},
                                              {"quorvel", node(map{{"store", "S"}})}})}));
    };
    cycle(tree("0"));  // the run map is built now, without store T
    new_log();
    EXPECT_EQ(cycle(tree("1")), agent::cycle_end::completed);
    EXPECT_EQ(new_log(), connected + dump("") + no_watch + ok(say("end0")) + dump("1") + no_watch + ok(say("end1")));
}

TEST_F(Cycle, GuardedStepsInOrder) {
    std::string stop = fake.host.internet_stop, mount = fake.host.mount_command, umount = fake.host.umount_command;
    // The log text of a command whose program doesn't exist. The program is the text up to the
    // first space, or the whole line when there is none, as find then gives npos. Such a command
    // is logged with result -1 and the cycle goes on.
    auto missing = [](const std::string& line) {
        std::string program = line.substr(0, line.find(' '));
        return "Will call " + line + "\nCan't exec \"" + program + "\": No such file or directory\n" +
               "Successful (res: -1) (took 0 seconds)\n";
    };
    // The log shows the order: init command, mount, front offices, disconnect, unmount. The mount
    // and disconnect programs don't exist here, so their failures mark their places.
    map tray{{"init_command", node(say("init"))}, {"mount_tabelon", "1"}, {"inet_disconnect_on_end", "1"}};
    node fo(map{{"system_command_on_begin", node(say("fo"))}});
    cycle(tree_of(tray, fo));
    EXPECT_EQ(new_log(), connected + "Will try to execute init_command: " + say("init") + "\n" + ok(say("init")) +
                             missing(mount) + ok(say("fo")) + missing(stop) + missing(umount));
    // Without front offices the end-of-cycle commands don't run.
    cycle(tree_of(tray));
    EXPECT_EQ(new_log(), connected + "Will try to execute init_command: " + say("init") + "\n" + ok(say("init")) +
                             missing(mount) + "You don't have any <frontoffice> defined...\n");
}

// A command key with a map or a list is reported and passed over, and the cycle carries on with
// the next step. The office names no store, so its run list is empty.
TEST_F(Cycle, CommandKeyHoldingAMap) {
    node fo(map{{"active", "1"},
                {"system_command_on_begin", node(map{{"id", "x"}})},
                {"system_command_on_end", node(list{node("a"), node("b")})}});
    cycle(tree_of({{"init_command", node(map{})}}, fo));
    EXPECT_EQ(new_log(), connected + "'tray_application/init_command' holds no command line, nothing run...\n" +
                             "'frontoffice/system_command_on_begin' holds no command line, nothing run...\n" + dump("") +
                             no_watch + "'frontoffice/system_command_on_end' holds no command line, nothing run...\n");
}

// Unset, empty and "0" all count as no port and are replaced by 80. "00" counts as set and is kept
// as it stands, like 8080.
TEST_F(Cycle, ServerPortDefaultsTo80) {
    struct {
        const char* before;
        const char* after;
    } cases[] = {{nullptr, "80"}, {"", "80"}, {"0", "80"}, {"8080", "8080"}, {"00", "00"}};
    for (const auto& c : cases) {
        if (c.before)
            ::setenv("QUORVEL_SERVER_PORT", c.before, 1);
        else
            ::unsetenv("QUORVEL_SERVER_PORT");
        cycle(tree_of({}));
        EXPECT_STREQ(std::getenv("QUORVEL_SERVER_PORT"), c.after) << (c.before ? c.before : "unset");
    }
}

TEST_F(Cycle, FatalStops) {
    // A shape fault met in the proxy keys stops the agent.
    node twice(map{{"tray_application", node(list{node(map{}), node(map{})})}});
    try {
        cycle(twice);
        ADD_FAILURE() << "no stop";
    } catch (const agent::agent_stop& s) {
        EXPECT_STREQ(s.what(),
                     "Not a map where 'proxy_host' is looked up in 'tray_application/proxy_host': "
                     "the configuration has another shape than expected\n");
    }
    // The stop leaves the cycle before the sleep at its end.
    EXPECT_EQ(fake.slept, 0u);
    // A configuration file that can't be read.
    try {
        // No config.xml was written to the directory, so the load itself fails. The expected text
        // ends in two line feeds, one from the load's error and one added by the stop.
        agent::run_cycle(fake.host, fake.dirs, state);
        ADD_FAILURE() << "no stop";
    } catch (const agent::agent_stop& s) {
        EXPECT_EQ(std::string(s.what()), "You've an error in the config.xml file: Can't open " + fake.dirs.config_file() +
                                             ": No such file or directory\n\n");
    }
}

// Each tree has its fault in another place read before the guarded steps: the proxy keys, the
// frontoffices entry, and the quorvel entry of the first office. The key reader and the cycle must
// report the same fault, the cycle with a line feed added, so a key added to one has to be added
// to the other.
TEST_F(Cycle, ShapeFaultsBeforeTheGuardedStepsStopTheAgentAsTheKeyListSays) {
    const node trees[] = {
        node(map{{"tray_application", node(list{node(map{}), node(map{})})}}),
        node(map{{"tray_application", node(map{})}, {"frontoffices", node("x")}}),
        node(map{{"tray_application", node(map{})},
                 {"frontoffices", node(map{{"frontoffice", node(map{{"quorvel", node("x")}})}})}}),
    };
    for (const node& tree : trees) {
        // If the key reader finds no fault this text stays, and the comparison below fails instead
        // of passing unnoticed.
        std::string listed = "<none>";
        try {
            agent::read_keys_before_guarded_steps(tree);
        } catch (const config::shape_fault& e) {
            listed = e.what();
        }
        try {
            cycle(tree);
            ADD_FAILURE() << "no stop: " << config::describe(tree);
        } catch (const agent::agent_stop& s) {
            EXPECT_EQ(std::string(s.what()), listed + "\n") << config::describe(tree);
        }
    }
    // Past the guarded steps' start, a fault ends the cycle only, and is not listed.
    node later(map{{"tray_application", node(map{})},
                   {"frontoffices",
                    node(map{{"frontoffice", node(list{node(map{}), node(map{{"quorvel", node("x")}})})}})}});
    EXPECT_NO_THROW(agent::read_keys_before_guarded_steps(later));
    EXPECT_EQ(cycle(later), agent::cycle_end::ended_early);
}

TEST_F(Cycle, RunAnswerRunsTheClientOncePerStoreAndFailedReportsAreSpooled) {
    // First cycle: the server asks both front offices of store S1 for a run.
    // Second cycle: it answers 500 to the first report, so that report is
    // spooled and (still 500) kept; the second report is accepted.
    testing_support::capture_server server({testing_support::simple_reply("200 OK", "RUN"),
                                            testing_support::simple_reply("200 OK", "RUN"),
                                            testing_support::simple_reply("500 Internal Server Error", ""),
                                            testing_support::simple_reply("500 Internal Server Error", ""),
                                            testing_support::simple_reply("200 OK", "OK"),
                                            testing_support::simple_reply("200 OK", "OK")});
    ::setenv("QUORVEL_SERVER", "127.0.0.1", 1);
    ::setenv("QUORVEL_SERVER_PORT", std::to_string(server.port).c_str(), 1);
    // Both offices belong to store S1 and differ only in login, so a run for one counts as done
    // for the other.
    auto office = [](const char* login) {
        return node(map{{"active", "1"},
                        {"quorvel", node(map{{"company", "acme"},
                                             {"store", "S1"},
                                             {"login", login},
                                             {"passwd", "pw"},
                                             {"host", "server.example"}})}});
    };
    node tree = tree_of({}, node(list{office("one"), office("two")}));

    EXPECT_EQ(cycle(tree), agent::cycle_end::completed);
    // Both answers asked for a run, but after the first the store is in the set of finished
    // stores, so there is one line for the two offices.
    EXPECT_EQ(dir.read("runs"), "0,1|0\n");
    // Has to be an ASSERT, since the next lines index into the requests.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[0].find("POST /cgi-bin/control_executions.cgi HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(server.requests()[0].find("Host: server.example\r\n"), std::string::npos);

    EXPECT_EQ(cycle(tree), agent::cycle_end::completed);
    EXPECT_EQ(dir.read("runs"), "0,1|0\n");
    // report one (500, spooled), its repost (500, kept), report two (OK), repost (OK, removed).
    EXPECT_EQ(server.requests().size(), 6u);
    int spooled = 0;
    // rfind with position 0 matches only at the start of the name, so this counts the files whose
    // names begin with .post_. None is left, because the pass over the spool after the second
    // report delivered the first one.
    for (const auto& e : std::filesystem::directory_iterator(fake.dirs.root + "/bin"))
        spooled += e.path().filename().string().rfind(".post_", 0) == 0;
    EXPECT_EQ(spooled, 0);
    ::unsetenv("QUORVEL_SERVER");
    ::unsetenv("QUORVEL_SERVER_PORT");
}

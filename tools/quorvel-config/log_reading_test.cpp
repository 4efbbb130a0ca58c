/*
 * Feeds made-up agent logs to read_log and compares what it returns. The first test is a table:
 * each case's log is read, flattened by summary into one line and matched against the expected
 * line, so a failure shows the whole reading at once. The second test checks what that line leaves
 * out: the total, server and answer of a pass, a cycle's last line, and which texts is_stop_line
 * accepts. The fragments below are joined in the order the agent would have written them, because
 * order is what the reader goes by.
 */
#include "log_reading.h"

#include <gtest/gtest.h>

using namespace config_tool;

namespace {

const std::string good = "Good... we've an internet connection...\n";
const std::string offline = "You don't have an active internet connection, will wait for one...\n";
// The dump spans several lines, in the layout of Perl's Data::Dumper, so the reader has to join
// them; the second test expects the two-element list back as "$VAR1 = [0, 2];".
const std::string run_list_0 = "$VAR1 = [\n          0\n        ];\n";
const std::string run_list_02 = "$VAR1 = [\n          0,\n          2\n        ];\n";
const std::string report = "Trayapp version: 20, Today total: 1234.5 (203.0.113.10:80)\n";
// Two lines make one answer: the pass counts as answered, and its answer text is what follows
// "Server returned: ".
const std::string answered = "Won't execute client on demand.\nServer returned: 200 - OK - OK\n";
// A whole run without the line that names its trigger. Each case puts such a line in front or
// leaves it out, which is how the same text is read as server, watched, run-now or sync.
const std::string client_ok = "### start execute_client()\nWill call /home/Quorvel/bin/run_client.sh\n"
                              "Successful (res: 0) (took 42 seconds)\n### end execute_client()\n";

// A compact account of what was read, one token per fact, so a table can say it in a line.
std::string summary(const log_facts& f) {
    // The four tables are indexed by the enums' numeric values, so their order must follow the
    // declarations in the header. A value inserted in the middle of an enum would shift the words,
    // and one added at the end would index past the array.
    static const char* const starts[] = {"empty", "start", "emptied", "rotated", "cut"};
    static const char* const kinds[] = {"fragment", "on", "off"};
    static const char* const outcomes[] = {"-", "run", "spooled", "answered"};
    static const char* const triggers[] = {"unknown", "server", "watched", "run-now", "sync"};
    std::string out = starts[static_cast<int>(f.start)];
    for (const cycle& c : f.cycles) {
        out += std::string(" | ") + kinds[static_cast<int>(c.kind)];
        if (c.no_front_office) out += " nofo";
        for (const pass& p : c.passes) {
            out += " [";
            for (size_t i = 0; i < p.run_list.size(); ++i) out += (i ? "," : "") + std::to_string(p.run_list[i]);
            out += "]";
            // An outcome is shown only after a report line, so "-" means a report still without an
            // answer, while a pass without a report shows just its run list.
            if (p.report_made) out += std::string(" ") + outcomes[static_cast<int>(p.outcome)];
            if (p.run_now) out += " run-now";
        }
        if (c.waiting) out += " waiting";
    }
    for (const client_run& r : f.runs) {
        // The cycle index counts from 0 and includes a leading fragment: in the case emptied at a
        // client run, run@0 belongs to the fragment, not to the connected cycle after it.
        out += " || run@" + std::to_string(r.cycle) + " " + triggers[static_cast<int>(r.trigger)];
        // An open run has no result or duration yet, so neither is printed. A hung one gives its
        // waiting seconds but no res, because no "Successful" line came.
        if (!r.ended) out += " open";
        else if (r.hung) out += " hung " + std::to_string(r.seconds);
        else out += " res " + std::to_string(r.result) + (r.cant_exec ? " cant-exec" : "") + " " + std::to_string(r.seconds);
    }
    if (f.stop_line) out += " || stop: " + *f.stop_line;
    if (f.refused_starts) out += " || refused " + std::to_string(f.refused_starts) + " pid " + f.refused_pid;
    return out;
}

}  // namespace

// To trace one case: in "a run the server asked for", the first report is followed by the onDemand
// line and a whole client run, giving "on [0] run" and "run@0 server res 0 42". The second cycle
// ends at its report line, so its outcome is "-" and the cycle is waiting.
TEST(LogReading, EveryStateTheAgentLeavesItsLogIn) {
    struct {
        const char* name;
        std::string log;
        // Passed on to read_log, which is told of the cut by its caller. The one case that sets it
        // expects the broken first line to leave no fragment behind.
        bool cut;
        // Cycles are set off by " | "; runs, the stop line and refused starts follow, each after "
        // || ".
        std::string expected;
    } cases[] = {
        {"nothing", "", false, "empty"},
        {"the usual cycles", good + run_list_0 + "Client not configured to use 'watch_files_in_directory'...\n" + report +
                                 answered + good + run_list_0 + report + answered,
         false, "start | on [0] answered | on [0] answered"},
        {"a run the server asked for, then a pass still waiting for its answer",
         good + run_list_0 + report + "Will execute client onDemand...\n" + client_ok + good + run_list_0 + report, false,
         "start | on [0] run | on [0] - waiting || run@0 server res 0 42"},
        {"spooled, reposts, an offline cycle",
         good + run_list_02 + report + "Post to server failed...\nWill repost file - .post_4821.txt\n"
                                       "Repost failed, will keep file...\n" + offline + offline,
         false, "start | on [0,2] spooled | off | off"},
        {"a sync-time run before the passes, the run-now flag in one, the watched directory in the next",
         good + client_ok + run_list_0 + client_ok + "$VAR1 = [];\n" +
             "Will execute client because 'watch_files_in_directory' validations...\n" + client_ok + report + answered,
         false, "start | on [0] run-now [] answered || run@0 sync res 0 42 || run@0 run-now res 0 42 || run@0 watched res 0 42"},
        {"a client run that hung, one that could not start, one under way",
         good + run_list_0 + report + "Will execute client onDemand...\n### start execute_client()\nWill call x\n"
                                      "The process hung... was killed... (1200 secs waiting)\n### end execute_client()\n" +
             good + run_list_0 + report + "Will execute client onDemand...\n### start execute_client()\nWill call x\n"
                                          "Can't exec \"x\": No such file or directory\nSuccessful (res: -1) (took 0 seconds)\n"
                                          "### end execute_client()\n" +
             good + run_list_0 + report + "Will execute client onDemand...\n### start execute_client()\nWill call x\n",
         false,
         "start | on [0] run | on [0] run | on [0] run waiting || run@0 server hung 1200 || run@1 server res -1 cant-exec 0 "
         "|| run@2 server open"},
        // The 50000-byte rule empties the log at a client run's start: its trigger is lost.
        {"emptied at a client run", "### start execute_client()\nWill call /home/Quorvel/bin/run_client.sh\n"
                                    "sync: 12 files\nSuccessful (res: 256) (took 3 seconds)\n### end execute_client()\n" +
                                        report + answered + good + run_list_0,
         false, "emptied | fragment [] answered | on [0] || run@0 unknown res 256 3"},
        {"rotated", std::string(rotation_line) + "\n" + good + run_list_0 + report + answered, false,
         "rotated | on [0] answered"},
        // Only the end of a larger log: its first line is a piece.
        {"cut", "l: 20, Today total: 3 (1.2.3.4:80)\n" + good + "You don't have any <frontoffice> defined...\n", true,
         "cut | on nofo"},
        {"the configuration broke", good + run_list_0 + report + answered +
                                        "You've an error in the config.xml file: Can't open /home/Quorvel/etc/config.xml: "
                                        "No such file or directory\n\n",
         false,
         "start | on [0] answered || stop: You've an error in the config.xml file: Can't open "
         "/home/Quorvel/etc/config.xml: No such file or directory"},
        {"stopped on a signal during a client run",
         good + run_list_0 + report + "Will execute client onDemand...\n### start execute_client()\nWill call x\n"
                                      "Stopping on signal SIGTERM...\n",
         false, "start | on [0] run || run@0 server open || stop: Stopping on signal SIGTERM..."},
        {"a fatal line that is not the last is no stop", "error - No space left on device\n" + good, false,
         "start | fragment | on"},
        {"starts refused while it ran, lines of other programs and a server's answer over lines",
         good + "Another agent is running (pid 812), exiting...\n" + run_list_0 +
             "/bin/sh: 1: frobnicate: not found\n" + report + "Won't execute client on demand.\n"
             "Server returned: 200 - OK - line one\nGood... we've an internet connection... (not at the start)\n" +
             "Another agent is running (pid unknown), exiting...\n",
         false, "start | on [0] answered || refused 2 pid unknown"},
        {"a report whose run list was lost stays a pass of its own", report + "Post to server failed...\n", false,
         "start | fragment [] spooled"},
    };
    // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(summary(read_log(c.log, c.cut)), c.expected) << c.name;
}

TEST(LogReading, ReportAndLastLineDetails) {
    const log_facts f = read_log(good + run_list_0 + report + answered + "md5_from_dir: 3 read...\n" +
                                 "some program's output\n");
    // ASSERT, because the next line indexes the first cycle and must not run on an empty list.
    ASSERT_EQ(f.cycles.size(), 1u);
    const pass& p = f.cycles[0].passes.at(0);
    EXPECT_EQ(p.total, "1234.5");
    EXPECT_EQ(p.server, "203.0.113.10:80");
    EXPECT_EQ(p.answer, "200 - OK - OK");
    EXPECT_EQ(f.cycles[0].last_line, "md5_from_dir: 3 read...") << "lines of other programs are not the agent's";
    // This line announces nothing still to come, unlike a log that ends with the report line,
    // which the table expects to be waiting.
    EXPECT_FALSE(f.cycles[0].waiting);

    EXPECT_EQ(read_log(good + run_list_02).cycles.at(0).last_line, "$VAR1 = [0, 2];") << "a dump is one line";

    EXPECT_TRUE(is_stop_line("Not a map where 'quorvel' is looked up in 'frontoffice': the configuration has another "
                             "shape than expected"));
    // The opening "Can't open" does not decide alone: with client_config.sh in the path it is a
    // stop, with the path below it is not.
    EXPECT_TRUE(is_stop_line("Can't open /opt/q/bin/../bin/client_config.sh: No such file or directory"));
    EXPECT_FALSE(is_stop_line("Can't open /srv/x: No such file or directory"));
    // Only the signal's name differs from the SIGTERM line that the table expects as a stop.
    EXPECT_FALSE(is_stop_line("Stopping on signal SIGINT..."));
}

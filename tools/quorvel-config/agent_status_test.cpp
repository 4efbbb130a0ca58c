/*
 * Runs the status command against small installations built on disk and compares what it prints,
 * character for character, with what a person or a fleet tool should read. The log constants are
 * fragments that are joined into agent logs of one or more cycles, and the installation fixture
 * writes them with chosen ages and fakes the /proc files that tell whether an agent holds the
 * lock. A test first lays out the files, then calls installation::status(), which passes on the
 * fixture's machine, clock and time format, and then compares the text and the exit status.
 * Expected texts are built from the same clock, so a file's age in the layout reappears as a time
 * or a duration in the output. The table test also compares directory listings from before and
 * after the text run and searches the output for passwords.
 */
#include "agent_status.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "config/cipher.h"
#include "log_reading.h"
#include "tool_fixture.h"

using namespace config_tool;

namespace {

// Two front offices of company acme, stores 1 and 2.
std::string config_xml(const std::string& second_identity =
                           "<company>acme</company><store>2</store><login>shop2</login><passwd>pw-two</passwd>"
                           "<host>shop.acme.example</host>",
                       const std::string& tray = "") {
    // The order of the frontoffice elements sets the index seen in the output: Tabelon is 0,
    // Pennick is 1. The third one has active 0, and no expected output has a report line for it.
    // The passwords pw-one, pw-two and rs-secret are distinctive so that the tests can search the
    // output for them.
    return "<config><tray_application><refresh_rate_new>:2</refresh_rate_new><rsync_passwd>rs-secret</rsync_passwd>" +
           tray +
           "</tray_application><frontoffices>"
           "<frontoffice><type>QV::Client::Tabelon</type><active>1</active><quorvel><company>acme</company>"
           "<store>1</store><login>shop1</login><passwd>pw-one</passwd><host>shop.acme.example</host></quorvel>"
           "</frontoffice>"
           "<frontoffice><type>QV::Client::Integrators::Pennick</type><active>1</active><quorvel>" +
           second_identity +
           "</quorvel></frontoffice>"
           "<frontoffice><type>QV::Client::Tabelon</type><active>0</active></frontoffice>"
           "</frontoffices></config>\n";
}

// Opens a connected cycle; each further occurrence in a log starts another one, which is how the
// expected "cycles earlier" figures come about.
const std::string good = "Good... we've an internet connection...\n";
// A whole cycle by itself: two of these in a row count as two cycles without a connection.
const std::string offline = "You don't have an active internet connection, will wait for one...\n";
const std::string not_watched = "Client not configured to use 'watch_files_in_directory'...\n";
// The number in the dump is the front office's index, so pass_1 belongs to store 1 (index 0) and
// pass_2 to store 2 (index 1). What follows in the log, up to the next pass or cycle, is the
// outcome of that front office.
const std::string pass_1 = "$VAR1 = [\n          0\n        ];\n" + not_watched;
const std::string pass_2 = "$VAR1 = [\n          1\n        ];\n" + not_watched;
// Precedes the outcome in a pass. A pass without it sent no report, which is normal for a front
// office with an incomplete identity and a cycle that ended early for a complete one.
const std::string report = "Trayapp version: 20, Today total: 32.9 (203.0.113.10:80)\n";
// An outcome that counts as delivered without a client run; the text after "Server returned: "
// becomes the report's detail.
const std::string answered = "Won't execute client on demand.\nServer returned: 200 - OK - OK\n";
// An outcome that counts as spooled: the post failed and the repost failed too, so the file stays
// in the spool.
const std::string spooled = "Post to server failed...\nWill repost file - .post_42181.txt\n"
                            "Repost failed, will keep file...\n";
const std::string cycle_ok = good + pass_1 + report + answered + pass_2 + report + answered;
// Takes the place of answered when the server asks for a client run. It has no "Server returned:"
// line, yet the report still counts as delivered, with the request itself as the detail.
const std::string run_ok = "Will execute client onDemand...\n### start execute_client()\n"
                           "Will call /home/Quorvel/bin/run_client.sh\nSuccessful (res: 0) (took 42 seconds)\n"
                           "### end execute_client()\n";
// A trace that got as far as resolving the server's name. It gives the network line both the name
// and the address; its file time gives the "began at about" time of the cycle.
const std::string trace_good = "### START\n### BEFORE NET DETECTION\n### HAS NETWORK - 1\n"
                               "### WILL TRY TO WRITE CONFIG FILE (/home/Quorvel/bin/client_config.sh)\n"
                               "### WILL TRY TO RESOLVE - acme.quorvel.net\n### GOT: 203.0.113.10\n";
// Holds the same rs-secret as the configuration, so status has to take the server's address from
// this file without letting the password through.
const std::string client_settings = "QUORVEL_SERVER=203.0.113.10\nQUORVEL_SERVER_PORT=80\nQUOR_RSYNC_SERVER=203.0.113.10\n"
                                    "QUOR_RSYNC_PORT=80\nRSYNC_PASSWORD=rs-secret\n";
// Ties the faked pieces together: the lock file's content, the entry in proc/locks and the
// directory below proc all carry this pid.
constexpr long agent_pid = 4242;

// Given to status as time_text and also used to build the expected texts, so both sides write a
// time alike whatever the time zone of the machine running the tests. The result has 19
// characters, which fits the buffer.
std::string utc(std::time_t t) {
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// An installation as the agent leaves it, with a clock, and when asked an
// agent holding the lock as the kernel's table of locks shows it (a /proc of
// the test's own: the locks, the boot time, the agent's stat and start
// directory).
struct installation : config_tool_test::fixture {
    std::string proc = dir.path + "/proc";

    // The one clock for the tests: file ages, the faked boot time, the expected texts and status
    // itself all count from it, which lets ages be compared to the second.
    std::time_t now() const { return fake.clock; }

    // Writes {root}/relative, last changed age seconds ago.
    void file(const std::string& relative, const std::string& content, long age = 0, int mode = 0644) const {
        // The age is set after the content is written, because writing would set the time of
        // change to the real present.
        const std::string path = dir.write("root/" + relative, content, mode);
        aged(path, age);
    }
    void aged(const std::string& path, long age) const {
        // Sets the access and the change time alike, with zero nanoseconds, so a difference from
        // now() is a whole number of seconds.
        struct timespec times[2] = {{now() - age, 0}, {now() - age, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    // The agent started started_ago seconds ago and holds the lock (running),
    // or only its lock file is left.
    void agent(bool running, long started_ago = 7200) {
        // Made first because the cwd link below can't be created in a directory that doesn't
        // exist. It is made for a stopped agent too, so a process directory with the right pid is
        // present in both states and only the lock table differs.
        dir.mkdir("proc/" + std::to_string(agent_pid));
        const std::string lock = dir.path + "/root/bin/quorvel-agent.lock";
        // The lock file has to exist before the stat below, since the lock table names a file by
        // device and inode. Its time of change is the agent's start, the same moment that the
        // start time in the faked stat line gives.
        file("bin/quorvel-agent.lock", std::to_string(agent_pid) + "\n", started_ago, 0600);
        struct stat st {};
        ::stat(lock.c_str(), &st);
        char entry[128];
        // Laid out as the kernel does it: type, mode, access, pid, then major and minor device in
        // hexadecimal and the inode in decimal. A file on device 8:1 with inode 77 gives
        // "08:01:77". The numbers come from the real lock file, so a reader that matches them
        // against its own stat finds this entry.
        std::snprintf(entry, sizeof entry, "1: FLOCK  ADVISORY  WRITE %ld %02x:%02x:%lu 0 EOF\n", agent_pid,
                      major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino));
        // An empty table means that nobody holds the lock; this is what makes agent(false) a
        // stopped agent although its lock file and process directory are there.
        dir.write("proc/locks", running ? entry : "");
        // Boot is set one day back. The start time below is counted from it, so started_ago has to
        // stay below 86400 or the tick count would turn negative.
        const long boot = now() - 86400;
        dir.write("proc/stat", "cpu  1 2 3\nbtime " + std::to_string(boot) + "\n");
        std::string stat_line = std::to_string(agent_pid) + " (quorvel-agent) S";
        // After pid, name and state (fields 1 to 3), 18 zeros fill fields 4 to 21, so that the
        // next value lands in field 22, the start time. One zero more or less would shift it and
        // give a wrong start.
        for (int i = 0; i < 18; ++i) stat_line += " 0";
        // Ticks since boot. With 7200 seconds and 100 ticks a second: 86400 - 7200 = 79200 seconds
        // after boot, written as 7920000. Adding the boot time and dividing back gives now() -
        // 7200.
        stat_line += " " + std::to_string((now() - started_ago - boot) * ::sysconf(_SC_CLK_TCK)) + " 0 0\n";
        dir.write("proc/" + std::to_string(agent_pid) + "/stat", stat_line);
        ::symlink(fake.dirs.start.c_str(), (proc + "/" + std::to_string(agent_pid) + "/cwd").c_str());
    }

    // The clock function keeps a pointer to this installation, so the sources must not outlive it.
    // config_file stays empty, which makes status take the path from the machine's directories.
    status_sources sources() const {
        status_sources s;
        s.proc = proc;
        s.now = [this] { return now(); };
        s.time_text = utc;
        return s;
    }

    struct result {
        int status;
        std::string out;
    };
    result status(bool json = false) const {
        std::ostringstream out;
        // The qualification is needed: inside this struct, plain status means the member function,
        // which hides the one under test.
        const int code = config_tool::status(m, json, out, sources());
        return {code, out.str()};
    }

    // Today's date as the cache names write it.
    std::string today() const {
        const std::time_t t = now();
        struct tm tm {};
        ::localtime_r(&t, &tm);
        // Far more than the eight digits of a date, as each %d could in principle take 11
        // characters: 33 and the closing null still fit.
        char buf[40];
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return buf;
    }
};

// Every entry below path with its size, time and mode, to see that nothing changed.
std::string listing(const std::string& path) {
    std::string out;
    // With the error code given, a directory that doesn't exist yields an empty listing instead of
    // an exception. If status created it, the later listing would no longer be empty as soon as it
    // held an entry.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec)) {
        // lstat describes a link itself, not its target. The change time goes in with its
        // nanoseconds, so a rewrite with the same content within the same second still shows.
        // Access times are left out, since merely reading a file may move them.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out += e.path().string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode) + "\n";
    }
    return out;
}

}  // namespace

// Each case is an installation as support would meet it, with the complete text expected for it.
// Comparing the whole text fixes the order of the lines and the wording, and also that no line
// appears that the case doesn't call for.
TEST(AgentStatus, InstallationsAndWhatSupportReads) {
    struct {
        const char* name;
        // Functions rather than plain strings, since the paths and times are known only once the
        // installation exists.
        std::function<void(installation&)> lay_out;
        std::function<std::string(const installation&)> expected;
        int status;
    } cases[] = {
        {"an agent that never ran",
         [](installation&) {},
         [](const installation& i) {
             // Without a lock file, a log or a configuration, each line says what is absent, and
             // the caches are looked for in the root's bin directory because no running agent
             // gives a start directory.
             const std::string root = i.fake.dirs.root;
             return "agent: not running; it has never started here (no " + root + "/bin/quorvel-agent.lock)\n"
                    "cycle: none in the agent log yet\n"
                    "network: no network trace yet\n"
                    "report: not known: the configuration can't be read: Can't open " + root +
                    "/etc/config.xml: No such file or directory\n"
                    "spool: none waiting\n"
                    "client run: none: no agent log\n"
                    "error note: none\n"
                    "instant sales: no cache in " + root + "/bin\n"
                    "health: not running: it has never started here\n";
         },
         status_not_running},
        {"healthy, the server's answer naming a password",
         [](installation& i) {
             i.config(config_xml());
             i.agent(true);
             // Two connected cycles. The client run lies in the first, hence "1 cycle earlier".
             // The last answer holds pw-one although it came in store 2's pass, so the hiding has
             // to cover the secrets of the whole configuration, not just those of the front office
             // reporting. Each one found becomes "(hidden)".
             i.file("log_tray.txt", good + pass_1 + report + run_ok + pass_2 + report + answered + good + pass_1 +
                                        report + answered + pass_2 + report +
                                        "Won't execute client on demand.\nServer returned: 200 - OK - OK pw-one rs-secret\n",
                    10);
             i.file("log_network.txt", trace_good, 20);
             i.file("bin/client_config.sh", client_settings, 20, 0600);
             // Three hours old, so the note is printed but the health stays healthy; the notes of
             // 20 and 45 seconds in later cases do degrade it.
             i.file("log_error.txt", "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Tabelon:\n"
                                     "can't open Tabelon temp dir: /srv/t/temp: No such file or directory\n\n",
                    3 * 3600);
             // Three lines but two documents, as 101 occurs twice: "2 documents (3 uploads: ...)".
             // Pennick lines are simply counted as rows.
             i.dir.write("start/.tabelon_instant_sales_cache_" + i.today(),
                         "  101 H;1\n  102 H;1\n  101 H;1 changed\n");
             i.dir.write("start/.pennick_instant_sales_cache_" + i.today(), "Z0001\nZ0002\n");
             // An old cache is still listed, marked as not today's. The expected lines come in the
             // order of the file names, which puts 2020 before the current date and both before
             // the Tabelon cache.
             i.dir.write("start/.pennick_instant_sales_cache_20200101", "Z0001\n");
         },
         [](const installation& i) {
             return "agent: running, pid 4242, since " + utc(i.now() - 7200) + " (2 h 00 min)\n"
                    "cycle: the last began at about " + utc(i.now() - 20) + " and completed\n"
                    "network: on line; acme.quorvel.net is 203.0.113.10; reports go to 203.0.113.10 "
                    "(bin/client_config.sh of " + utc(i.now() - 20) + ")\n"
                    "report: store 1 (front office 0, QV::Client::Tabelon): delivered in the last cycle: answered "
                    "200 - OK - OK\n"
                    "report: store 2 (front office 1, QV::Client::Integrators::Pennick): delivered in the last cycle: "
                    "answered 200 - OK - OK (hidden) (hidden)\n"
                    "spool: none waiting\n"
                    "client run: 1 cycle earlier, asked by the server: successful (res: 0), took 42 seconds\n"
                    "error note: " + utc(i.now() - 3 * 3600) + " (3 h 00 min ago): QV__Client__Tabelon: can't open "
                    "Tabelon temp dir: /srv/t/temp: No such file or directory\n"
                    "instant sales: .pennick_instant_sales_cache_20200101: 1 row (not today's)\n"
                    "instant sales: .pennick_instant_sales_cache_" + i.today() + ": 2 rows (today's)\n"
                    "instant sales: .tabelon_instant_sales_cache_" + i.today() +
                    ": 2 documents (3 uploads: changed documents went up again) (today's)\n"
                    "health: healthy\n";
         },
         status_healthy},
        {"the server went down: spooled reports wait; a protected configuration",
         [](installation& i) {
             // Enciphered with a key made from the fixture's machine address. The store names can
             // appear in the report lines only if status derives the same key from the machine it
             // is given.
             i.config(config::elijah_encipher(config_xml(), config::elijah_init(config_tool_test::machine_mac)));
             i.agent(true, 600);
             // The first cycle delivered and the last spooled, so the report lines must show the
             // newest outcome and not the best one.
             i.file("log_tray.txt", cycle_ok + good + pass_1 + report + spooled + pass_2 + report + spooled, 10);
             i.file("log_network.txt", trace_good, 30);
             i.file("bin/client_config.sh", client_settings, 30, 0600);
             // The higher number in the name belongs to the older file: 125 seconds against 12.
             // The expected oldest is this one, "2 min 05 s ago", so age goes by the file's time
             // and not by its name.
             i.file("bin/.post_42181.txt", "VPN_IP=10.8.0.6\n", 125);
             i.file("bin/.post_42177.txt", "VPN_IP=10.8.0.6\n", 12);
         },
         [](const installation& i) {
             return "agent: running, pid 4242, since " + utc(i.now() - 600) + " (10 min 00 s)\n"
                    "cycle: the last began at about " + utc(i.now() - 30) + " and completed\n"
                    "network: on line; acme.quorvel.net is 203.0.113.10; reports go to 203.0.113.10 "
                    "(bin/client_config.sh of " + utc(i.now() - 30) + ")\n"
                    "report: store 1 (front office 0, QV::Client::Tabelon): spooled in the last cycle: the server "
                    "did not take it (Post to server failed)\n"
                    "report: store 2 (front office 1, QV::Client::Integrators::Pennick): spooled in the last cycle: "
                    "the server did not take it (Post to server failed)\n"
                    "spool: 2 files, the oldest of " + utc(i.now() - 125) + " (2 min 05 s ago)\n"
                    "client run: none since the agent started\n"
                    "error note: none\n"
                    "instant sales: no cache in " + i.fake.dirs.start + "\n"
                    "health: degraded: the last report of store 1 was spooled; the last report of store 2 was "
                    "spooled; 2 spool files wait to be sent\n";
         },
         status_degraded},
        {"an incomplete identity; no connection in the last cycle; the error note of the last connected one",
         [](installation& i) {
             i.config(config_xml("<company>acme</company><store>2</store><login>shop2</login>"));
             i.agent(true);
             // Three cycles: one connected and two offline. Counted back from the last, they are
             // 0, 1 and 2, so store 1 was delivered "2 cycles earlier". pass_2 is followed by no
             // report, which fits store 2's incomplete identity and isn't taken for a cycle that
             // ended early.
             i.file("log_tray.txt", good + pass_1 + report + answered + pass_2 + offline + offline, 3);
             i.file("log_network.txt", "### START\n### BEFORE NET DETECTION\n### HAS NETWORK - 0\n", 3);
             i.file("log_error.txt", "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Tabelon:\nx\n\n", 20);
         },
         [](const installation& i) {
             return "agent: running, pid 4242, since " + utc(i.now() - 7200) + " (2 h 00 min)\n"
                    "cycle: the last began at about " + utc(i.now() - 3) + " and had no Internet connection\n"
                    "network: no connection: none of the three probe servers answered on TCP port 80; no client "
                    "settings file yet\n"
                    "report: store 1 (front office 0, QV::Client::Tabelon): delivered 2 cycles earlier: answered "
                    "200 - OK - OK\n"
                    "report: store 2 (front office 1, QV::Client::Integrators::Pennick): not sent: incomplete "
                    "identity, no passwd, host\n"
                    "spool: none waiting\n"
                    "client run: none since the agent started\n"
                    "error note: " + utc(i.now() - 20) + " (20 s ago): QV__Client__Tabelon: x\n"
                    "instant sales: no cache in " + i.fake.dirs.start + "\n"
                    "health: degraded: no Internet connection in the last cycle; store 2 sends no report: "
                    "incomplete identity; a recent integrator error (error note)\n";
         },
         status_degraded},
        {"a cycle that ended early, with an error note, and the next one began",
         [](installation& i) {
             i.config(config_xml());
             i.agent(true);
             // The last cycle in the log stops after pass_2 although store 2's identity is
             // complete, so it ended early. Store 2's newest outcome is then that of cycle_ok, "1
             // cycle earlier"; the cycle known only from the trace doesn't enter the count.
             i.file("log_tray.txt", cycle_ok + good + pass_1 + report + answered + pass_2, 40);
             // The next cycle has begun: its trace is newer than the log's last line.
             i.file("log_network.txt", "### START\n### BEFORE NET DETECTION\n", 2);
             // Its class is shown without the leading "&QV::Client::TrayApp::", and at 45 seconds
             // it is recent enough to be listed as a problem.
             i.file("log_error.txt", "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Tabelon:\nx\n\n", 45);
         },
         [](const installation& i) {
             return "agent: running, pid 4242, since " + utc(i.now() - 7200) + " (2 h 00 min)\n"
                    "cycle: the last ended early without a message after: Client not configured to use "
                    "'watch_files_in_directory'...; the next began at about " + utc(i.now() - 2) +
                    " and is checking the connection\n"
                    "network: checking the connection now\n"
                    "report: store 1 (front office 0, QV::Client::Tabelon): delivered in the last cycle: answered "
                    "200 - OK - OK\n"
                    "report: store 2 (front office 1, QV::Client::Integrators::Pennick): delivered 1 cycle earlier: "
                    "answered 200 - OK - OK\n"
                    "spool: none waiting\n"
                    "client run: none since the agent started\n"
                    "error note: " + utc(i.now() - 45) + " (45 s ago): QV__Client__Tabelon: x\n"
                    "instant sales: no cache in " + i.fake.dirs.start + "\n"
                    "health: degraded: the last cycle ended early without a message; a recent integrator error "
                    "(error note)\n";
         },
         status_degraded},
        {"a log emptied by the 50000-byte rule, the client job running",
         [](installation& i) {
             i.config(config_xml());
             i.agent(true);
             // The log begins inside a client run, with no cycle opening and no pass before it.
             // The run has no end line and the agent is alive, so the cycle is under way. "rsync:
             // 3 files" comes from the client job, which is why the agent's own line before it is
             // quoted as the last. Reports that are "none yet" don't degrade the health.
             i.file("log_tray.txt", "### start execute_client()\nWill call /home/Quorvel/bin/run_client.sh\n"
                                    "rsync: 3 files\n", 5);
             i.file("log_network.txt", trace_good, 50);
         },
         [](const installation& i) {
             return "agent: running, pid 4242, since " + utc(i.now() - 7200) + " (2 h 00 min)\n"
                    "cycle: the current one began at about " + utc(i.now() - 50) + " and is under way (its last "
                    "line: Will call /home/Quorvel/bin/run_client.sh)\n"
                    "network: on line; acme.quorvel.net is 203.0.113.10; no client settings file yet\n"
                    "report: store 1 (front office 0, QV::Client::Tabelon): none yet: no pass of this front office "
                    "in the agent log yet\n"
                    "report: store 2 (front office 1, QV::Client::Integrators::Pennick): none yet: no pass of this "
                    "front office in the agent log yet\n"
                    "spool: none waiting\n"
                    "client run: in the current cycle, started before the log's first line: running now\n"
                    "error note: none\n"
                    "instant sales: no cache in " + i.fake.dirs.start + "\n"
                    "health: healthy\n";
         },
         status_healthy},
        {"a rotated log: the last client run is in the older file, and failed",
         [](installation& i) {
             i.config(config_xml());
             i.agent(true);
             // The failed run must be found in the older file and counted across the rotation:
             // cycle_ok in the new file is 0, so this cycle is 1 earlier. The log says
             // "Successful" even here, so the verdict has to come from res. It is a wait status:
             // 256 / 256 = exit status 1.
             i.file("log_tray.txt.1", cycle_ok + good + pass_1 + report +
                                          "Will execute client onDemand...\n### start execute_client()\n"
                                          "Will call /home/Quorvel/bin/run_client.sh\n"
                                          "Successful (res: 256) (took 3 seconds)\n### end execute_client()\n" +
                                          pass_2 + report + answered, 100);
             i.file("log_tray.txt", std::string(rotation_line) + "\n" + cycle_ok, 10);
             i.file("log_network.txt", trace_good, 20);
         },
         [](const installation& i) {
             return "agent: running, pid 4242, since " + utc(i.now() - 7200) + " (2 h 00 min)\n"
                    "cycle: the last began at about " + utc(i.now() - 20) + " and completed\n"
                    "network: on line; acme.quorvel.net is 203.0.113.10; no client settings file yet\n"
                    "report: store 1 (front office 0, QV::Client::Tabelon): delivered in the last cycle: answered "
                    "200 - OK - OK\n"
                    "report: store 2 (front office 1, QV::Client::Integrators::Pennick): delivered in the last cycle: "
                    "answered 200 - OK - OK\n"
                    "spool: none waiting\n"
                    "client run: 1 cycle earlier, asked by the server: failed with exit status 1 (res: 256), took 3 "
                    "seconds\n"
                    "error note: none\n"
                    "instant sales: no cache in " + i.fake.dirs.start + "\n"
                    "health: degraded: the last client run failed: failed with exit status 1 (res: 256), took 3 "
                    "seconds\n";
         },
         status_degraded},
        {"texts from files are shown safe for a terminal",
         [](installation& i) {
             // The store's name holds a line feed and, through the character reference, a tab.
             // Printed raw they would break the report line in two; they are expected as \x0a and
             // \x09, in the health line as well.
             i.config(config_xml("<company>acme</company><store>2\n&#x9;x</store><login>l</login>"));
             i.agent(true);
             // The escape character would start a terminal command (clear the screen); it is
             // expected as the four visible characters \x1b.
             i.file("log_tray.txt", good + pass_1 + report + "Won't execute client on demand.\nServer returned: "
                                    "200 - OK - \x1b[2Jgone\n" + pass_2, 4);
             // The literal is split after \x07 because a hexadecimal escape takes in every hex
             // digit that follows: unsplit, \x07b would be the single character 0x7b. The
             // unresolved name degrades the health even though store 1's report was delivered.
             i.file("log_network.txt", "### START\n### BEFORE NET DETECTION\n### HAS NETWORK - 1\n"
                                       "### WILL TRY TO WRITE CONFIG FILE (x)\n### WILL TRY TO RESOLVE - a\x07" "b\n"
                                       "### NOTHING RESOLVED, CHECK DNS!!... !!!!! ERROR !!!!!\n", 6);
         },
         [](const installation& i) {
             return "agent: running, pid 4242, since " + utc(i.now() - 7200) + " (2 h 00 min)\n"
                    "cycle: the last began at about " + utc(i.now() - 6) + " and completed\n"
                    "network: on line; a\\x07b did not resolve (check DNS); no client settings file yet\n"
                    "report: store 1 (front office 0, QV::Client::Tabelon): delivered in the last cycle: answered "
                    "200 - OK - \\x1b[2Jgone\n"
                    "report: store 2\\x0a\\x09x (front office 1, QV::Client::Integrators::Pennick): not sent: "
                    "incomplete identity, no passwd, host\n"
                    "spool: none waiting\n"
                    "client run: none since the agent started\n"
                    "error note: none\n"
                    "instant sales: no cache in " + i.fake.dirs.start + "\n"
                    "health: degraded: the server's name did not resolve in the last cycle; store 2\\x0a\\x09x "
                    "sends no report: incomplete identity\n";
         },
         status_degraded},
        {"stopped by a configuration it can't load",
         [](installation& i) {
             // Cut off after the opening tags, so the parser fails. Status then can't name the
             // front offices and gives one "report: not known" line with the parser's message.
             i.config("<config><tray_application>\n");
             i.agent(false);
             // The message is the last thing the agent wrote, and so it serves as the reason it
             // stopped, both in the cycle line and in the health line.
             i.file("log_tray.txt", cycle_ok + "You've an error in the config.xml file: No close tag marker "
                                               "[Ln: 2, Col: 0]\n\n", 30);
             i.file("log_network.txt", trace_good, 60);
         },
         [](const installation& i) {
             return "agent: not running; it last started at " + utc(i.now() - 7200) + ", pid 4242\n"
                    "cycle: the last began at about " + utc(i.now() - 60) + "; then the agent stopped: You've an "
                    "error in the config.xml file: No close tag marker [Ln: 2, Col: 0]\n"
                    "network: on line; acme.quorvel.net is 203.0.113.10; no client settings file yet\n"
                    "report: not known: the configuration can't be read: No close tag marker [Ln: 2, Col: 0]\n"
                    "spool: none waiting\n"
                    "client run: none since the agent started\n"
                    "error note: none\n"
                    "instant sales: no cache in " + i.fake.dirs.root + "/bin\n"
                    "health: not running: the agent stopped: You've an error in the config.xml file: No close tag "
                    "marker [Ln: 2, Col: 0]\n";
         },
         status_not_running},
        {"stopped by the service, in a client run",
         [](installation& i) {
             i.config(config_xml());
             i.agent(false);
             // The stop falls between the start and the end of the client run, so the run "did not
             // end". Store 1 still counts as delivered, because the request for the run was the
             // server's answer; store 2's pass never came.
             i.file("log_tray.txt", good + pass_1 + report + "Will execute client onDemand...\n"
                                    "### start execute_client()\nWill call /home/Quorvel/bin/run_client.sh\n"
                                    "Stopping on signal SIGTERM...\n", 30);
             i.file("log_network.txt", trace_good, 60);
         },
         [](const installation& i) {
             return "agent: not running; it last started at " + utc(i.now() - 7200) + ", pid 4242\n"
                    "cycle: the last began at about " + utc(i.now() - 60) + "; then the agent stopped: Stopping on "
                    "signal SIGTERM...\n"
                    "network: on line; acme.quorvel.net is 203.0.113.10; no client settings file yet\n"
                    "report: store 1 (front office 0, QV::Client::Tabelon): delivered in the last cycle: the server "
                    "asked for a client run\n"
                    "report: store 2 (front office 1, QV::Client::Integrators::Pennick): none yet: no pass of this "
                    "front office in the agent log yet\n"
                    "spool: none waiting\n"
                    "client run: in the last cycle, asked by the server: did not end: the agent stopped while it ran\n"
                    "error note: none\n"
                    "instant sales: no cache in " + i.fake.dirs.root + "/bin\n"
                    "health: not running: the agent stopped: Stopping on signal SIGTERM...\n";
         },
         status_not_running},
    };
    for (const auto& c : cases) {
        // A new installation for each case, so that no file of one case can change the outcome of
        // the next.
        installation i;
        c.lay_out(i);
        // Taken after the layout and before the first run. The faked proc directory isn't part of
        // it, only the installation root and the start directory.
        const std::string before = listing(i.dir.path + "/root") + listing(i.fake.dirs.start);
        auto r = i.status();
        // EXPECT rather than ASSERT: after a mismatch the remaining checks and cases still run,
        // and the case's name tells them apart.
        EXPECT_EQ(r.out, c.expected(i)) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(listing(i.dir.path + "/root") + listing(i.fake.dirs.start), before) << c.name << ": it only reads";
        // Both shop passwords begin with "pw-", so one search covers them, also where only the
        // beginning of one would get through.
        EXPECT_EQ(r.out.find("pw-"), std::string::npos) << c.name;
        EXPECT_EQ(r.out.find("rs-secret"), std::string::npos) << c.name;
        // The same installation once more as JSON: the form of the output must not change the exit
        // status.
        auto json = i.status(true);
        EXPECT_EQ(json.status, c.status) << c.name;
        EXPECT_EQ(json.out.find("pw-"), std::string::npos) << c.name;
    }
}

// Compares the whole object as text, so the order of the keys and the spacing are fixed too. Times
// come both as text and as epoch seconds, and values that don't exist are null: cycles_ago of a
// report never sent, and error_note.
TEST(AgentStatus, JsonForFleetTools) {
    installation i;
    i.config(config_xml("<company>acme</company><store>2</store>"));
    i.agent(true, 90);
    // The last line begins like the agent's stop message but belongs to some other program, so the
    // cycle must stay "completed" and the agent running. pass_2 has no report after it, and this
    // is no early end either, as store 2 lacks login, passwd and host.
    i.file("log_tray.txt", good + pass_1 + report + run_ok + pass_2 + "Stopping\"\\ line of a program\n", 5);
    i.file("log_network.txt", trace_good, 9);
    i.file("bin/client_config.sh", client_settings, 9, 0600);
    // One file gives the singular "1 spool file waits", where two give "2 spool files wait". Its
    // 30 seconds appear as the oldest time and as oldest_age_seconds.
    i.file("bin/.post_7.txt", "x", 30);
    auto r = i.status(true);
    EXPECT_EQ(r.status, status_degraded);
    const std::string t = std::to_string(i.now());
    EXPECT_EQ(r.out,
              "{\"root\": \"" + i.fake.dirs.root + "\", \"health\": \"degraded\", \"exit_status\": 1, "
              "\"problems\": [\"store 2 sends no report: incomplete identity\", \"1 spool file waits to be sent\"], "
              "\"agent\": {\"state\": \"running\", \"pid\": 4242, \"since\": \"" + utc(i.now() - 90) +
              "\", \"since_epoch\": " + std::to_string(i.now() - 90) + ", \"note\": \"\", \"text\": \"running, "
              "pid 4242, since " + utc(i.now() - 90) + " (1 min 30 s)\"}, "
              "\"cycle\": {\"state\": \"completed\", \"began\": \"" + utc(i.now() - 9) + "\", \"began_epoch\": " +
              std::to_string(i.now() - 9) + ", \"text\": \"the last began at about " + utc(i.now() - 9) +
              " and completed\"}, "
              "\"network\": {\"connected\": true, \"server_name\": \"acme.quorvel.net\", \"server_address\": "
              "\"203.0.113.10\", \"server_in_use\": \"203.0.113.10\", \"server_in_use_since\": \"" +
              utc(i.now() - 9) + "\", \"server_in_use_since_epoch\": " + std::to_string(i.now() - 9) +
              ", \"text\": \"on line; acme.quorvel.net is 203.0.113.10; reports go to 203.0.113.10 "
              "(bin/client_config.sh of " + utc(i.now() - 9) + ")\"}, "
              "\"reports\": [{\"front_office\": 0, \"store\": \"1\", \"type\": \"QV::Client::Tabelon\", "
              "\"outcome\": \"delivered\", \"cycles_ago\": 0, \"detail\": \"the server asked for a client "
              "run\"}, {\"front_office\": 1, \"store\": \"2\", \"type\": \"QV::Client::Integrators::Pennick\", "
              "\"outcome\": \"not sent\", \"cycles_ago\": null, \"detail\": \"incomplete identity, no login, "
              "passwd, host\"}], \"reports_note\": \"\", "
              "\"spool\": {\"files\": 1, \"oldest\": \"" + utc(i.now() - 30) + "\", \"oldest_epoch\": " +
              std::to_string(i.now() - 30) + ", \"oldest_age_seconds\": 30}, "
              "\"client_run\": {\"trigger\": \"asked by the server\", \"ended\": true, \"res\": 0, "
              "\"seconds\": 42, \"cycles_ago\": 0, \"result\": \"successful (res: 0), took 42 seconds\"}, "
              "\"client_run_text\": \"in the last cycle, asked by the server: successful (res: 0), took 42 "
              "seconds\", \"error_note\": null, \"instant_sales\": [], \"start_directory\": \"" +
              i.fake.dirs.start + "\", \"log_begins\": \"agent start\"}\n");
}

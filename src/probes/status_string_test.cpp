/*
 * Checks the status string from two sides: the pure helpers through tables of input and expected
 * output, and Common through real files in a temporary directory. The Common tests fill the
 * settings of a status_fixture, place files and shell scripts that act as the host's tools, and
 * then call common(). Since that call renames and deletes files, they compare the returned string
 * as well as what remains on disk and, in some cases, the lines written to standard error.
 * Settings and files must be in place before the call, and a second call on the same fixture
 * starts from what the first one left.
 */
#include "probes/status_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "test_support/capture_server.h"
#include "test_support/test_host.h"

namespace {

// A present value is put in quotes, so an empty text shows as '' and stays distinct from no value.
// Both sides of a comparison go through here, which also makes failures readable.
std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "<none>"; }

// Built byte by byte because the content starts with a NUL, which would end a plain literal. It
// also holds a line feed (byte 10), so the encoding must not mistake content for line ends.
std::string bytes_0_to_99() {
    std::string s;
    for (int i = 0; i < 100; ++i) s += static_cast<char>(i);
    return s;
}

// 100 bytes 0..99: 136 Base64 characters in two lines, 76 + "@" + 60 + "@".
const std::string encoded_0_to_99 =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4@"
    "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==@";

}  // namespace

TEST(EncodeContent, Table) {
    std::string full_line;  // 57 bytes "x" fill exactly one line of 76 characters
    // Three bytes "xxx" encode to "eHh4", so 19 groups cover the 57 bytes and give 19 * 4 = 76
    // characters.
    for (int i = 0; i < 19; ++i) full_line += "eHh4";
    // The case with the NUL passes its length, 5, since the string would otherwise stop after the
    // first byte. The pair of 57 and 58 bytes shows that a full line gets one "@" and no empty
    // line after it, while one more byte opens a second line.
    struct {
        std::string bytes;
        std::string encoded;
    } cases[] = {
        {"", ""},
        {"ab", "YWI=@"},
        {std::string("\xff\x00\xfe#=", 5), "/wD+Iz0=@"},
        {std::string(57, 'x'), full_line + "@"},
        {std::string(58, 'x'), full_line + "@eA==@"},
        {bytes_0_to_99(), encoded_0_to_99},
    };
    for (const auto& c : cases) EXPECT_EQ(probes::encode_content(c.bytes), c.encoded) << c.bytes.size() << " bytes";

    // 1000 bytes give 334 groups or 1336 characters: 17 full lines and one of 44. A full line
    // takes 77 places with its "@", so the marks stand at 76, 153 and so on up to 1308; the short
    // last line needs the separate check of the final character.
    std::string big = probes::encode_content(std::string(1000, 'Z'));
    for (size_t i = 76; i < big.size(); i += 77) EXPECT_EQ(big[i], '@') << i;
    EXPECT_EQ(big.back(), '@');
    EXPECT_EQ(big.find('\n'), std::string::npos);
}

TEST(ParseTemperature, Table) {
    // The node is kept as text, so "007" keeps its zeros, and an empty reading is accepted. Just
    // one final line feed is removed; any line feed left after that rejects the whole content.
    struct {
        std::string content;
        std::optional<std::string> item;  // "{node}|{reading}"
    } cases[] = {
        {"Node 3 T=21.5\n", "3|21.5"},
        {"Node 3\nT=21.5\n", "3|21.5"},
        {"Node 3 T=21.5", "3|21.5"},
        {"Node 3 T=21.5\r\n", "3|21.5\r"},   // the carriage return belongs to the reading
        {"Node\t12 \r\n\f T=-1 C # x=y", "12|-1 C # x=y"},
        {"Node 007 T=", "007|"},
        {"Node 3 T=21.5\n\n", std::nullopt},  // two final line feeds
        {"Node 3 T=21.5\nmore", std::nullopt},
        {"Node  3 T=21.5\n", std::nullopt},   // two blanks after Node
        {" Node 3 T=21.5\n", std::nullopt},   // something before Node
        {"node 3 T=21.5\n", std::nullopt},
        {"Node 3T=21.5\n", std::nullopt},     // no whitespace before T=
        {"Node 3 \vT=21.5\n", std::nullopt},  // a vertical tab is no whitespace here
        {"Node x T=21.5\n", std::nullopt},
        {"Node 3 t=21.5\n", std::nullopt},
        {"Node 3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = probes::parse_temperature(c.content);
        // Node and reading are joined with "|" as Common does it, so "007|" (accepted, empty
        // reading) can't be confused with a rejected content.
        EXPECT_EQ(show(t ? std::optional<std::string>(t->node + "|" + t->reading) : std::nullopt), show(c.item))
            << c.content;
    }
}

TEST(VpnAddress, Table) {
    struct {
        std::string output;
        std::optional<std::string> address;
    } cases[] = {
        {"eth0      Link encap:Ethernet  HWaddr 00:0C:29:3A:4B:5C\n"
         "          inet addr:192.168.1.20  Bcast:192.168.1.255  Mask:255.255.255.0\n"
         "tun0      Link encap:UNSPEC\n"
         "          inet addr:10.8.0.6  P-t-P:10.8.0.5  Mask:255.255.255.255\n",
         "10.8.0.6"},
        {"inet addr:110.8.1.2\n", "10.8.1.2"},  // the match may begin inside a longer number
        {"10.8.x 10.8.1. 10.8.3.45678", "10.8.3.45678"},
        {"10.8.10.8.0.6", "10.8.10.8"},
        {"inet 10.9.0.6 10.80.0.1 10.8.12\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(show(probes::vpn_address(c.output)), show(c.address)) << c.output;
}

namespace {

// A host without any tool (so every call tries the disk-tool download, which
// here does nothing) and a recorder of those downloads.
struct status_fixture {
    // Must stay declared before fake, which is built from it: members are initialised in the order
    // of their declaration.
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    probes::status_settings settings;
    int downloads = 0;

    // Runs Common with the current settings and an empty server address. The callback just counts
    // and leaves no file at save_to.
    std::string common() {
        return probes::Common(fake.host, fake.dirs, settings, {},
                              [this](const probes::download_request&) { ++downloads; });
    }
    bool exists(const std::string& relative) const { return base::path_exists(dir.path + "/" + relative); }
    // Entries come in readdir's order, unsorted and with "." and ".." included;
    // DispenseItemsFollowTheListingOrder depends on that order. A folder that can't be opened
    // gives an empty list, as the null d ends the loop before readdir is called.
    std::vector<std::string> names(const std::string& relative) const {
        std::vector<std::string> out;
        DIR* d = ::opendir((dir.path + "/" + relative).c_str());
        while (dirent* e = d ? ::readdir(d) : nullptr) out.emplace_back(e->d_name);
        if (d) ::closedir(d);
        return out;
    }
};

}  // namespace

TEST(Common, NoItemIsTheEmptyString) {
    status_fixture f;
    EXPECT_EQ(f.common(), "");
    // The fetch is attempted even though no setting is filled, and it adds nothing to the string.
    EXPECT_EQ(f.downloads, 1);
}

TEST(Common, TemperatureFileIsReadAndLeftInPlace) {
    status_fixture f;
    f.settings.temperature_file = f.dir.write("temp.txt", "Node 3 T=21.5\n");
    // The hand-over file is only for front offices without a temperature file.
    f.settings.temperature_tabelon = true;
    f.settings.temperature_tabelon_file = f.dir.write("handover.txt", "data");
    EXPECT_EQ(f.common(), "TEMP=3|21.5");
    EXPECT_EQ(f.dir.read("temp.txt"), "Node 3 T=21.5\n");
    EXPECT_EQ(f.dir.read("handover.txt"), "data");

    // Only the line feed at the very end is dropped, so the one between the two readings rejects
    // the file as a whole; the first line is not used by itself.
    f.dir.write("temp.txt", "Node 3 T=21.5\nNode 4 T=20\n");
    EXPECT_EQ(f.common(), "");

    // An unreadable temperature file: no item of either kind.
    f.settings.temperature_file = f.dir.path + "/missing.txt";
    // That temperature_file is set decides the branch. A failed read does not fall back to the
    // hand-over file, although its flag and path are still set.
    EXPECT_EQ(f.common(), "");
    EXPECT_EQ(f.dir.read("handover.txt"), "data");
}

TEST(Common, HandOverFileIsConsumed) {
    status_fixture f;
    f.settings.temperature_tabelon = true;
    f.settings.temperature_tabelon_file = f.dir.write("pos/temp.dat", bytes_0_to_99());
    // rename replaces an existing target, so a ".done" left from an earlier run neither blocks the
    // hand-over nor gets into the item.
    f.dir.write("pos/temp.dat.done", "older, replaced");
    EXPECT_EQ(f.common(), "TEMP_TABELON=" + encoded_0_to_99);
    EXPECT_FALSE(f.exists("pos/temp.dat"));
    EXPECT_FALSE(f.exists("pos/temp.dat.done"));

    // Empty: renamed and deleted, no item.
    f.dir.write("pos/temp.dat", "");
    // The file is deleted before its content is encoded, so an empty one is used up as well; only
    // the item is dropped.
    EXPECT_EQ(f.common(), "");
    EXPECT_FALSE(f.exists("pos/temp.dat"));
    EXPECT_FALSE(f.exists("pos/temp.dat.done"));

    // Not a regular file (with its line), or the flag not set: left alone.
    f.dir.mkdir("pos/dir");
    f.settings.temperature_tabelon_file = f.dir.path + "/pos/dir";
    {
        testing_support::stderr_capture log;
        EXPECT_EQ(f.common(), "");
        // The check comes before the rename. Without it the directory would be moved to
        // "dir.done", since rename accepts directories too.
        EXPECT_EQ(log.text(), f.dir.path + "/pos/dir is not a regular file, skipped...\n");
    }
    EXPECT_TRUE(f.exists("pos/dir"));
    f.settings.temperature_tabelon_file = f.dir.write("pos/temp.dat", "x");
    f.settings.temperature_tabelon = false;
    EXPECT_EQ(f.common(), "");
    EXPECT_EQ(f.dir.read("pos/temp.dat"), "x");
}

TEST(Common, VpnAddressFromIfconfig) {
    status_fixture f;
    f.dir.write("sys/bin/ifconfig",
                "#!/bin/sh\necho 'tun0      Link encap:UNSPEC'\n"
                "echo '          inet addr:10.8.0.6  P-t-P:10.8.0.5  Mask:255.255.255.255'\n",
                0755);
    EXPECT_EQ(f.common(), "VPN_IP=10.8.0.6");
    // /sbin/ifconfig comes first.
    f.dir.write("sys/sbin/ifconfig", "#!/bin/sh\necho 'inet addr:110.8.1.2'\n", 0755);
    EXPECT_EQ(f.common(), "VPN_IP=10.8.1.2");
}

TEST(Common, BlankSerialGivesAnEmptyHddId) {
    status_fixture f;
    f.dir.write("sys/bin/mount", "#!/bin/sh\necho '/dev/sda1 on / type ext4'\n", 0755);
    // The doubled backslashes leave \t and \n to the shell's printf, so the serial field holds
    // nothing but blanks and a tab.
    f.dir.write("sys/sbin/hdparm", "#!/bin/sh\nprintf ' Model=M, SerialNo=  \\t \\n'\n", 0755);
    // The serial has a value here, an empty one, and Common adds the tag for any value. This
    // differs from the encoded items, which are left out when empty.
    EXPECT_EQ(f.common(), "HDD_ID=");
    EXPECT_EQ(f.downloads, 0);  // a tool exists: nothing fetched
}

TEST(Common, DispenseLogsAreArchivedAndTaken) {
    status_fixture f;
    std::string folder = f.dir.mkdir("dispense");
    f.settings.dispense_folder = folder;
    // Content already in the archive shows that logs are appended to it and do not replace it.
    f.dir.write("dispense/dispense.sent", "kept\n");
    f.dir.write("dispense/a.log", "pump 1: 20 l\npump 2: 5 l\n");
    f.dir.write("dispense/b.LOG", "other case");
    f.dir.write("dispense/c.log", "");
    // One item from three files: the suffix test is case-sensitive, so b.LOG is not a log, and the
    // empty c.log is taken away without giving an item.
    EXPECT_EQ(f.common(), "DISPENSE=cHVtcCAxOiAyMCBsCnB1bXAgMjogNSBsCg==@");
    EXPECT_EQ(f.dir.read("dispense/dispense.sent"), "kept\npump 1: 20 l\npump 2: 5 l\n");
    std::vector<std::string> left = f.names("dispense");
    // The order of directory entries is not defined, so the names are sorted before the
    // comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".", "..", "b.LOG", "dispense.sent"}));
}

TEST(Common, DispenseItemsFollowTheListingOrder) {
    status_fixture f;
    f.settings.dispense_folder = f.dir.mkdir("dispense");
    // Each file contains its own name, so the items and the archive both reveal the order in which
    // the files were taken.
    for (const char* n : {"x.log", "y.log", "z.log", "w.log"}) f.dir.write(std::string("dispense/") + n, n);
    std::string expected;
    std::string archive;
    // The expected order is read before Common runs, while the folder still holds the untouched
    // logs.
    for (const auto& n : f.names("dispense")) {
        if (n == "." || n == "..") continue;
        expected += (expected.empty() ? "" : "#") + ("DISPENSE=" + probes::encode_content(n));
        archive += n;
    }
    EXPECT_EQ(f.common(), expected);
    EXPECT_EQ(f.dir.read("dispense/dispense.sent"), archive);
}

TEST(Common, OversizeDispenseLogStaysUnderItsNewName) {
    status_fixture f;
    f.settings.dispense_folder = f.dir.mkdir("dispense");
    // One byte past the cap is the smallest size that is refused.
    const std::string big(base::whole_content_cap + 1, 'd');
    f.dir.write("dispense/odd.log", big);
    testing_support::stderr_capture log;
    EXPECT_EQ(f.common(), "");
    // The line appears once because the loop moves on after the rename; reading the file again
    // under its new name would log it a second time.
    EXPECT_EQ(log.text(), f.dir.path + "/dispense/odd.log is larger than 1048576 bytes, not read...\n");
    std::vector<std::string> left = f.names("dispense");
    // The number is 0 to 9999999 written without leading zeros: a lone 0, or up to seven digits
    // starting with 1 to 9.
    std::regex sent(R"(odd\.log_(0|[1-9][0-9]{0,6})\.send)");
    auto kept = std::find_if(left.begin(), left.end(), [&](const std::string& n) { return std::regex_match(n, sent); });
    ASSERT_NE(kept, left.end());
    EXPECT_EQ(f.dir.read("dispense/" + *kept), big);
    EXPECT_FALSE(f.exists("dispense/odd.log"));
    // Nothing was read, so nothing was appended and the archive was not even created.
    EXPECT_FALSE(f.exists("dispense/dispense.sent"));

    // A folder that can't be opened: nothing happens.
    f.settings.dispense_folder = f.dir.path + "/missing";
    EXPECT_EQ(f.common(), "");
}

// Files that others may place where the status string reads: FIFOs and
// devices are never read (nothing hangs, nothing grows), links are followed
// only for the temperature file, and the hand-over file, the logs and the
// archive must be regular files themselves; a root-only file that a link
// points to is neither read nor written.
TEST(Common, HostileFilesAreNeitherReadNorWrittenThrough) {
    // One row of the table: place prepares the files and settings in a new fixture, and the other
    // fields say what common() must return, log and leave behind.
    struct hostile {
        const char* what;
        std::function<void(status_fixture&, const std::string& secret)> place;
        std::string items;        // the status string
        std::string log;          // the agent log, "{dir}" standing for the test directory
        std::vector<std::string> stay;  // entries (relative) still there afterwards
    };
    const std::string reading = "Node 1 T=20\n";
    const std::string mib = std::to_string(base::whole_content_cap);
    const hostile cases[] = {
        {"FIFO as temperature file",
         [](status_fixture& f, const std::string&) {
             // A failed ASSERT leaves only this lambda, not the test, so the loop would still go
             // on to common().
             ASSERT_EQ(::mkfifo((f.dir.path + "/temp.fifo").c_str(), 0666), 0);
             f.settings.temperature_file = f.dir.path + "/temp.fifo";
         },
         "", "", {"temp.fifo"}},
        {"device as temperature file, through a link",
         [](status_fixture& f, const std::string&) {
             ::symlink("/dev/zero", (f.dir.path + "/temp.dev").c_str());
             // The link itself is allowed for this file, but its target is not a regular file. No
             // line is expected, unlike for the hand-over file and the logs, whose entries are
             // checked by regular_entry.
             f.settings.temperature_file = f.dir.path + "/temp.dev";
         },
         "", "", {"temp.dev"}},
        {"temperature file through a link to a regular file",
         [&](status_fixture& f, const std::string&) {
             f.dir.write("real.txt", reading);
             ::symlink((f.dir.path + "/real.txt").c_str(), (f.dir.path + "/temp.lnk").c_str());
             f.settings.temperature_file = f.dir.path + "/temp.lnk";
         },
         "TEMP=1|20", "", {"temp.lnk"}},
        {"temperature file of exactly the cap",
         [&](status_fixture& f, const std::string&) {
             std::string content = "Node 1 T=";
             // "Node 1 T=" has 9 characters, so cap - 9 more fill the file to exactly the cap. All
             // of them are in the expected reading, which proves that nothing is cut off.
             content += std::string(base::whole_content_cap - content.size(), 'x');
             f.settings.temperature_file = f.dir.write("temp.txt", content);
         },
         "TEMP=1|" + std::string(base::whole_content_cap - 9, 'x'), "", {"temp.txt"}},
        {"temperature file past the cap",
         [&](status_fixture& f, const std::string&) {
             f.settings.temperature_file = f.dir.write("temp.txt", reading + std::string(base::whole_content_cap, ' '));
         },
         "", "{dir}/temp.txt is larger than " + mib + " bytes, not read...\n", {"temp.txt"}},
        {"link as hand-over file",
         [](status_fixture& f, const std::string& secret) {
             f.settings.temperature_tabelon = true;
             f.settings.temperature_tabelon_file = f.dir.path + "/pos/temp.dat";
             // symlink does not create missing folders, so the parent has to exist first.
             f.dir.mkdir("pos");
             ::symlink(secret.c_str(), (f.dir.path + "/pos/temp.dat").c_str());
         },
         "", "{dir}/pos/temp.dat is not a regular file, skipped...\n", {"pos/temp.dat"}},
        {"FIFO as hand-over file",
         [](status_fixture& f, const std::string&) {
             f.settings.temperature_tabelon = true;
             f.settings.temperature_tabelon_file = f.dir.path + "/temp.dat";
             ASSERT_EQ(::mkfifo((f.dir.path + "/temp.dat").c_str(), 0666), 0);
         },
         "", "{dir}/temp.dat is not a regular file, skipped...\n", {"temp.dat"}},
        {"hand-over file past the cap",
         [](status_fixture& f, const std::string&) {
             f.settings.temperature_tabelon = true;
             // The rename comes before the read, so the log line names the ".done" file, and the
             // failed read returns before the deletion, which is why that file stays.
             f.settings.temperature_tabelon_file = f.dir.write("temp.dat", std::string(base::whole_content_cap + 1, 'h'));
         },
         "", "{dir}/temp.dat.done is larger than " + mib + " bytes, not read...\n", {"temp.dat.done"}},
        {"link as dispense log",
         [](status_fixture& f, const std::string& secret) {
             f.settings.dispense_folder = f.dir.mkdir("dispense");
             ::symlink(secret.c_str(), (f.dir.path + "/dispense/a.log").c_str());
         },
         "", "{dir}/dispense/a.log is not a regular file, skipped...\n", {"dispense/a.log"}},
        {"FIFO as dispense log",
         [](status_fixture& f, const std::string&) {
             f.settings.dispense_folder = f.dir.mkdir("dispense");
             ASSERT_EQ(::mkfifo((f.dir.path + "/dispense/a.log").c_str(), 0666), 0);
         },
         "", "{dir}/dispense/a.log is not a regular file, skipped...\n", {"dispense/a.log"}},
        {"link as archive: the logs still go up, said once",
         [](status_fixture& f, const std::string& secret) {
             f.settings.dispense_folder = f.dir.mkdir("dispense");
             ::symlink(secret.c_str(), (f.dir.path + "/dispense/dispense.sent").c_str());
             // Both logs have the same content, so the expected string holds for either listing
             // order. Two logs are needed to show that the archive is looked at once per call and
             // gives a single line.
             f.dir.write("dispense/a.log", "A");
             f.dir.write("dispense/b.log", "A");
         },
         "DISPENSE=QQ==@#DISPENSE=QQ==@", "{dir}/dispense/dispense.sent is not a regular file, skipped...\n",
         {"dispense/dispense.sent"}},
        {"FIFO as archive",
         [](status_fixture& f, const std::string&) {
             f.settings.dispense_folder = f.dir.mkdir("dispense");
             // A blocking open of a FIFO for writing waits for a reader, so the archive has to be
             // checked before it is opened.
             ASSERT_EQ(::mkfifo((f.dir.path + "/dispense/dispense.sent").c_str(), 0666), 0);
             f.dir.write("dispense/a.log", "A");
         },
         "DISPENSE=QQ==@", "{dir}/dispense/dispense.sent is not a regular file, skipped...\n",
         {"dispense/dispense.sent"}},
    };
    for (const hostile& c : cases) {
        // A new fixture for each row keeps settings and leftover files of one case out of the
        // next.
        status_fixture f;
        // Written before place runs, because some rows link to this path.
        const std::string secret = f.dir.write("secret", "root only\n", 0600);
        c.place(f, secret);
        // Started after the preparation and before common(), so that it holds the lines of that
        // call.
        testing_support::stderr_capture log;
        EXPECT_EQ(f.common(), c.items) << c.what;
        std::string expected_log = c.log;
        // Replaces the first "{dir}" only, which is enough as long as a row expects at most one
        // log line.
        if (auto at = expected_log.find("{dir}"); at != std::string::npos) expected_log.replace(at, 5, f.dir.path);
        EXPECT_EQ(log.text(), expected_log) << c.what;
        for (const std::string& entry : c.stay) {
            struct stat st;
            // lstat looks at the entry itself, so a link counts as still there whatever it points
            // to.
            EXPECT_EQ(::lstat((f.dir.path + "/" + entry).c_str(), &st), 0) << c.what << ": " << entry;
        }
        EXPECT_EQ(f.dir.read("secret"), "root only\n") << c.what;
        struct stat st;
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits, so a change of mode through
        // a link would show as well.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    }
}

TEST(Common, ItemsInOrderAndUnescaped) {
    status_fixture f;
    f.settings.temperature_file = f.dir.write("temp.txt", "Node 3 T=a#b=c\n");
    f.dir.write("sys/sbin/ifconfig", "#!/bin/sh\necho 'inet addr:10.8.0.6'\n", 0755);
    f.dir.write("sys/bin/mount", "#!/bin/sh\necho '/dev/sda on /'\n", 0755);
    f.dir.write("sys/bin/hdparm", "#!/bin/sh\necho ' SerialNo=WD-1#2'\n", 0755);
    f.settings.dispense_folder = f.dir.mkdir("dispense");
    f.dir.write("dispense/a.log", "ab");
    // Values go in as they are: the "#" in "a#b=c" and in "WD-1#2" looks just like a separator, so
    // splitting this string at "#" gives six pieces for four items.
    EXPECT_EQ(f.common(), "TEMP=3|a#b=c#VPN_IP=10.8.0.6#HDD_ID=WD-1#2#DISPENSE=YWI=@");
}

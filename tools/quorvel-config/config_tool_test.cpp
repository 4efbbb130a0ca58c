/*
 * Checks the commands by exit status, printed text and the bytes left in the file. The ConfigTool
 * tests call run on a temporary directory in which small shell scripts play the system's tools, so
 * a test chooses the machine's key by rewriting or removing scripts. Descriptor 2 goes to a file
 * for the length of each such test, which lets leaked show whether a probe's output escaped. The
 * last test starts the built program through a shell to cover its real exit status and its default
 * file.
 */
#include "config_tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "config/cipher.h"
#include "config/load.h"
#include "test_support/fd_redirect.h"
#include "tool_fixture.h"

using config_tool::status_errors;
using config_tool::status_ok;
using config_tool::status_warnings;
using config_tool_test::machine_mac;

namespace {

// Has a line break inside a tag, but with spaces after it and double quotes, so it still loads
// once line breaks are removed and protect accepts it.
const std::string plain_doc =
    "<config>\n  <tray_application refresh_rate_new=\"300\"\n    rsync_passwd=\"pw\"/>\n  <frontoffices>\n"
    "    <frontoffice type=\"QV::Client::Tabelon\" active=\"1\"/>\n  </frontoffices>\n</config>\n";

// Builds protected content without the tool, so unprotect and show can be tested without relying
// on protect. Another key gives a file that belongs to a different machine.
std::string enciphered(const std::string& text, const std::string& key = machine_mac) {
    return config::elijah_encipher(text, config::elijah_init(key));
}

mode_t mode_of(const std::string& path) {
    // Zeroed first, so a failed stat yields mode 0, which no expected mode here matches.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Members are built in order after the bases: dir must exist before stderr_file names a path in
// it, and to_file needs that finished path.
struct ConfigTool : ::testing::Test, config_tool_test::fixture {
    // What the agent's code writes to descriptor 2 while a command runs.
    std::string stderr_file = dir.path + "/stderr";
    testing_support::fd_redirect to_file{2, stderr_file};
    std::string path = config(plain_doc);

    // Empty as long as nothing has written to descriptor 2 since the fixture was built.
    std::string leaked() const { return dir.read("stderr"); }

    // The disk gives the key: no ifconfig, a mount table and an hdparm.
    void key_from_disk(const std::string& serial_line) const {
        // With this script present the interfaces would supply the key and the disk would not be
        // used.
        std::filesystem::remove(dir.path + "/sys/sbin/ifconfig");
        // The script also writes to standard error on purpose, so that a probe running unsilenced
        // shows up in leaked.
        dir.write("sys/bin/mount", "#!/bin/sh\necho '/dev/sda1 on / type ext4 (rw)'\necho mount noise >&2\n", 0755);
        // serial_line lands inside single quotes in the script, so it must not contain one itself.
        dir.write("sys/bin/hdparm", "#!/bin/sh\necho ' Model=Disk, FwRev=1, " + serial_line + "'\n", 0755);
    }
};

}  // namespace

TEST_F(ConfigTool, ProtectThenUnprotectGivesTheFileBackAndTheAgentReadsTheProtectedOne) {
    ::chmod(path.c_str(), 0640);
    auto r = run({"protect", path});
    EXPECT_EQ(r.status, status_ok) << r.err;
    EXPECT_EQ(r.out, path + ": protected with this machine's key\n");
    EXPECT_EQ(r.err, "");
    const std::string cipher = dir.read("root/etc/config.xml");
    EXPECT_EQ(cipher.size(), plain_doc.size() + 4);
    EXPECT_EQ(config::classify(cipher), config::file_kind::enciphered);
    // The mode was set to 0640 before the command; a replacement created with a default mode would
    // fail here.
    EXPECT_EQ(mode_of(path), 0640u);

    // The agent's own load reads it with the same machine key.
    config::node tree = config::load_configuration(path, [] { return std::optional<std::string>(machine_mac); });
    // Compares the loaded tree, not just the bytes: the protected file must mean the same to the
    // agent's own loader.
    EXPECT_EQ(config::describe(tree),
              "{frontoffices: {frontoffice: {active: \"1\", type: \"QV::Client::Tabelon\"}}, "
              "tray_application: {refresh_rate_new: \"300\", rsync_passwd: \"pw\"}}");

    // A second protect has to refuse, and the unchanged bytes below show that nothing was
    // enciphered twice.
    r = run({"protect", path});
    EXPECT_EQ(r.status, status_warnings);
    EXPECT_EQ(r.err, path +
                         ": already protected (the agent takes a file without tray_application as enciphered); "
                         "nothing done\n");
    EXPECT_EQ(dir.read("root/etc/config.xml"), cipher);

    r = run({"unprotect", path});
    EXPECT_EQ(r.status, status_ok) << r.err;
    EXPECT_EQ(r.out, path + ": deciphered; it is plain now\n");
    // Byte for byte, line breaks included, although protect tried the text with its line breaks
    // removed.
    EXPECT_EQ(dir.read("root/etc/config.xml"), plain_doc);
    EXPECT_EQ(mode_of(path), 0640u);

    r = run({"unprotect", path});
    EXPECT_EQ(r.status, status_warnings);
    EXPECT_EQ(r.err, path + ": already plain; nothing done\n");

    // Covers all four commands above, since the file collects everything from the start of the
    // test.
    EXPECT_EQ(leaked(), "") << "the agent's tools wrote to the terminal";
    for (const auto& e : std::filesystem::directory_iterator(dir.path + "/root/etc"))
        EXPECT_EQ(e.path().filename(), "config.xml") << "temporary file left behind";
}

TEST_F(ConfigTool, ProtectFollowsASymbolicLinkAndNamesTheMarker) {
    // visible="0" does not stop protect; it only makes unprotect add its extra line afterwards.
    const std::string marked = dir.write("real/config.xml", "<c><tray_application visible=\"0\"/></c>");
    const std::string link = dir.path + "/link.xml";
    ASSERT_EQ(::symlink(marked.c_str(), link.c_str()), 0);
    auto r = run({"protect", link});
    EXPECT_EQ(r.status, status_ok) << r.err;
    EXPECT_EQ(config::classify(dir.read("real/config.xml")), config::file_kind::enciphered);
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. Renaming the new file over the
    // link's own path would leave a regular file here.
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays a link";

    r = run({"unprotect", link});
    EXPECT_EQ(r.status, status_ok) << r.err;
    // Both lines name the link as the user typed it, not the file it leads to, and the status is
    // still 0.
    EXPECT_EQ(r.out, link + ": deciphered; it is plain now\n" + link +
                         ": it holds visible=\"0\": the agent enciphers it again at its next load\n");
    EXPECT_EQ(dir.read("real/config.xml"), "<c><tray_application visible=\"0\"/></c>");
}

TEST_F(ConfigTool, RefusalsAndFailuresLeaveTheFileAsItWas) {
    // err holds only the text after the path, which the loop puts in front.
    struct {
        std::string command;
        std::string content;
        int status;
        std::string err;
    } cases[] = {
        // Another machine's key: deciphering gives garbage, which must not be written.
        {"unprotect", enciphered(plain_doc, "AA-BB-CC-DD-EE-FF"), status_errors,
         ": does not decipher to a configuration with this machine's key; nothing done\n"},
        // Plain XML without tray_application: the agent takes it as enciphered.
        {"protect", "<config><frontoffices/></config>", status_warnings,
         ": already protected (the agent takes a file without tray_application as enciphered); nothing done\n"},
        {"unprotect", "<config><tray_application/></config>", status_warnings, ": already plain; nothing done\n"},
        // Single-quoted attributes on separate lines run together once the
        // line breaks are removed.
        {"protect", "<c><tray_application a='1'\nb='2'/></c>", status_errors,
         ": would not load once protected: No close element tag [Ln: 1, Col: 26]; nothing done\n"},
    };
    // config writes the same file anew for each case, so the cases do not depend on each other,
    // and the last comparison proves that the refusal wrote nothing.
    for (const auto& c : cases) {
        config(c.content);
        auto r = run({c.command, path});
        EXPECT_EQ(r.status, c.status) << c.command << " " << c.content;
        EXPECT_EQ(r.err, path + c.err) << c.command << " " << c.content;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.read("root/etc/config.xml"), c.content) << c.command;
    }

    // No key at all: neither network cards nor a disk serial number.
    std::filesystem::remove(dir.path + "/sys/sbin/ifconfig");
    for (const std::string& content : {plain_doc, enciphered(plain_doc)}) {
        config(content);
        // The command has to fit the content: protect on an enciphered file, or unprotect on a
        // plain one, would be refused with status 1 before the key is looked for.
        const std::string command = content == plain_doc ? "protect" : "unprotect";
        auto r = run({command, path});
        EXPECT_EQ(r.status, status_errors) << command;
        EXPECT_EQ(r.err, path + ": this machine has no usable key (see quorvel-config key-source); nothing done\n");
        EXPECT_EQ(dir.read("root/etc/config.xml"), content);
    }

    // The read fails before any key is needed, so the missing key from the loop above plays no
    // part in this message.
    auto r = run({"protect", dir.path + "/missing.xml"});
    EXPECT_EQ(r.status, status_errors);
    EXPECT_EQ(r.err, dir.path + "/missing.xml: can't read it: No such file or directory\n");
}

TEST_F(ConfigTool, ReplacementThatCannotBeCreatedIsReported) {
    // No temporary name can be made beside a file whose name is already
    // nearly as long as a name may be: creating it fails, for root as well.
    const std::string relative = "root/etc/" + std::string(246, 'c') + ".xml";
    // The name has 246 + 4 = 250 characters, within the usual limit of 255, so the file itself can
    // be made, but only five characters are left for a temporary name's addition.
    const std::string long_path = dir.write(relative, plain_doc);
    auto r = run({"protect", long_path});
    EXPECT_EQ(r.status, status_errors);
    // The path appears twice: once as the command's own prefix and once inside the caught error's
    // text.
    EXPECT_EQ(r.err, long_path + ": Can't write to " + long_path + ": File name too long\n");
    EXPECT_EQ(dir.read(relative), plain_doc);

    // Tried again with unprotect because it replaces the file through replace_keeping_owner, while
    // protect leaves that to protect_in_place.
    const std::string cipher = enciphered(plain_doc);
    dir.write(relative, cipher);
    r = run({"unprotect", long_path});
    EXPECT_EQ(r.status, status_errors);
    EXPECT_EQ(r.err, long_path + ": Can't write to " + long_path + ": File name too long\n");
    EXPECT_EQ(dir.read(relative), cipher);
}

// A link planted at the name older versions used for the temporary file
// (made from the process id) is never written through.
TEST_F(ConfigTool, PlantedLinkAtATemporaryNameIsNeverWrittenThrough) {
    const std::string secret = dir.write("secret", "root only\n", 0600);
    const std::string planted = path + ".tmp." + std::to_string(::getpid());
    ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
    auto r = run({"protect", path});
    EXPECT_EQ(r.status, status_ok) << r.err;
    // Writing through the link would change this text, and copying the configuration's mode or
    // owner through it could change the mode checked next.
    EXPECT_EQ(dir.read("secret"), "root only\n");
    EXPECT_EQ(mode_of(secret), 0600u);
    r = run({"unprotect", path});
    EXPECT_EQ(r.status, status_ok) << r.err;
    EXPECT_EQ(dir.read("root/etc/config.xml"), plain_doc);
    // Looked at again after unprotect, which has its own way of replacing the file.
    EXPECT_EQ(dir.read("secret"), "root only\n");
}

TEST_F(ConfigTool, KeySourceNamesTheHardwareNeverTheKey) {
    // eth1 comes first here although eth0 has the lower name and address, so sorting by either
    // would change the expected order. lo has no address and must not be named.
    set_ifconfig(
        "eth1      Link encap:Ethernet  HWaddr 00:0C:29:00:00:02  \n\n"
        "lo        Link encap:Local Loopback  \n\n"
        "eth0      Link encap:Ethernet  HWaddr 00:0C:29:00:00:01  \n");
    auto r = run({"key-source"});
    EXPECT_EQ(r.status, status_ok);
    // Two addresses of 17 characters make 34, and the first alone already covers the 16 that
    // count.
    EXPECT_EQ(r.out,
              "key source: network interfaces eth1, eth0\n"
              "key length: 34 characters, long enough\n"
              "the first 16 characters count; they come from eth1\n");

    // 15 characters: above the 12 needed but below 16, so a serial number need not fill all the
    // counted characters.
    key_from_disk("SerialNo=WD-0123456789AB");
    r = run({"key-source"});
    EXPECT_EQ(r.status, status_ok);
    EXPECT_EQ(r.out,
              "key source: disk serial number (hdparm)\n"
              "key length: 15 characters, long enough\n"
              "the first 16 characters count; they come from the disk serial number\n");
    // Says outright what the exact comparison implies: no part of the serial number is printed.
    EXPECT_EQ(r.out.find("WD-0123"), std::string::npos);

    // 6 characters are below 12, so the source is still named but the status turns to 1.
    key_from_disk("SerialNo=SHORT1");
    r = run({"key-source"});
    EXPECT_EQ(r.status, status_warnings);
    EXPECT_EQ(r.out,
              "key source: disk serial number (hdparm)\n"
              "key length: 6 characters, too short (12 needed): this machine can't read or write protected files\n");

    // key_from_disk has already removed ifconfig, so without hdparm neither source is left.
    std::filesystem::remove(dir.path + "/sys/bin/hdparm");
    r = run({"key-source"});
    EXPECT_EQ(r.status, status_warnings);
    EXPECT_EQ(r.out,
              "key source: none (no network interface with a MAC address, no disk serial number)\n"
              "this machine can't read or write protected files\n");
    // The mount script writes to descriptor 2 whenever it is started, so any probe that ran it
    // unsilenced would leave text here.
    EXPECT_EQ(leaked(), "");
}

TEST_F(ConfigTool, ShowPrintsTheFormAndEveryKey) {
    // Given no FILE, so the path in the output also proves that the default is the fixture's own
    // file.
    auto r = run({"show"});
    EXPECT_EQ(r.status, status_ok);
    // Keys come out sorted, not in document order: active precedes type here, the reverse of
    // plain_doc. The password shows only its length, 2 for "pw".
    EXPECT_EQ(r.out, "file: " + path +
                         "\nform: plain (plain option set)\n"
                         "frontoffices/frontoffice[0]/active = \"1\"\n"
                         "frontoffices/frontoffice[0]/type = \"QV::Client::Tabelon\"\n"
                         "tray_application/refresh_rate_new = \"300\"\n"
                         "tray_application/rsync_passwd = (hidden, 2 characters)\n");

    config(enciphered(plain_doc));
    r = run({"show", path});
    EXPECT_EQ(r.status, status_ok);
    // The same document, but frontoffice has lost its [0]: under the protected option set a single
    // element is not turned into a list.
    EXPECT_EQ(r.out, "file: " + path +
                         "\nform: protected (enciphered; protected option set)\n"
                         "frontoffices/frontoffice/active = \"1\"\n"
                         "frontoffices/frontoffice/type = \"QV::Client::Tabelon\"\n"
                         "tray_application/refresh_rate_new = \"300\"\n"
                         "tray_application/rsync_passwd = (hidden, 2 characters)\n");
    EXPECT_EQ(leaked(), "");

    // <a> is left open to break the parse. tray_application has to be there, or the text would be
    // taken as enciphered and fail in another way.
    config("<config><tray_application>\n<a></config>");
    r = run({"show"});
    EXPECT_EQ(r.status, status_errors);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, path + ": the agent can't load it: End tag mismatch (config != a) [Ln: 2, Col: 11]\n");
}

TEST_F(ConfigTool, CommandLine) {
    auto r = run({"--help"});
    EXPECT_EQ(r.status, status_ok);
    EXPECT_NE(r.out.find("usage: quorvel-config COMMAND [FILE]\n"), std::string::npos);
    EXPECT_NE(r.out.find("here: " + fake.dirs.root + "/etc/config.xml\n"), std::string::npos);
    for (const char* command : {"show [FILE]", "check [FILE]", "protect [FILE]", "unprotect [FILE]", "key-source"})
        EXPECT_NE(r.out.find(command), std::string::npos) << command;

    // The first two rows expect the whole usage text on err, taken from the --help result above,
    // so r must still hold it when this table is built.
    struct {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{}, r.out},
        {{"show", "a", "b"}, r.out},
        {{"frobnicate"}, "quorvel-config: unknown command line; see quorvel-config --help\n"},
        {{"key-source", "file"}, "quorvel-config: unknown command line; see quorvel-config --help\n"},
        {{"status", "--yaml"}, "quorvel-config: unknown command line; see quorvel-config --help\n"},
    };
    for (const auto& b : bad) {
        // The result gets a name of its own and each case must leave out empty, since complaints
        // about usage belong on err.
        auto e = run(b.args);
        EXPECT_EQ(e.status, status_errors) << b.args.size();
        EXPECT_EQ(e.err, b.err) << b.args.size();
        EXPECT_EQ(e.out, "");
    }
}

namespace {

struct binary_result {
    int status;
    std::string output;
};

// Runs the built tool from directory cwd with a one-line shell command,
// standard error joined to standard output.
binary_result run_binary(const std::string& cwd, const std::string& args) {
    // exec puts the tool in the shell's place, so the wait status is the tool's own. cwd is quoted
    // here but args is pasted in as it is, so callers quote their own paths.
    auto r = base::run_program("/bin/sh", {"sh", "-c", "cd '" + cwd + "' && exec '" QV_CONFIG_BINARY "' " + args + " 2>&1"},
                               {.capture_stdout = true, .time_limit = 60});
    // A tool ended by a signal has no exit status; -1 matches none of the expected values.
    return {WIFEXITED(r.wait_status) ? WEXITSTATUS(r.wait_status) : -1, r.output};
}

}  // namespace

TEST(ConfigToolBinary, HelpCheckAndTheDefaultFile) {
    testing_support::temp_dir dir;
    auto help = run_binary(dir.path, "--help");
    EXPECT_EQ(help.status, 0);
    // rfind from position 0 can match only at the very start, so this tests that the output begins
    // with the usage line.
    EXPECT_EQ(help.output.rfind("usage: quorvel-config COMMAND [FILE]\n", 0), 0u) << help.output;

    // Gives exactly two warnings: "2m" is not whole seconds, and there is no front office. With no
    // errors the exit status is 1.
    const std::string file = dir.write("etc/config.xml", "<c><tray_application refresh_rate_new=\"2m\"/></c>");
    auto checked = run_binary(dir.path, "check '" + file + "'");
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.output,
              "warning: tray_application/refresh_rate_new: not whole seconds: the agent logs \"Invalid refresh_rate "
              "used\" and keeps its interval (120 at start)\n"
              "warning: frontoffices/frontoffice: no front office: the agent sends no report\n"
              "0 errors, 2 warnings\n");

    // A file that can't be loaded is a finding for check, which counts as an error and gives 2.
    auto bad = run_binary(dir.path, "check " + dir.path + "/nothing.xml");
    EXPECT_EQ(bad.status, 2);

    // Without any of the real installation roots, the default file is the
    // start directory's "/../etc/config.xml".
    for (const char* root : {"/home/Quorvel", "/root/Quorvel", "/root/Quorvel_Client"})
        if (base::is_directory(root)) GTEST_SKIP() << root << " exists on this machine";
    // Started in bin, the tool's "/../etc/config.xml" leads back to the file written above.
    dir.mkdir("bin");
    auto shown = run_binary(dir.path + "/bin", "show");
    EXPECT_EQ(shown.status, 0);
    // The path is printed as it was put together, with "/bin/.." still in it.
    EXPECT_EQ(shown.output, "file: " + dir.path + "/bin/../etc/config.xml\nform: plain (plain option set)\n"
                            "tray_application/refresh_rate_new = \"2m\"\n");
}

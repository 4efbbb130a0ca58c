/*
 * Checks the reading of configuration files and the rendering of their trees. The fixture writes a
 * document into a temporary directory and reads it back through a key provider that counts how
 * often it is asked; enciphered documents are made on the spot with the real cipher. render
 * flattens a tree into "path = value" lines so that one comparison covers the whole tree, and
 * failure turns a thrown base::error into its text. The tests of terminal_safe and leaves need no
 * file and call the functions directly.
 */
#include "config_view.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "config/cipher.h"
#include "config/xml/xml_reader.h"
#include "test_support/test_host.h"

using config::file_kind;

namespace {

// Both the default for enciphered and the fixture's machine key, so the two fit unless a test
// passes or sets another one.
const std::string key = "00-0C-29-3A-4B-5C";

std::string enciphered(const std::string& text, const std::string& with_key = key) {
    return config::elijah_encipher(text, config::elijah_init(with_key));
}

std::string render(const config::node& tree) {
    std::string out;
    for (const auto& [path, value] : config_tool::leaves(tree)) out += path + " = " + value + "\n";
    return out;
}

struct ConfigToolReadView : ::testing::Test {
    testing_support::temp_dir dir;
    int asked = 0;
    std::optional<std::string> machine_key = key;
    // Reads machine_key at the time of the call, so a test can change or reset the key between two
    // reads.
    config::machine_key_provider provider = [this] {
        ++asked;
        return machine_key;
    };
    // Has to stay below dir: members are initialised in the order of declaration, and this one
    // uses dir.path.
    std::string path = dir.path + "/config.xml";

    config_tool::view read(const std::string& content) {
        dir.write("config.xml", content);
        return config_tool::read_view(path, provider);
    }
    std::string failure(const std::string& content) {
        try {
            read(content);
        } catch (const base::error& e) {
            return e.what();
        }
        // A read that succeeds against expectation gives this text, which then shows up in the
        // failed comparison.
        return "<loaded>";
    }
};

}  // namespace

TEST_F(ConfigToolReadView, EachFormWithItsOptionSetAndTheKeyOnlyWhenNeeded) {
    const std::string doc =
        "<c><tray_application sync_time=\"06:30\"/><frontoffices><frontoffice type=\"t\"/></frontoffices></c>";

    config_tool::view plain = read(doc);
    EXPECT_EQ(plain.kind, file_kind::plain);
    EXPECT_EQ(asked, 0) << "a plain file needs no key";
    EXPECT_EQ(render(plain.tree), "frontoffices/frontoffice[0]/type = \"t\"\ntray_application/sync_time = \"06:30\"\n");

    config_tool::view protected_view = read(enciphered(doc));
    EXPECT_EQ(protected_view.kind, file_kind::enciphered);
    // asked runs on through the test: the plain read left it at 0, so 1 is the enciphered read
    // alone.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(render(protected_view.tree),
              "frontoffices/frontoffice/type = \"t\"\ntray_application/sync_time = \"06:30\"\n")
        << "the protected option set makes no list of one front office";
}

TEST_F(ConfigToolReadView, MarkerFileIsReadAsTheAgentWillReadItAndLeftAsItIs) {
    // The line feed between the two attributes goes when the text is normalised; the two spaces
    // after it still part them, so both a and visible reach the tree.
    const std::string doc =
        "<c>\n<tray_application visible=\"0\"\n  a=\"1\"/>\n<frontoffices><frontoffice type=\"t\"/></frontoffices></c>";
    config_tool::view v = read(doc);
    EXPECT_EQ(v.kind, file_kind::protect_first);
    EXPECT_EQ(asked, 1) << "the agent enciphers it first, which needs the key";
    EXPECT_EQ(render(v.tree),
              "frontoffices/frontoffice/type = \"t\"\ntray_application/a = \"1\"\ntray_application/visible = \"0\"\n");
    EXPECT_EQ(dir.read("config.xml"), doc);
}

TEST_F(ConfigToolReadView, UnfoldedReadingKeepsTheListThatTheReaderFolds) {
    config_tool::view v = read(
        "<c><tray_application/><frontoffices><frontoffice id=\"7\" type=\"a\"/><frontoffice id=\"9\"/></frontoffices></c>");
    // Folding takes the id out of each entry and makes it the map key: 7 and 9 here. The unfolded
    // reading below keeps a list whose entries still hold their id.
    EXPECT_EQ(config::describe(*config::lookup(v.tree, "frontoffices/frontoffice")), "{7: {type: \"a\"}, 9: {}}");
    EXPECT_EQ(config::describe(*config::lookup(v.unfolded, "frontoffices/frontoffice")),
              "[{id: \"7\", type: \"a\"}, {id: \"9\"}]");
}

TEST_F(ConfigToolReadView, Failures) {
    struct {
        std::string content;
        std::string message;
    } cases[] = {
        {"<c><tray_application>\n<a></b></tray_application></c>",
         "End tag mismatch (b != a) [Ln: 2, Col: 6]"},
        {"<c><tray_application a='1'\nb='2'/></c><!-- visible=\"0\" -->",
         "No close element tag [Ln: 1, Col: 26] (in the deciphered text, whose line breaks are removed)"},
        {enciphered("<c><tray_application/></c>", "AA-BB-CC-DD-EE-FF"), "(the file does not decipher"},
        {"<c><frontoffices/></c>", "File does not exist: "},
    };
    // The second call of failure is part of the streamed message, so it runs only when the
    // expectation has failed.
    for (const auto& c : cases) EXPECT_NE(failure(c.content).find(c.message), std::string::npos) << c.content
                                                                                                 << "\n" << failure(c.content);

    // Changed after the loop, whose cases need the good key. A key that is too short and one that
    // is absent must give the same message.
    machine_key = "short";
    EXPECT_EQ(failure(enciphered("<c><tray_application/></c>")),
              "no usable machine key: this machine can't read protected files (see key-source)");
    machine_key.reset();
    EXPECT_EQ(failure("<c><tray_application visible=\"0\"/></c>"),
              "no usable machine key: this machine can't read protected files (see key-source)");

    // The machine key is still absent here, which does no harm because a plain file never asks for
    // it.
    EXPECT_EQ(failure("<c><tray_application>\n<a></b></tray_application></c>").back(), ']')
        << "no final line feed";
    std::filesystem::remove(path);
    try {
        // Calls read_view directly, since the fixture's read would write the file again.
        config_tool::read_view(path, provider);
        FAIL();
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open " + path + ": No such file or directory");
    }
}

TEST(ConfigToolTerminalSafe, ControlsAndBrokenUtf8AreEscaped) {
    // "\xc2\x9b" and "2J" are separate literals because a hex escape takes all hex digits that
    // follow, the 2 included. The text with a zero byte is given its length, or it would end after
    // "a".
    struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7f", "\\x7f"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},   // C1 control (CSI) in UTF-8
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xe2\x82", "\\xe2\\x82"},          // cut short
        {"\xc0\xaf", "\\xc0\\xaf"},          // overlong
        {"\\x41", "\\x41"},                  // already escaped text stays
    };
    for (const auto& c : cases) EXPECT_EQ(config_tool::terminal_safe(c.in), c.out) << c.in;
}

TEST(ConfigToolLeaves, PathsQuotedTextsAndHiddenSecrets) {
    config::node tree = config::read_document(
        "<c><tray_application rsync_passwd=\"pw\" proxy_pass=\"x\"><sync_time>06:30</sync_time>"
        "<sync_time>\n  7:00\n</sync_time><mount_tabelon/></tray_application>"
        "<frontoffices><frontoffice active=\" 0\"><quorvel company='a\"b' passwd=\"secret\"/>"
        "<dir>\ttab</dir></frontoffice></frontoffices></c>",
        config::plain_options());
    // The lines come in the order of the names, not of the document: frontoffices stands before
    // tray_application. The two sync_time elements make a list and get indexes.
    EXPECT_EQ(render(tree),
              "frontoffices/frontoffice[0]/active = \" 0\"\n"
              "frontoffices/frontoffice[0]/dir = \"\\ttab\"\n"
              "frontoffices/frontoffice[0]/quorvel/company = \"a\\\"b\"\n"
              "frontoffices/frontoffice[0]/quorvel/passwd = (hidden, 6 characters)\n"
              "tray_application/mount_tabelon = {}\n"
              "tray_application/proxy_pass = (hidden, 1 character)\n"
              "tray_application/rsync_passwd = (hidden, 2 characters)\n"
              "tray_application/sync_time[0] = \"06:30\"\n"
              "tray_application/sync_time[1] = \"\\n  7:00\\n\"\n");

    config::node folded = config::read_document(
        "<c><frontoffices><frontoffice id=\"a b\"><passwd><x>1</x></passwd></frontoffice></frontoffices></c>",
        config::plain_options());
    // The id "a b" has become a map key, and its blank makes segment quote it. passwd holds a map
    // here, so the hiding has to carry down to x.
    EXPECT_EQ(render(folded), "frontoffices/frontoffice/\"a b\"/passwd/x = (hidden, 1 character)\n")
        << "odd names quoted; everything below a secret hidden";

    // A root that is only a text has an empty path, so the line begins with the separator.
    EXPECT_EQ(render(config::read_document("<c>only text</c>", config::plain_options())), " = \"only text\"\n");
    EXPECT_EQ(render(config::read_document("<c/>", config::plain_options())), " = {}\n");
}

/*
 * Feeds small XML documents to config_tool::check and compares the printed lines and the returned
 * status. In most tests doc() supplies the frame around the part a case varies, and the fixture's
 * check helper runs the tool and hands back both results. The tables differ in strictness:
 * warnings are searched for within the output, since one document often brings several, while path
 * findings and errors are compared in full. The protected-file test calls the tool directly,
 * because it passes enciphered content.
 */
#include "config_check.h"

#include <gtest/gtest.h>

#include "config/cipher.h"
#include "tool_fixture.h"

namespace {

using config_tool::status_errors;
using config_tool::status_ok;
using config_tool::status_warnings;

// A front office that is active with a complete identity and a known type.
const std::string good_fo =
    "<frontoffice type=\"QV::Client::Tabelon\" active=\"1\">"
    "<quorvel company=\"acme\" store=\"S1\" login=\"l\" passwd=\"p\" host=\"h\"/></frontoffice>";

// tray has to close the start tag of tray_application itself: attributes first, then ">", then
// child elements. So ">" alone gives an empty element, and " custom_dns=\"1\">" one with an
// attribute.
std::string doc(const std::string& tray, const std::string& front_offices) {
    return "<config><tray_application" + tray + "</tray_application><frontoffices>" + front_offices +
           "</frontoffices></config>";
}

struct ConfigToolCheck : ::testing::Test, config_tool_test::fixture {
    // Goes through the tool's entry point, not check_view, so loading, printing, the count line
    // and the status are covered too. The qualified name is needed inside, as a plain check would
    // name this member.
    std::pair<int, std::string> check(const std::string& xml) {
        std::ostringstream out;
        int status = config_tool::check(m, config(xml), out);
        return {status, out.str()};
    }
};

}  // namespace

TEST_F(ConfigToolCheck, CleanFileSaysSo) {
    // Values near the limits of what is accepted: ":90" still gives whole seconds and "7:5" is a
    // time with one-digit minutes. The second front office has the unknown type "x", which goes
    // unreported because it is not active.
    auto [status, out] = check(doc(" refresh_rate_new=\":90\"><sync_time>06:30</sync_time><sync_time>7:5</sync_time>",
                                   good_fo + "<frontoffice type=\"x\"/>"));
    EXPECT_EQ(out,
              "note: frontoffices/frontoffice[1]: not active: only its system_command_on_begin runs\n"
              "no problems found\n");
    // A note is printed but leaves both the closing line and the status as for a file without
    // findings.
    EXPECT_EQ(status, status_ok);
}

TEST_F(ConfigToolCheck, Warnings) {
    struct {
        // In the cases with a broken front office, good_fo comes first on purpose. Server
        // discovery reads the first one outside the guarded steps, so a quorvel that is a text
        // would be an error there; at [1] it is a warning.
        std::string xml;
        // One expected piece of the output. Where it ends in a line break, the end of the message
        // is pinned as well; without one, the message may go on, as it does for the two front
        // offices folded by id.
        std::string line;
    } cases[] = {
        // Folding by key attributes.
        {doc(">", "<frontoffice id=\"7\" active=\"1\"/>"),
         "warning: frontoffices/frontoffice: the front office is folded by id into one map keyed by \"7\": the agent "
         "sees one front office without active and reports none (remove id)"},
        {doc(">", "<frontoffice id=\"7\"/><frontoffice id=\"9\"/>"),
         "warning: frontoffices/frontoffice: 2 front offices are folded by id into one map keyed by \"7\", \"9\""},
        {doc(">", "<frontoffice active=\"1\"><map_sale_locals><map id=\"1\"/><map id=\"2\"/></map_sale_locals>"
                  "</frontoffice>"),
         "warning: frontoffices/frontoffice[0]/map_sale_locals/map: 2 elements folded by id into one map keyed by \"1\", "
         "\"2\"\n"},
        // Blanks and line breaks, "0" and empty flags.
        {doc(">", "<frontoffice active=\"1\"><quorvel><company>\n  acme\n</company></quorvel></frontoffice>"),
         "warning: frontoffices/frontoffice[0]/quorvel/company: blanks or line breaks around the text \"\\n  acme\\n\"\n"},
        {doc(">", "<frontoffice active=\" 0\"/>"),
         "warning: frontoffices/frontoffice[0]/active: blanks or line breaks around the text \" 0\"; it counts as set "
         "(only \"0\" exactly is not)\n"},
        {doc(">", "<frontoffice active=\"1\"><quorvel passwd=\"pw \"/></frontoffice>"),
         "warning: frontoffices/frontoffice[0]/quorvel/passwd: blanks or line breaks around the text (hidden)\n"},
        {doc("><mount_tabelon/>", ""),
         "warning: tray_application/mount_tabelon: written empty: it counts as set (on); write 0 or remove it"},
        {doc(">", "<frontoffice><active> </active></frontoffice>"),
         "warning: frontoffices/frontoffice[0]/active: written empty: it counts as set (on)"},
        // The refresh interval and sync times.
        {doc(" refresh_rate_new=\"90s\">", good_fo),
         "warning: tray_application/refresh_rate_new: not whole seconds: the agent logs \"Invalid refresh_rate used\""},
        {doc("><refresh_rate_new>\n300\n</refresh_rate_new>", good_fo),
         "warning: tray_application/refresh_rate_new: not whole seconds"},
        {doc(" refresh_rate_new=\"00\">", good_fo),
         "warning: tray_application/refresh_rate_new: 0 seconds: cycles follow each other without a pause\n"},
        {doc("><sync_time>06:00</sync_time><sync_time>25:00</sync_time>", good_fo),
         "warning: tray_application/sync_time[1]: \"25:00\" is out of range: cycles that reach it stop before the "
         "front offices (no reports)\n"},
        {doc(" sync_time=\"7:60\">", good_fo), "warning: tray_application/sync_time: \"7:60\" is out of range"},
        {doc("><sync_time>7.30</sync_time><sync_time>7:30:00</sync_time>", good_fo),
         "warning: tray_application/sync_time[1]: \"7:30:00\" is not hours:minutes in digits: skipped\n"},
        {doc("><sync_time/>", good_fo),
         "warning: tray_application/sync_time: holds no time (an empty element, or one with attributes): nothing runs\n"},
        // Front offices.
        {"<c><tray_application/></c>", "warning: frontoffices/frontoffice: no front office: the agent sends no report\n"},
        {doc(">", "<frontoffice active=\"1\" type=\"QV::Client::Tabelon\"><quorvel company=\"a\" host=\"h\"/>"
                  "</frontoffice>"),
         "warning: frontoffices/frontoffice[0]: active, but quorvel has no store, login, passwd set: no report is sent\n"},
        {doc(">", "<frontoffice active=\"1\" type=\"QV::Client::Tabelon\"><quorvel company=\"a\"/></frontoffice>"),
         "warning: frontoffices/frontoffice[0]: active, but no quorvel/store: it is missing from the run map"},
        {doc(">", "<frontoffice active=\"1\"><quorvel company=\"a\"><store/></quorvel></frontoffice>"),
         "warning: frontoffices/frontoffice[0]/quorvel/store: holds elements or attributes, not a text"},
        {doc(">", "<frontoffice active=\"1\"><quorvel company=\"a\"/></frontoffice>"),
         "warning: frontoffices/frontoffice[0]: no type: today's total is always 0\n"},
        {doc(">", "<frontoffice active=\"1\" type=\"qv::client::tabelon\"><quorvel company=\"a\"/></frontoffice>"),
         "warning: frontoffices/frontoffice[0]/type: unknown type \"qv::client::tabelon\": today's total is always 0; "
         "did you mean \"QV::Client::Tabelon\"?\n"},
        {doc(">", "<frontoffice active=\"1\" type=\"QV::Client::Nothing\"><quorvel company=\"a\"/></frontoffice>"),
         "warning: frontoffices/frontoffice[0]/type: unknown type \"QV::Client::Nothing\": today's total is always 0\n"},
        {doc(">", "<frontoffice active=\"1\"><quorvel store=\"S\"/></frontoffice>"),
         "warning: frontoffices/frontoffice[0]: the first front office has no quorvel/company: the agent finds no "
         "server\n"},
        {doc(" custom_dns=\"1\">", "<frontoffice><quorvel company=\"a\"/></frontoffice>"),
         "warning: frontoffices/frontoffice[0]: custom_dns is set but the first front office has no quorvel/host"},
        {doc(">", good_fo + "<frontoffice>text</frontoffice>"),
         "warning: frontoffices/frontoffice[1]: not a map of settings: every cycle stops here"},
        {doc(">", good_fo + "<frontoffice active=\"1\"><quorvel>text</quorvel></frontoffice>"),
         "warning: frontoffices/frontoffice[1]: not a map of settings"},
    };
    for (const auto& c : cases) {
        auto [status, out] = check(c.xml);
        // A search, because other findings may stand around the expected one: refresh_rate_new
        // with line breaks around 300 is reported both for its blanks and for not being whole
        // seconds.
        EXPECT_NE(out.find(c.line), std::string::npos) << c.xml << "\n" << out;
        EXPECT_EQ(status, status_warnings) << c.xml << "\n" << out;
    }
}

TEST_F(ConfigToolCheck, PathsOfActiveFrontOffices) {
    // The path has to be absolute, or each case would end in the note on relative paths before the
    // file system is asked.
    const std::string there = dir.mkdir("pos");
    // Serves twice: as a file that exists for temperature_file, and as something that is not a
    // directory for till_folder.
    dir.write("pos/temp.txt", "21.5\n");
    // Type and identity are complete, so whatever is reported comes from the settings under test
    // and can be compared in full.
    auto fo = [&](const std::string& settings) {
        return doc(">", "<frontoffice type=\"QV::Client::Tabelon\" active=\"1\" " + settings +
                            "><quorvel company=\"a\" store=\"S\" login=\"l\" passwd=\"p\" host=\"h\"/></frontoffice>");
    };
    // Two kinds of silence are covered by one case: watch_files_in_directory="0" is not set, and
    // dir="" is empty. A directory given as temperature_tabelon_file is reported, since that key
    // asks for a regular file.
    struct {
        std::string settings;
        std::string expected;  // the findings, without the count line
    } cases[] = {
        {"dir=\"" + there + "\" watch_files_in_directory=\"" + there + "\" temperature_file=\"" + there +
             "/temp.txt\" dispense_folder=\"" + there + "\"",
         ""},
        {"dir=\"" + there + "/gone\"",
         "warning: frontoffices/frontoffice[0]/dir: \"" + there + "/gone\" is not a directory on this machine\n"},
        {"till_folder=\"" + there + "/temp.txt\"",
         "warning: frontoffices/frontoffice[0]/till_folder: \"" + there + "/temp.txt\" is not a directory on this machine\n"},
        {"watch_files_in_directory=\"/nonexistent/w\"",
         "warning: frontoffices/frontoffice[0]/watch_files_in_directory: \"/nonexistent/w\" is not a directory on this "
         "machine\n"},
        {"temperature_file=\"" + there + "/t2\"",
         "warning: frontoffices/frontoffice[0]/temperature_file: \"" + there + "/t2\" is not a file on this machine\n"},
        {"temperature_tabelon_file=\"" + there + "\"",
         "warning: frontoffices/frontoffice[0]/temperature_tabelon_file: \"" + there + "\" is not a file on this machine\n"},
        {"dispense_folder=\"/nonexistent/d\"",
         "warning: frontoffices/frontoffice[0]/dispense_folder: \"/nonexistent/d\" is not a directory on this machine\n"},
        {"watch_files_in_directory=\"0\" dir=\"\"", ""},
        {"dir=\"data/pos\"",
         "note: frontoffices/frontoffice[0]/dir: relative path \"data/pos\": the agent takes it from the directory it "
         "starts in\n"},
    };
    for (const auto& c : cases) {
        auto [status, out] = check(fo(c.settings));
        // Cuts off the count line. The search starts at size - 2 to step over the final line break
        // and finds the one before the last line: for "a\nb\n" (size 4) it finds position 1, and
        // the first 2 characters, "a\n", are kept. When the count line stands alone there is no
        // earlier break, and the findings are empty.
        std::string findings = out.substr(0, out.rfind('\n', out.size() - 2) + 1);
        if (out.rfind('\n', out.size() - 2) == std::string::npos) findings.clear();
        EXPECT_EQ(findings, c.expected) << c.settings;
        // rfind with position 0 can match only at the start, so this asks whether the expected
        // text begins with "warning". An empty text and a note both go with status_ok.
        EXPECT_EQ(status, c.expected.rfind("warning", 0) == 0 ? status_warnings : status_ok) << c.settings;
    }

    // An inactive front office's paths are not looked at.
    auto [status, out] = check(doc(">", "<frontoffice type=\"x\" dir=\"/nonexistent\"><quorvel company=\"a\"/></frontoffice>"));
    // The company is given because the first front office is checked for it even when inactive;
    // without it the status would be status_warnings.
    EXPECT_EQ(status, status_ok) << out;
}

TEST_F(ConfigToolCheck, ErrorsComeFromTheLoadAndFromTreesTheAgentStopsOn) {
    // The first document fails to load; the others load and then have the wrong shape. Two
    // tray_application elements become a list, so proxy_host can't be looked up below them, and a
    // text in place of frontoffices or quorvel fails the same way.
    struct {
        std::string xml;
        std::string out;
    } cases[] = {
        {"<config><tray_application>\n<refresh_rate_new>90</refresh_rate></tray_application></config>",
         "error: " + dir.path + "/root/etc/config.xml: the agent can't load it: End tag mismatch (refresh_rate != "
         "refresh_rate_new) [Ln: 2, Col: 34]\n1 error, 0 warnings\n"},
        {"<config><tray_application/><tray_application/></config>",
         "error: " + dir.path + "/root/etc/config.xml: Not a map where 'proxy_host' is looked up in "
         "'tray_application/proxy_host': the configuration has another shape than expected; the agent stops at every "
         "cycle\n1 error, 0 warnings\n"},
        {"<config><tray_application/><frontoffices>x</frontoffices></config>",
         "error: " + dir.path + "/root/etc/config.xml: Not a map where 'frontoffice' is looked up in "
         "'frontoffices/frontoffice': the configuration has another shape than expected; the agent stops at every "
         "cycle\n1 error, 0 warnings\n"},
        // The first front office decides server discovery, outside the guarded steps.
        {"<config><tray_application/><frontoffices><frontoffice><quorvel>x</quorvel></frontoffice></frontoffices>"
         "</config>",
         "error: " + dir.path + "/root/etc/config.xml: Not a map where 'company' is looked up in 'quorvel/company': "
         "the configuration has another shape than expected; the agent stops at every cycle\n1 error, 0 warnings\n"},
    };
    for (const auto& c : cases) {
        auto [status, out] = check(c.xml);
        // Full equality also shows that an error ends the check: no finding from a later pass
        // follows it.
        EXPECT_EQ(out, c.out) << c.xml;
        EXPECT_EQ(status, status_errors) << c.xml;
    }

    // Plain XML without tray_application is taken as enciphered and deciphers
    // to garbage, which is printed escaped.
    auto [status, out] = check("<config><frontoffices/></config>");
    EXPECT_EQ(status, status_errors);
    // The text in the middle comes from garbage, so only the start and the end of the output are
    // compared.
    EXPECT_EQ(out.rfind("error: " + dir.path + "/root/etc/config.xml: the agent can't load it: ", 0), 0u) << out;
    EXPECT_NE(out.find(" (the file does not decipher to a configuration with this machine's key)\n1 error, 0 warnings\n"),
              std::string::npos)
        << out;
    // The cast matters where char is signed: a byte above 0x7F would be negative there and fail
    // the comparison. ASSERT stops at the first bad character instead of reporting each one.
    for (char ch : out) ASSERT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << out;
}

TEST_F(ConfigToolCheck, ProtectedFileIsCheckedAsTheProtectedOptionSetReadsIt) {
    // The line breaks around 300 bring warnings in a plain file, as the Warnings test shows. The
    // two front offices use different key attributes, so the message has to name both.
    const std::string xml = "<c><tray_application>\n<refresh_rate_new>\n300\n</refresh_rate_new></tray_application>"
                            "<frontoffices><frontoffice name=\"a\" active=\"1\"/><frontoffice key=\"b\"/>"
                            "</frontoffices></c>";
    std::ostringstream out;
    // The cipher is set up with the fixture's machine_mac, so that the tool can decipher the file
    // as on that machine. Before :: the name config means the namespace, although the fixture has
    // a function of the same name.
    int status = config_tool::check(
        m, config(config::elijah_encipher(xml, config::elijah_init(config_tool_test::machine_mac))), out);
    // The fold leaves one map with the keys a and b, which is then checked as a single front
    // office: it has no quorvel and no active, and its path has no index. The count line leaves
    // out the note.
    EXPECT_EQ(out.str(),
              "warning: frontoffices/frontoffice: 2 front offices are folded by key, name into one map keyed by \"a\", "
              "\"b\": the agent sees one front office without active and reports none (remove key, name)\n"
              "warning: frontoffices/frontoffice: the first front office has no quorvel/company: the agent finds no "
              "server\n"
              "note: frontoffices/frontoffice: not active: only its system_command_on_begin runs\n"
              "0 errors, 2 warnings\n");
    EXPECT_EQ(status, status_warnings) << out.str();
    EXPECT_EQ(out.str().find("refresh_rate_new"), std::string::npos) << "line breaks are removed in a protected file";

    // A file with the marker is announced and checked the same way.
    std::ostringstream out2;
    status = config_tool::check(m, config("<c><tray_application visible=\"0\"/>" + std::string("<frontoffices>") +
                                          good_fo + "</frontoffices></c>"),
                                out2);
    // The file is still plain and good_fo has nothing to report, so the note stands alone. It also
    // shows that a note made before the shape check does not end the check as an error would.
    EXPECT_EQ(out2.str(), "note: " + dir.path +
                              "/root/etc/config.xml: holds visible=\"0\": the agent enciphers this file in place at "
                              "its next load\nno problems found\n");
    EXPECT_EQ(status, status_ok);
}

/*
 * Checks how content is sorted into three kinds and what a load yields for a missing and for a
 * plain file. Loads run on paths in a temporary directory and get the key through a callback, so a
 * test can withhold it and count the requests. Whole trees are compared as the one string describe
 * makes of them.
 */
#include "config/load.h"

#include <gtest/gtest.h>

#include "test_support/test_host.h"

using config::file_kind;

// The marker needs double quotes and exactly 0, so visible='0' and visible="00" stay plain. The
// element name matches in either letter case; content without it, even well-formed XML, counts as
// enciphered.
TEST(Classify, PlainProtectFirstEnciphered) {
    struct {
        std::string content;
        file_kind kind;
    } cases[] = {
        {"<c><tray_application/></c>", file_kind::plain},
        {"<c><TRAY_Application/></c>", file_kind::plain},
        {"<c><tray_application visible=\"0\"/></c>", file_kind::protect_first},
        {"<c><tray_application visible='0'/></c>", file_kind::plain},
        {"<c><tray_application visible=\"00\"/></c>", file_kind::plain},
        {"<c><frontoffices/></c>", file_kind::enciphered},
        {"", file_kind::enciphered},
        {"\x01\x02\xff binary", file_kind::enciphered},
    };
    for (const auto& c : cases) EXPECT_EQ(config::classify(c.content), c.kind) << c.content;
}

TEST(LoadConfiguration, MissingFileFailsWithReason) {
    testing_support::temp_dir dir;
    std::string path = dir.path + "/etc/config.xml";
    try {
        config::load_configuration(path, [] { return std::optional<std::string>(); });
        FAIL() << "loaded a missing file";
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open " + path + ": No such file or directory\n");
    }
}

TEST(LoadConfiguration, PlainFileIsReadWithThePlainOptionSet) {
    testing_support::temp_dir dir;
    std::string path = dir.write("etc/config.xml",
                                 "<config><tray_application refresh_rate_new=\":90\"/>"
                                 "<frontoffices><frontoffice type=\"QV::Client::Tabelon\"><active>1</active>"
                                 "<quorvel store=\"S1\"/></frontoffice></frontoffices></config>");
    int asked = 0;
    config::node tree = config::load_configuration(path, [&] {
        ++asked;
        return std::optional<std::string>();
    });
    EXPECT_EQ(asked, 1);
    // A single frontoffice still becomes a list of one under the plain options, and its attribute
    // type sits beside the child elements as an ordinary key.
    EXPECT_EQ(config::describe(tree),
              "{frontoffices: {frontoffice: [{active: \"1\", quorvel: {store: \"S1\"}, type: \"QV::Client::Tabelon\"}]}, "
              "tray_application: {refresh_rate_new: \":90\"}}");
}

/*
 * Checks which configuration values count as set and what text they yield, then passes such
 * settings through probes::Common to see them take effect in a finished status string.
 */
#include "agent/status_settings.h"

#include <gtest/gtest.h>

#include "test_support/test_host.h"

namespace {

std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "<none>"; }

}  // namespace

// Both "0" and empty text count as not set, while an empty map counts as set.
TEST(StatusSettingsOf, KeysCountOnlyWhenSet) {
    config::node fo(config::map{
        {"temperature_file", "0"},
        {"temperature_tabelon", config::map{}},  // written empty: set
        {"temperature_tabelon_file", "/pos/temp.dat"},
        {"dispense_folder", ""},
        {"quorvel", config::map{{"proxy_host", "HTTP://192.168.0.1"}, {"proxy_port", "0"}, {"proxy_user", "u"},
                                {"proxy_passwd", config::map{}}}},
    });
    auto s = agent::status_settings_of(fo);
    EXPECT_EQ(show(s.temperature_file), "<none>");
    EXPECT_TRUE(s.temperature_tabelon);
    EXPECT_EQ(show(s.temperature_tabelon_file), "'/pos/temp.dat'");
    EXPECT_EQ(show(s.dispense_folder), "<none>");
    EXPECT_EQ(show(s.proxy_host), "'HTTP://192.168.0.1'");
    EXPECT_EQ(show(s.proxy_port), "<none>");
    EXPECT_EQ(show(s.proxy_user), "'u'");
    EXPECT_EQ(show(s.proxy_passwd), "''");  // a map is set but has no text

    // With no quorvel entry at all, the proxy keys are simply not set and nothing is thrown.
    auto none = agent::status_settings_of(config::node(config::map{{"temperature_tabelon", "0"}}));
    EXPECT_FALSE(none.temperature_tabelon);
    EXPECT_EQ(show(none.temperature_tabelon_file), "<none>");
    EXPECT_EQ(show(none.proxy_host), "<none>");
}

TEST(StatusSettingsOf, BuildTheStatusStringOfTheFrontOffice) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    // Node number and reading are picked out of the file's line: 3 and 21.5 become TEMP=3|21.5.
    config::node fo(config::map{{"temperature_file", dir.write("temp.txt", "Node 3 T=21.5\n")}});
    EXPECT_EQ(probes::Common(fake.host, fake.dirs, agent::status_settings_of(fo), {},
                             agent::disk_tool_download(fake.host)),
              "TEMP=3|21.5");
}

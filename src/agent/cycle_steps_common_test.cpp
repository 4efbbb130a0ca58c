/*
 * Checks two adapters and the settings behind one of them: which configuration keys count as set,
 * the status string made from them, and the instant-sales uploads that today's total sets off. The
 * first test needs only a configuration node. The others work in a temporary directory with a fake
 * host, and the upload test also points the server environment variables at a local capture server
 * and clears them at its end.
 */
#include "agent/cycle_steps.h"

#include <gtest/gtest.h>

#include "test_support/capture_server.h"
#include "test_support/test_host.h"

#include <cstdlib>

namespace {

std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "<none>"; }

}  // namespace

TEST(StatusSettingsOf, KeysCountOnlyWhenSet) {
    config::node fo(config::map{
        {"temperature_file", "0"},
        {"temperature_tabelon", config::map{}},  // written empty: set
        {"temperature_tabelon_file", "/pos/temp.dat"},
        {"dispense_folder", ""},
        {"quorvel", config::map{{"proxy_host", "HTTP://192.168.0.1"}, {"proxy_port", "0"}, {"proxy_user", "u"},
                                {"proxy_passwd", config::map{}}}},
    });
    auto s = agent::steps::status_settings_of(fo);
    // The text "0" counts as not set, just as the empty dispense_folder and the "0" of proxy_port
    // do below.
    EXPECT_EQ(show(s.temperature_file), "<none>");
    EXPECT_TRUE(s.temperature_tabelon);
    EXPECT_EQ(show(s.temperature_tabelon_file), "'/pos/temp.dat'");
    EXPECT_EQ(show(s.dispense_folder), "<none>");
    EXPECT_EQ(show(s.proxy_host), "'HTTP://192.168.0.1'");
    EXPECT_EQ(show(s.proxy_port), "<none>");
    EXPECT_EQ(show(s.proxy_user), "'u'");
    EXPECT_EQ(show(s.proxy_passwd), "''");  // a map is set but has no text

    // Without a quorvel map the proxy keys are simply absent, and "0" turns the
    // temperature_tabelon switch off.
    auto none = agent::steps::status_settings_of(config::node(config::map{{"temperature_tabelon", "0"}}));
    EXPECT_FALSE(none.temperature_tabelon);
    EXPECT_EQ(show(none.temperature_tabelon_file), "<none>");
    EXPECT_EQ(show(none.proxy_host), "<none>");
}

// The probe takes node 3 and 21.5 out of the file's line and joins them as 3|21.5.
TEST(CycleCommon, BuildsTheStatusStringOfTheFrontOffice) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    config::node fo(config::map{{"temperature_file", dir.write("temp.txt", "Node 3 T=21.5\n")}});
    EXPECT_EQ(agent::steps::Common(fake.host, fake.dirs, fo), "TEMP=3|21.5");
}

TEST(CycleCommon, TodayTotalMakesTheInstantSalesUploadsWithTheProcessMemory) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    // One scripted reply is enough, because only the Tabelon office gets as far as sending.
    testing_support::capture_server server({testing_support::simple_reply("200 OK", "")});
    ::setenv("QUORVEL_SERVER", "127.0.0.1", 1);
    ::setenv("QUORVEL_SERVER_PORT", std::to_string(server.port).c_str(), 1);
    dir.write("tab/files/data/tblndata.000", "1/31/2015\n");
    dir.write("tab/files/data/fdocheader.000", "      101 H\r\n");
    dir.write("pen/dados/2150131.csv", "Z1,1\n");
    config::node tabelon(config::map{{"type", "QV::Client::Tabelon"}, {"dir", dir.path + "/tab"},
                                     {"use_instant_sales", "1"}});
    // The text in place of a map makes this office fail before it sends anything.
    config::node pennick(config::map{{"type", "QV::Client::Integrators::Pennick"}, {"dir", dir.path + "/pen"},
                                     {"use_instant_sales", "1"}, {"map_sale_locals", "not a map"}});

    agent::steps::integrator_memory memory;
    agent::steps::today_total(fake.host, fake.dirs, memory, tabelon);
    EXPECT_TRUE(memory.tabelon_cleanup_done);
    EXPECT_EQ(server.requests().size(), 1u);
    // Twelve characters are six spaces, 101, a space, H and the carriage return, so the comparison
    // stops just before the line feed.
    EXPECT_EQ(dir.read("start/.tabelon_instant_sales_cache_2015131").substr(0, 12), "      101 H\r");

    // A failed upload fails the handler: the error note, and the total 0.
    integrators::total t = agent::steps::today_total(fake.host, fake.dirs, memory, pennick);
    EXPECT_EQ(t, integrators::total::number(0));
    EXPECT_TRUE(memory.pennick_cleanup_done);
    EXPECT_EQ(dir.read("root/log_error.txt"),
              "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Integrators__Pennick:\n"
              "map_sale_locals is not a map\n\n");
    // Still the one request of the Tabelon upload: the Pennick failure came before any sending.
    EXPECT_EQ(server.requests().size(), 1u);
    ::unsetenv("QUORVEL_SERVER");
    ::unsetenv("QUORVEL_SERVER_PORT");
}

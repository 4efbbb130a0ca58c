#include "integrators/pennick.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "test_support/test_host.h"
#include "test_support/total_print.h"

using config::map;
using config::node;
using integrators::total;

namespace {

// A row of n fields, all "0" but the ones given, with its line end.
std::string row(size_t n, std::map<size_t, std::string> set, const std::string& end = "\r\n") {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        auto it = set.find(i);
        out += it == set.end() ? "0" : it->second;
    }
    return out + end;
}

struct pennick_fixture : ::testing::Test {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    std::string pos = dir.mkdir("pos");
    integrators::controls memory;
    base::server_address address;

    node fo(map extra = {}) {
        extra.emplace("type", node("QV::Client::Integrators::Pennick"));
        extra.emplace("dir", node(pos));
        return node(std::move(extra));
    }
    total run(const node& f) {
        return integrators::QV__Client__Integrators__Pennick__today_sells({fake.host, fake.dirs, memory, address}, f);
    }
};

}  // namespace

TEST(PennickRow, FieldCountsAndMovementTypes) {
    struct {
        std::string row;
        double amount;
    } cases[] = {
        {row(17, {{14, "1"}, {5, "1250"}}), 12.5},
        {row(15, {{13, "1"}, {4, "1250"}, {5, "999"}}), 12.5},
        {row(16, {{13, "1"}, {4, "300"}, {14, "7"}}), 3},
        {row(17, {{14, "7"}, {5, "1250"}}), 0},
        {row(17, {{14, "8"}, {5, "1250"}}), 0},
        {row(17, {{14, "2"}, {5, "1250"}}), 0},
        {row(17, {{14, "07"}, {5, "1250"}}), 12.5},
        {row(17, {{14, " 7"}, {5, "1250"}}), 12.5},
        {row(17, {{14, "1"}, {5, "12,50"}}), 0.12},  // a comma ends a field first
        {row(17, {{14, "1"}, {5, "-1250"}}), -12.5},
        // Three empty fields at the end: 17 fields, not 20.
        {row(17, {{14, "1"}, {5, "1250"}, {13, "9"}, {4, "9"}}, ",,,\r\n"), 12.5},
        // LF alone: the last data byte goes with it, type 27 reads as 2.
        {row(14, {{13, "27"}, {4, "500"}}, "\n"), 0},
        {row(14, {{13, "17"}, {4, "500"}}, "\n"), 5},
        // No line end: the last two data bytes go.
        {row(14, {{13, "123"}, {4, "500"}}, ""), 5},
        {row(14, {{13, "12"}, {4, "500"}}, ""), 0},  // type field now empty: "" is not 7, 8 or 2
        {row(13, {{4, "500"}}), 0},                  // no movement type
        {"", 0},
        {"\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(integrators::pennick_row_amount(c.row), c.amount) << c.row;
}

TEST_F(pennick_fixture, NewestFileByBaseName) {
    EXPECT_EQ(run(fo()), total::number(0)) << "no dados";
    dir.mkdir("pos/dados");
    EXPECT_EQ(run(fo()), total::number(0)) << "no sales file";
    dir.write("pos/dados/2150130.csv", row(17, {{14, "1"}, {5, "100"}}));
    dir.write("pos/dados/2150131.CSV", row(17, {{14, "1"}, {5, "1250"}}) + row(17, {{14, "1"}, {5, "250"}}) +
                                           row(15, {{13, "8"}, {4, "100000"}}));
    dir.write("pos/dados/2150132.txt", row(17, {{14, "1"}, {5, "100000"}}));
    dir.write("pos/dados/2150132csv", row(17, {{14, "1"}, {5, "100000"}}));
    EXPECT_EQ(run(fo()), total::number(15));

    // Byte order, not numeric order: 9 comes after 10.
    testing_support::temp_dir other;
    other.write("dados/10.csv", row(17, {{14, "1"}, {5, "1000"}}));
    other.write("dados/9.csv", row(17, {{14, "1"}, {5, "900"}}));
    EXPECT_EQ(run(node(map{{"dir", node(other.path)}})), total::number(9));
}

TEST_F(pennick_fixture, ActionsLogAndInstantSales) {
    const std::string log = fake.host.config_actions_log;
    dir.write(log.substr(dir.path.size() + 1), std::string(50000, 'x'));
    run(fo());
    EXPECT_TRUE(base::path_exists(log)) << "50000 bytes stay";
    dir.write(log.substr(dir.path.size() + 1), std::string(50001, 'x'));

    // An upload that fails ends the handler: what it did before stays done.
    dir.write("pos/dados/2150131.csv", "Z1,1\n");
    EXPECT_THROW(run(fo(map{{"use_instant_sales", node("1")}, {"map_sale_locals", node("not a map")}})), base::error);
    EXPECT_FALSE(base::path_exists(log)) << "50001 bytes are deleted first";

    dir.write("pos/dados/2150131.csv", row(17, {{14, "1"}, {5, "1250"}}));
    EXPECT_EQ(run(fo(map{{"use_instant_sales", node("0")}})), total::number(12.5)) << "step not run";
}

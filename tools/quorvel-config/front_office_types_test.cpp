/*
 * Runs a table of type names through the exact and the tolerant lookup, then checks how fo_class
 * pairs colons.
 */
#include "front_office_types.h"

#include <gtest/gtest.h>

TEST(ConfigToolFrontOfficeTypes, KnownTypesAndCloseOnes) {
    struct {
        std::string type;
        bool known;
        std::string close;  // "" when none
    } cases[] = {
        {"QV::Client::Tabelon", true, "QV::Client::Tabelon"},
        {"QV__Client__Tabelon", true, "QV::Client::Tabelon"},  // the dispatch keys "__" alike
        {"QV::Client::Integrators::Ostrel_20141023", true, "QV::Client::Integrators::Ostrel_20141023"},
        {"QV::Client::Integrators::Ostrel::Mini", true, "QV::Client::Integrators::Ostrel::Mini"},
        {" QV::Client::Tabelon\n", false, "QV::Client::Tabelon"},
        {"qv::client::integrators::umbrix::mini", false, "QV::Client::Integrators::Umbrix::Mini"},
        {"QV::Client:::Tabelon", false, ""},
        {"QV::Client::Integrators::Ostrel::", false, ""},
        {"Tabelon", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_tool::known_front_office_type(c.type), c.known) << c.type;
        // value_or maps a missing suggestion to "", the table's mark for none. An exactly known
        // type must also suggest itself, in its "::" form.
        EXPECT_EQ(config_tool::close_front_office_type(c.type).value_or(""), c.close) << c.type;
    }
    // Pairs are taken from the left: of the three colons the first two become "__" and the third
    // stays.
    EXPECT_EQ(config_tool::fo_class("a:::b::"), "a__:b__");
}

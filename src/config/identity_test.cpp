/*
 * Builds front offices in memory, reads their identities and checks which keys count as set. The
 * variants start from copies of one complete map and change single keys, so a failure points to
 * the change. A front office without a quorvel entry and one where it is a text mark two different
 * outcomes: five missing keys, or an exception.
 */
#include "config/identity.h"

#include <gtest/gtest.h>

using config::map;
using config::node;

namespace {

node front_office(map quorvel) { return node(map{{"quorvel", node(std::move(quorvel))}}); }

const map full = {{"company", node("ACME")}, {"store", node("7")}, {"login", node("shop")},
                  {"passwd", node("pw")},    {"host", node("shop.example.com")}};

}  // namespace

TEST(Identity, CompleteOnlyWithAllFiveSet) {
    const config::identity id = config::identity_of(front_office(full));
    EXPECT_TRUE(id.complete());
    EXPECT_TRUE(id.missing().empty());
    EXPECT_EQ(id.company.text, "ACME");
    EXPECT_EQ(id.host.set_text(), "shop.example.com");

    // Unset ("" or "0") or absent: missing; a text "0" keeps its text apart from its set text.
    map partial = full;
    partial["store"] = node("0");
    partial["passwd"] = node("");
    partial.erase("host");
    const config::identity p = config::identity_of(front_office(partial));
    EXPECT_FALSE(p.complete());
    // Compares the order too: it follows identity_key_names.
    EXPECT_EQ(p.missing(), (std::vector<std::string>{"store", "passwd", "host"}));
    EXPECT_EQ(p.store.text, "0");
    EXPECT_EQ(p.store.set_text(), "");
    EXPECT_EQ(p.store.set_value(), std::nullopt);
    EXPECT_EQ(p.company.set_value(), "ACME");
    EXPECT_TRUE(p.passwd.present);
    EXPECT_FALSE(p.host.present);

    // A map is set, has no text and is noted as not a text.
    map with_map = full;
    with_map["login"] = node(map{{"x", node("1")}});
    const config::identity m = config::identity_of(front_office(with_map));
    EXPECT_TRUE(m.complete());
    EXPECT_TRUE(m.login.not_text);
    // A map counts as set although it has no text, so the value is present but empty.
    EXPECT_EQ(m.login.set_value(), "");
    EXPECT_FALSE(m.company.not_text);

    EXPECT_EQ(config::identity_of(node(map{})).missing().size(), 5u);
}

// The message must name the key and the path looked up; company is the one named because
// identity_of reads it first.
TEST(Identity, ShapeFaultWhenQuorvelIsNotAMap) {
    try {
        config::identity_of(node(map{{"quorvel", node("text")}}));
        ADD_FAILURE() << "no failure";
    } catch (const config::shape_fault& e) {
        EXPECT_NE(std::string(e.what()).find("'company' is looked up in 'quorvel/company'"), std::string::npos)
            << e.what();
    }
}

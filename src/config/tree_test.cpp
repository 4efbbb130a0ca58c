/*
 * Pins down which values count as set, how path lookups end, and how front offices are gathered.
 * The trees are built by hand from nodes, so no XML is parsed.
 */
#include "config/tree.h"

#include <gtest/gtest.h>

using config::list;
using config::map;
using config::node;

TEST(Tree, SetAndPresent) {
    struct {
        node value;
        bool set;
    } cases[] = {
        {node(""), false}, {node("0"), false}, {node("00"), true}, {node(" 0"), true},
        {node("0.0"), true}, {node("no"), true}, {node(map{}), true}, {node(list{}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(config::is_set(&c.value), c.set) << config::describe(c.value);
    EXPECT_FALSE(config::is_set(nullptr));
    EXPECT_FALSE(config::present(nullptr));
}

// A missing name yields null however much of the path remains, whereas a text or list in the way
// throws. The list under twice holds maps, yet lookup doesn't search its entries.
TEST(Tree, LookupPathsAndShapeFault) {
    node tree(map{{"tray_application", node(map{{"refresh_rate_new", node("300")}})},
                  {"twice", node(list{node(map{}), node(map{})})},
                  {"flat", node("text")}});
    EXPECT_EQ(config::text_of(config::lookup(tree, "tray_application/refresh_rate_new")), "300");
    EXPECT_EQ(config::lookup(tree, "tray_application/missing"), nullptr);
    EXPECT_EQ(config::lookup(tree, "missing/below/absent"), nullptr);
    EXPECT_THROW(config::lookup(tree, "twice/x"), config::shape_fault);
    EXPECT_THROW(config::lookup(tree, "flat/x"), config::shape_fault);
}

// Callers can loop over front offices the same way whether the tree holds none, one map or a list.
TEST(Tree, FrontOfficesSingleMapIsListOfOne) {
    node one(map{{"frontoffices", node(map{{"frontoffice", node(map{{"type", node("A")}})}})}});
    ASSERT_EQ(config::front_offices(one).size(), 1u);
    node two(map{{"frontoffices", node(map{{"frontoffice", node(list{node(map{}), node(map{})})}})}});
    EXPECT_EQ(config::front_offices(two).size(), 2u);
    EXPECT_TRUE(config::front_offices(node(map{})).empty());
}

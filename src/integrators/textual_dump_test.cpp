/*
 * Pins the dump format by comparing whole outputs with literal strings, so a changed blank, comma
 * or line end fails a test. Indentation is spelled as counted blanks, which lets the expected
 * numbers be checked against base + 2 * level. The layout of lists and maps comes first, then
 * scalars and keys, and last the conversion from configuration nodes.
 */
#include "integrators/textual_dump.h"

#include <gtest/gtest.h>

using integrators::dump_list;
using integrators::dump_map;
using integrators::dump_value;
using integrators::textual_dump;

namespace {

std::string blanks(size_t n) { return std::string(n, ' '); }

}  // namespace

// Entries stand at 8 + 2 * 1 = 10 blanks and the closing bracket at 8. The braces in dump_list{0,
// 2} select the initializer list, so this is two entries and not a count and a fill value.
TEST(TextualDump, RunListExamples) {
    EXPECT_EQ(textual_dump(dump_list{0, 2}), "$VAR1 = [\n" + blanks(10) + "0,\n" + blanks(10) + "2\n" + blanks(8) + "];\n");
    EXPECT_EQ(textual_dump(dump_list{}), "$VAR1 = [];\n");
    EXPECT_EQ(textual_dump(integrators::to_dump_value(std::vector<int>{3})),
              "$VAR1 = [\n" + blanks(10) + "3\n" + blanks(8) + "];\n");
}

// The map is at level 1, so its entries stand at 8 + 2 * 2 = 12 blanks and its brace closes at 8 +
// 2 * 1 = 10.
TEST(TextualDump, ListOfOneMap) {
    dump_value v = dump_list{dump_map{{"local", "1"}, {"sale", "A"}}};
    EXPECT_EQ(textual_dump(v), "$VAR1 = [\n" + blanks(10) + "{\n" + blanks(12) + "'local' => '1',\n" + blanks(12) +
                                   "'sale' => 'A'\n" + blanks(10) + "}\n" + blanks(8) + "];\n");
}

TEST(TextualDump, NestedMapIndentsFromItsKey) {
    // The map under 'local' (a level-1 entry) is written with base 8 + 7 + 4:
    // its entries at 25 blanks, its closing brace at 23.
    dump_value v = dump_list{dump_map{{"local", dump_map{{"id", "7"}, {"x", dump_list{}}}}}};
    std::string expected = "$VAR1 = [\n" + blanks(10) + "{\n" + blanks(12) + "'local' => {\n" + blanks(25) +
                           "'id' => '7',\n" + blanks(25) + "'x' => []\n" + blanks(23) + "}\n" + blanks(10) + "}\n" +
                           blanks(8) + "];\n";
    EXPECT_EQ(textual_dump(v), expected);
    // A list under the key 'ab' at level 1: base 8 + 4 + 4 = 16.
    dump_value w = dump_map{{"ab", dump_list{"x"}}, {"e", dump_map{}}};
    // The inner bracket closes at 16 + 2 * 1 = 18 blanks; the empty map stays on its key's line.
    EXPECT_EQ(textual_dump(w), "$VAR1 = {\n" + blanks(10) + "'ab' => [\n" + blanks(20) + "'x'\n" + blanks(18) +
                                   "],\n" + blanks(10) + "'e' => {}\n" + blanks(8) + "};\n");
}

// The number rows sit on both sides of the 10-character limit: -999999999 has exactly 10 and stays
// bare, -1234567890 has 11 and is quoted. A line feed is written raw in both quote styles, while $
// and @ are escaped only between double quotes.
TEST(TextualDump, ScalarsAndQuoting) {
    struct {
        dump_value value;
        std::string body;  // what stands between "$VAR1 = " and ";\n"
    } cases[] = {
        {dump_value(), "undef"},
        {dump_value("1"), "'1'"},
        {dump_value(""), "''"},
        {dump_value("O'Neil"), "'O\\'Neil'"},
        {dump_value("a\\b"), "'a\\\\b'"},
        {dump_value("two\nlines $x @y \"q\""), "'two\nlines $x @y \"q\"'"},
        {dump_value("caf\xc3\xa9"), "\"caf\\x{e9}\""},
        {dump_value("\xe2\x82\xac $5 @a \"q\" \\ it's\n"), "\"\\x{20ac} \\$5 \\@a \\\"q\\\" \\\\ it's\n\""},
        {dump_value("\xf0\x9f\x98\x80"), "\"\\x{1f600}\""},
        {dump_value("latin1 \xe9"), "\"latin1 \\x{e9}\""},
        {dump_value(0), "0"},
        {dump_value(-42), "-42"},
        {dump_value(9999999999LL), "9999999999"},
        {dump_value(-999999999LL), "-999999999"},
        {dump_value(12345678901LL), "'12345678901'"},
        {dump_value(-1234567890LL), "'-1234567890'"},
    };
    for (const auto& c : cases) EXPECT_EQ(textual_dump(c.value), "$VAR1 = " + c.body + ";\n") << c.body;
}

TEST(TextualDump, KeysAreQuotedLikeTexts) {
    dump_value v = dump_map{{"caf\xc3\xa9", 1}, {"it's", dump_value()}};
    // The quoted key's length sets the base of its value, escapes included.
    EXPECT_EQ(textual_dump(v), "$VAR1 = {\n" + blanks(10) + "\"caf\\x{e9}\" => 1,\n" + blanks(10) + "'it\\'s' => undef\n" +
                                   blanks(8) + "};\n");
}

// Compares two dumps, so it checks the conversion alone and leaves the layout to the tests above.
TEST(TextualDump, FromConfigurationNodes) {
    config::node n(config::list{config::node(config::map{{"local", config::node("1")}, {"sale", config::node("A")}})});
    EXPECT_EQ(textual_dump(integrators::to_dump_value(n)), textual_dump(dump_list{dump_map{{"local", "1"}, {"sale", "A"}}}));
}

/*
 * Checks the character classes and the trimming, lower-casing and splitting built on them, using
 * tables of cases. The classes are compared with explicit member lists over every char value. The
 * text cases then pass a class as a function pointer, often the same text with two classes, so
 * that a difference in white space shows in the result.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string digits = "0123456789";
const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

// Each class takes exactly its characters among all 256, whatever the locale;
// the white-space classes differ only where they should.
TEST(TextClasses, ExactlyTheirCharacters) {
    struct {
        const char* name;
        bool (*in_class)(char);
        std::string members;
    } classes[] = {
        {"is_digit", base::is_digit, digits},
        {"is_hex_digit", base::is_hex_digit, digits + "abcdefABCDEF"},
        {"is_letter", base::is_letter, letters},
        {"is_letter_or_digit", base::is_letter_or_digit, letters + digits},
        {"is_word_char", base::is_word_char, letters + digits + "_"},
        {"is_blank", base::is_blank, " \t"},
        {"is_inline_space", base::is_inline_space, " \t\r\f"},
        {"is_space", base::is_space, " \t\n\r\f"},
        {"is_c_space", base::is_c_space, " \t\n\v\f\r"},
    };
    for (const auto& k : classes) {
        // Counts in an int because a char can't reach 256; where char is signed, the values from
        // 128 up become negative ones, which no class may accept.
        for (int i = 0; i < 256; ++i) {
            const char c = static_cast<char>(i);
            EXPECT_EQ(k.in_class(c), k.members.find(c) != std::string::npos) << k.name << " of " << i;
        }
    }
}

TEST(TextClasses, LowerCaseAndTrim) {
    EXPECT_EQ(base::to_lower('A'), 'a');
    EXPECT_EQ(base::to_lower('Z'), 'z');
    EXPECT_EQ(base::to_lower('a'), 'a');
    // '@' and '[' are the ASCII neighbours of 'A' and 'Z', so a range check off by one at either
    // end fails here.
    EXPECT_EQ(base::to_lower('@'), '@');
    EXPECT_EQ(base::to_lower('['), '[');
    EXPECT_EQ(base::to_lower('\xC4'), '\xC4');

    // trimmed is the result of trim and end_trimmed that of trim_end, which leaves the leading
    // characters: " \t1234 \n" gives "1234" and " \t1234".
    struct {
        std::string_view text;
        bool (*in_class)(char);
        std::string_view trimmed, end_trimmed;
    } cases[] = {
        {" \t1234 \n", base::is_space, "1234", " \t1234"},
        {"\v1234\v", base::is_space, "\v1234\v", "\v1234\v"},
        {"\v1234\v", base::is_c_space, "1234", "\v1234"},
        {" x\n", base::is_inline_space, "x\n", " x\n"},
        {" \t\r\f", base::is_inline_space, "", ""},
        {"", base::is_space, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::trim(c.text, c.in_class), c.trimmed) << c.text;
        EXPECT_EQ(base::trim_end(c.text, c.in_class), c.end_trimmed) << c.text;
    }
}

TEST(TextClasses, SplitWords) {
    using words = std::vector<std::string_view>;
    // Runs of separators, also at the ends, give no empty words: "a\vb\n" splits into two words
    // under is_c_space, not three.
    struct {
        std::string_view text;
        bool (*in_class)(char);
        words expected;
    } cases[] = {
        {"  a bb\tccc  ", base::is_blank, {"a", "bb", "ccc"}},
        {"a\vb", base::is_blank, {"a\vb"}},
        {"a\vb\n", base::is_c_space, {"a", "b"}},
        {" \t ", base::is_blank, {}},
        {"", base::is_blank, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(base::split_words(c.text, c.in_class), c.expected) << c.text;
}

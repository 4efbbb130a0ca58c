/*
 * Pins down the form body byte for byte, the choice of its boundary, the conversion to ISO 8859-1
 * and the streaming of a value from a source. A fixed draw function stands in for the random bytes
 * where a redrawn boundary must be predictable. The streamed cases use the body built from the
 * same value in memory as their yardstick.
 */
#include "exchange/form_body.h"

#include "base/error.h"

#include <gtest/gtest.h>

#include <algorithm>

using exchange::build_form_body;
using exchange::form_fields;

TEST(FormBody, TwoFieldsByteExact) {
    auto form = build_form_body({{"company", "ACME"}, {"store", "1"}});
    EXPECT_EQ(form.boundary, "xYzZY");
    EXPECT_EQ(form.body,
              "--xYzZY\r\n"
              "Content-Disposition: form-data; name=\"company\"\r\n\r\nACME\r\n"
              "--xYzZY\r\n"
              "Content-Disposition: form-data; name=\"store\"\r\n\r\n1\r\n"
              "--xYzZY--\r\n");
}

// An empty value still leaves its header's blank line and the line end before the next boundary.
// Only the name is escaped; the line end inside the second value passes as it is.
TEST(FormBody, EmptyValueAndEscapedName) {
    auto form = build_form_body({{"a", ""}, {"q\"b\\", "x\r\ny"}});
    EXPECT_EQ(form.body,
              "--xYzZY\r\n"
              "Content-Disposition: form-data; name=\"a\"\r\n\r\n\r\n"
              "--xYzZY\r\n"
              "Content-Disposition: form-data; name=\"q\\\"b\\\\\"\r\n\r\nx\r\ny\r\n"
              "--xYzZY--\r\n");
}

TEST(FormBody, BoundaryRedrawnUntilNoPartHoldsIt) {
    std::vector<size_t> asked;
    auto draw = [&](size_t n) {
        asked.push_back(n);
        // First choice "AAAA" occurs in the value; the second has "+" and "/"
        // which become "X".
        return n == 3 ? std::string(3, '\0') : std::string("\xfb\xff\xbf" "abc");
    };
    auto form = build_form_body({{"aux_str", "xYzZY and AAAA"}}, draw);
    // The k-th redraw asks for 3k bytes, hence 3 and then 6; multiples of three also keep Base64
    // padding out of the boundary.
    EXPECT_EQ(asked, (std::vector<size_t>{3, 6}));
    EXPECT_EQ(form.boundary, "XXXXYWJj");
    EXPECT_EQ(form.body, "--XXXXYWJj\r\nContent-Disposition: form-data; name=\"aux_str\"\r\n\r\n"
                         "xYzZY and AAAA\r\n--XXXXYWJj--\r\n");
}

// The value holds the default boundary, which forces a draw from the system's random source: 3
// bytes make 4 Base64 characters.
TEST(FormBody, RandomBoundaryIsFourLettersOrDigits) {
    auto form = build_form_body({{"v", "has xYzZY inside"}});
    ASSERT_EQ(form.boundary.size(), 4u);
    for (char c : form.boundary) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << form.boundary;
}

TEST(FormBody, Latin1Conversion) {
    // The pair c3 a9 decodes to (3 * 64) + 41 = 233, the single byte e9. In the seventh row from
    // the euro sign's kind of lead byte, e9 announces three bytes but t does not continue it, so
    // e9 passes unchanged.
    struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xe9"},
        {"\xc2\xa0\xc3\xbf", "\xa0\xff"},
        {"\xe2\x82\xac", std::nullopt},       // euro sign
        {"\xf0\x9f\x98\x80", std::nullopt},   // above the BMP
        {"\xe9t\xe9", "\xe9t\xe9"},           // not UTF-8: taken as ISO 8859-1 already
        {"A\xc3", "A\xc3"},                   // truncated sequence
        {"\xc0\xaf", "\xc0\xaf"},             // overlong form
        {"\xed\xa0\x80", "\xed\xa0\x80"},     // surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(exchange::to_latin1(c.in), c.out) << c.in;
}

TEST(FormBody, WideCharacterRefusedInTextButNotInBytes) {
    try {
        build_form_body({{"company", "ACME"}, {"store", "12\xe2\x82\xac"}});
        FAIL() << "no error";
    } catch (const base::error& e) {
        EXPECT_STREQ(e.what(), "Field 'store' holds a character that ISO-8859-1 can't carry");
    }
    // The third member marks the value as bytes, which skips the conversion, so the same euro sign
    // goes out as its three UTF-8 bytes.
    auto form = build_form_body({{"aux_str", "\xe2\x82\xac", true}});
    EXPECT_NE(form.body.find("\r\n\r\n\xe2\x82\xac\r\n"), std::string::npos);
}

namespace {

// A source over text that hands out at most step bytes per read, and fails
// after fail_after bytes when that is set.
struct text_source {
    std::string text;
    size_t step, at = 0, fail_after = std::string::npos;
    exchange::value_source source;
    // The callbacks capture this, so the object must stay where it was built; a copy's callbacks
    // would still move the first one's position. contains stays unset, which makes the boundary
    // search read the bytes through.
    text_source(std::string t, size_t s) : text(std::move(t)), step(s) {
        source.size = text.size();
        source.rewind = [this] { at = 0; };
        source.read = [this](char* buf, size_t max) -> long {
            if (at >= fail_after) return -1;
            // At the end of the text the minimum is 0, which is how a source reports that it has
            // no more.
            const size_t n = std::min({max, step, text.size() - at});
            text.copy(buf, n, at);
            at += n;
            return static_cast<long>(n);
        };
    }
};

}  // namespace

// A value read from a source while it is sent makes the very body that the
// value given as text makes, boundary included: a boundary that lies across
// two reads, or right at the value's end, is found as well.
TEST(FormBody, StreamedValueMakesTheSameBody) {
    // The value ending in xYzZ is a near miss that must keep the default boundary, while those
    // with both AAAA and xYzZY force two redraws. The 70000 leading characters put the match
    // beyond the first read even at the largest step.
    const std::vector<std::string> values = {
        "", "plain rows\r\n", "xYzZY", "rows xYzZY rows", "ends with xYzZ", "ends with xYzZY",
        std::string(70000, 'r') + "xYzZY" + std::string(10, 'r'), "AAAA and xYzZY", "AAAAxYzZYAA",
    };
    for (const std::string& value : values) {
        // Steps of 1 to 3 bytes are shorter than the five-character boundary, so a match there has
        // to be pieced together from several reads.
        for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(65536)}) {
            auto draws = [](size_t n) { return n == 3 ? std::string(3, '\0') : std::string("\xfb\xff\xbf" "abc"); };
            const auto plain = build_form_body({{"company", "ACME"}, {"instant_sales", value, true}}, draws);
            text_source src(value, step);
            form_fields fields = {{"company", "ACME"}, {"instant_sales", "", true, &src.source}};
            const auto streamed = build_form_body(fields, draws);
            EXPECT_EQ(streamed.boundary, plain.boundary) << value << " step " << step;
            EXPECT_EQ(streamed.source, &src.source);
            // body stops right after the streamed field's header and after starts with the line
            // end that follows the value, so the three join without a seam.
            EXPECT_EQ(streamed.body + value + streamed.after, plain.body) << value << " step " << step;
            EXPECT_EQ(streamed.size(), plain.body.size());
            EXPECT_EQ(src.at, 0u) << "rewound after the search";
        }
    }
    // A field after the streamed one goes after it.
    text_source src("rows", 2);
    // The search looks at the streamed part last, but the body keeps the field order: c and the
    // closing line end up in after.
    const auto middle = build_form_body({{"a", "1"}, {"b", "", true, &src.source}, {"c", "3"}});
    EXPECT_EQ(middle.body + "rows" + middle.after,
              build_form_body({{"a", "1"}, {"b", "rows", true}, {"c", "3"}}).body);
}

TEST(FormBody, FailingSourceGivesNoBoundary) {
    text_source src("rows rows rows", 4);
    src.fail_after = 8;
    // Two reads of 4 bytes succeed and the third fails, 8 bytes into a text of 14. The search then
    // gives up before source is set in the result.
    const auto form = build_form_body({{"company", "ACME"}, {"instant_sales", "", true, &src.source}});
    EXPECT_EQ(form.boundary, "");
    EXPECT_EQ(form.source, nullptr);
}

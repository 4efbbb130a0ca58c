#include "integrators/readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support/test_host.h"

using integrators::field;

namespace {

std::string show(field f) { return f ? "\"" + std::string(*f) + "\"" : "absent"; }

// Sets TZ for one test and puts the old value back.
struct scoped_tz {
    std::string old;
    bool had;
    explicit scoped_tz(const char* tz) {
        const char* o = std::getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~scoped_tz() {
        if (had)
            ::setenv("TZ", old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

}  // namespace

TEST(NumericValue, Table) {
    const double inf = INFINITY;
    struct {
        const char* text;
        double value;
    } cases[] = {
        {"12,50", 12},     {"0x1A", 0},       {".5", 0.5},        {"3e2x", 300},     {"", 0},
        {"abc", 0},        {"-", 0},          {".", 0},           {".e5", 0},        {"e5", 0},
        {"5.", 5},         {"1e", 1},         {"1e+", 1},         {"1.5E2", 150},    {"2.5e-3", 0.0025},
        {"  -7.25abc", -7.25}, {"+3", 3},     {" \t\n\r\f12", 12}, {"\v5", 0},       {"- 5", 0},
        {"007", 7},        {"0.05", 0.05},    {"10.50", 10.5},    {"   1250 ", 1250}, {"1 2", 1},
        {"inf", inf},      {"-Infinity", -inf}, {"INFx", inf},    {"in", 0},         {"1e400", inf},
        {"-1e400", -inf},  {"1e-400", 0},     {"0.1", 0.1},       {"0.30000000000000004", 0.30000000000000004},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"9007199254740993", 9007199254740992.0}, {"        12.5", 12.5}, {"   -0.75    ", -0.75},
        {"  \t12.5", 12.5}, {"1.2.3", 1.2},  {"--5", 0},  {"12.50e1", 125}, {"999999999999999", 999999999999999.0},
        {"0.000000000000001", 1e-15},
    };
    for (const auto& c : cases) EXPECT_EQ(integrators::numeric_value(std::string_view(c.text)), c.value) << c.text;
    EXPECT_TRUE(std::isnan(integrators::numeric_value(std::string_view("nan"))));
    EXPECT_TRUE(std::isnan(integrators::numeric_value(std::string_view(" -NaN(1)"))));
    EXPECT_EQ(integrators::numeric_value(field()), 0);
}

// Every decimal the point of sale can write must round exactly as the C
// library's conversion does, the fast path for short numbers included.
TEST(NumericValue, AgreesWithStrtod) {
    std::mt19937_64 random(42);
    for (int i = 0; i < 20000; ++i) {
        int int_digits = static_cast<int>(random() % 12);
        int frac_digits = static_cast<int>(random() % 12);
        std::string text;
        if (random() % 2) text += '-';
        for (int d = 0; d < int_digits; ++d) text += static_cast<char>('0' + random() % 10);
        if (frac_digits) {
            text += '.';
            for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + random() % 10);
        }
        if (random() % 5 == 0) text += "e" + std::to_string(static_cast<int>(random() % 40) - 20);
        double expected = std::strtod(text.c_str(), nullptr);
        if (random() % 3 == 0) text.insert(0, random() % 9, ' ');
        EXPECT_EQ(integrators::numeric_value(std::string_view(text)), expected) << text;
    }
}

TEST(Fields, FixedColumnAndTrim) {
    struct {
        const char* line;
        size_t col, width;
        field expected;
    } cases[] = {
        {"abc\n", 1, 10, "bc\n"}, {"abc\n", 4, 2, ""}, {"abc\n", 5, 2, std::nullopt},
        {"abcdef", 2, 3, "cde"},  {"", 0, 9, ""},      {"", 1, 1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(integrators::fixed_field(c.line, c.col, c.width), c.expected) << c.line << " at " << c.col;

    struct {
        field text, expected;
    } trims[] = {
        {" \t a b \r\n\f", "a b"}, {"\va\v", "\va\v"}, {"   ", ""}, {std::nullopt, std::nullopt}, {"x", "x"},
    };
    for (const auto& c : trims) EXPECT_EQ(integrators::trim(c.text), c.expected) << show(c.text);
    EXPECT_EQ(integrators::trim_end(" 1:3,7  \r\n"), " 1:3,7");
}

TEST(Fields, CommaFieldsDropOnlyTrailingEmpties) {
    using v = std::vector<std::string_view>;
    struct {
        const char* line;
        v expected;
    } cases[] = {
        {"a,,b,,", {"a", "", "b"}},
        {"a,,b,,\n", {"a", "", "b", "", "\n"}},
        {",a", {"", "a"}},
        {",,,", {}},
        {"", {}},
        {"3,x,\"Gross Sales\",y,1500.00\r\n", {"3", "x", "\"Gross Sales\"", "y", "1500.00\r\n"}},
    };
    for (const auto& c : cases) EXPECT_EQ(integrators::comma_fields(c.line), c.expected) << c.line;
}

TEST(Lines, SplitKeepsLineEnds) {
    using v = std::vector<std::string_view>;
    EXPECT_EQ(integrators::split_lines("a\r\nb\nc"), (v{"a\r\n", "b\n", "c"}));
    EXPECT_EQ(integrators::split_lines("\n\n"), (v{"\n", "\n"}));
    EXPECT_EQ(integrators::split_lines(""), v{});
}

// A reader that takes over the block of a spent one reads its own file
// exactly, small or with a line longer than the block; the spent reader
// reads no more. A spent reader with a small buffer, or a file that can't be
// opened, leaves the spent reader as it was.
TEST(Lines, ReaderTakesOverASpentBlock) {
    testing_support::temp_dir dir;
    std::string big_content;
    for (int i = 0; i < 3000; ++i) big_content += std::string(99, 'b') + "\n";
    const std::string big = dir.write("big.txt", big_content + std::string(200, 'c'));
    const std::string small = dir.write("small.txt", "one\r\ntwo\nthree");
    std::string long_line = "x\n";
    for (int i = 0; i < 200000; ++i) long_line += static_cast<char>('a' + i % 26);
    long_line += "\r\nend";
    const std::string longer = dir.write("long.txt", long_line);

    for (const std::string* path : {&small, &longer}) {
        const std::string content = *path == small ? "one\r\ntwo\nthree" : long_line;
        integrators::line_reader spent(big);
        std::string_view line;
        ASSERT_TRUE(spent.next(line));
        integrators::line_reader reader(*path, std::move(spent));
        EXPECT_FALSE(spent.opened());
        EXPECT_FALSE(spent.next(line));
        std::string joined;
        while (reader.next(line)) joined.append(line);
        EXPECT_EQ(joined, content) << *path;
    }

    integrators::line_reader spent_small(small);
    integrators::line_reader reader(big, std::move(spent_small));
    std::string_view line;
    ASSERT_TRUE(spent_small.next(line));
    EXPECT_EQ(line, "one\r\n");
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line.size(), 100u);
    integrators::line_reader none(dir.path + "/missing", std::move(spent_small));
    EXPECT_FALSE(none.opened());
    ASSERT_TRUE(spent_small.next(line));
    EXPECT_EQ(line, "two\n");
}

// Lines crossing block boundaries, some longer than the room the reader
// keeps for a cut line, one longer than a block, and a last line without its
// end come out exactly as split_lines cuts the whole text.
TEST(Lines, ReaderStreamsLikeSplit) {
    testing_support::temp_dir dir;
    std::string content;
    std::mt19937 random(7);
    for (int i = 0; i < 40000; ++i) {
        content.append(random() % 150, static_cast<char>('a' + i % 26));
        if (i % 1000 == 17) content.append(3000 + random() % 9000, 'M');
        content += (i % 3 == 0) ? "\r\n" : "\n";
        if (i == 20000) content.append(3 << 20, 'L'), content += '\n';
    }
    content += "last";
    const std::string path = dir.write("big.txt", content);

    std::vector<std::string_view> expected = integrators::split_lines(content);
    integrators::line_reader reader(path);
    ASSERT_TRUE(reader.opened());
    std::string_view line;
    size_t n = 0;
    while (reader.next(line)) {
        ASSERT_LT(n, expected.size());
        ASSERT_EQ(line, expected[n]) << "line " << n;
        ++n;
    }
    EXPECT_EQ(n, expected.size());

    // In blocks of whole lines, and both ways mixed.
    integrators::line_reader blocks(path);
    std::string joined;
    std::string_view some;
    for (int i = 0; blocks.next_lines(some); ++i) {
        ASSERT_TRUE(some.ends_with('\n') || joined.size() + some.size() == content.size()) << "block " << i;
        EXPECT_EQ(blocks.offset_of(some.data()), joined.size());
        joined.append(some);
        if (i % 2 && blocks.next(line)) joined.append(line);
    }
    EXPECT_EQ(joined, content);

    integrators::line_reader missing(dir.path + "/missing");
    EXPECT_FALSE(missing.opened());
    EXPECT_FALSE(missing.next(line));
    EXPECT_FALSE(missing.next_lines(line));
}

// A file without line ends is one line, and the buffer that holds it grows
// to the file's size at most: never to a multiple of it.
TEST(Lines, BufferNeverOutgrowsTheFile) {
    testing_support::temp_dir dir;
    for (size_t size : {size_t(0), size_t(1), size_t(100), size_t(131071), size_t(131072), size_t(131073),
                        size_t(300000), size_t(1 << 20)}) {
        for (const char* end : {"", "\n"}) {
            std::string content(size, 'x');
            content += end;
            const std::string path = dir.write("flat.txt", content);
            integrators::line_reader reader(path);
            std::string_view line;
            std::string got;
            size_t lines = 0;
            while (reader.next(line)) got.append(line), ++lines;
            EXPECT_EQ(got, content) << size << end;
            EXPECT_EQ(lines, content.empty() ? 0u : 1u) << size << end;
            EXPECT_LE(reader.capacity, std::max<size_t>(content.size() + 1, 131072)) << size << end;
        }
    }
}

// The same lines as split_lines, whether their lengths repeat or not: the
// guess at the next line end must never skip one.
TEST(Lines, ForEachLineLikeSplit) {
    std::mt19937 random(11);
    const std::vector<std::string> texts = {
        "", "\n", "a", "abc\r\n", "no end", std::string(40, 'x') + "\n" + std::string(40, 'y'),
        // Equal lengths, then a line end moved earlier by one, by fifteen, into the last 16 bytes.
        [] {
            std::string t;
            for (int i = 0; i < 6; ++i) t += std::string(98, 'a' + i) + "\r\n";
            t += std::string(60, 'q') + "\n" + std::string(39, 'r') + "\n";  // 100 bytes in all, two lines
            t += std::string(97, 's') + "\n\n";                                // 99 and 1
            t += std::string(84, 't') + "\n" + std::string(14, 'u') + "\n";  // an end in the overlap
            t += std::string(17, 'v') + "\n" + std::string(81, 'w') + "\n";
            return t + std::string(99, 'z');                                  // last without end
        }(),
    };
    std::vector<std::string> all = texts;
    for (int k = 0; k < 300; ++k) {
        std::string t;
        const size_t length = 1 + random() % 120;
        for (int i = 0; i < 50; ++i) {
            const size_t l = random() % 4 ? length : random() % 200;
            for (size_t j = 0; j < l; ++j) t += random() % 40 ? static_cast<char>('a' + random() % 26) : '\0';
            t += random() % 5 ? "\n" : "\r\n";
        }
        if (random() % 2) t += "tail";
        all.push_back(t);
    }
    for (const std::string& t : all) {
        std::vector<std::string_view> got;
        integrators::for_each_line(t, [&](const char* b, const char* e) {
            got.emplace_back(b, static_cast<size_t>(e - b));
        });
        EXPECT_EQ(got, integrators::split_lines(t)) << t;
    }
}

// The branch-free reading of fixed-column numbers gives numeric_value's
// own result for every shape of field, the usual and the odd.
TEST(NumericValue, FixedFieldsAsTheFullRules) {
    const std::vector<std::string> fields = {
        "       12.34", "        0.00", "           1", "           0", "            ", "  123456.789",
        "12345678.901", "123456789012", "000000012.50", "      -12.34", "      +12.34", "       12.3x",
        "      12. 34", "       .5000", "        5.  ", "       12,50", "      1.2.3 ", "     1e3    ",
        "    1E3     ", "       inf  ", "         nan", "  \t   12.50", "     12  34 ", "\0\0\0\0\0\0\0\0\0\0\0\0",
        "          \r\n", "   1234567890", "         12.",
    };
    for (std::string f : fields) {
        f.resize(12, ' ');
        const std::string line = std::string(4, '#') + f;  // bytes before the field may be anything
        const double fast = integrators::fixed_numeric_value<12>(line.data() + 4);
        const double full = integrators::numeric_value(std::string_view(f));
        EXPECT_TRUE(fast == full || (std::isnan(fast) && std::isnan(full))) << "'" << f << "'";
        EXPECT_EQ(std::signbit(fast), std::signbit(full)) << "'" << f << "'";
    }
    // Random fields of every width: digits (up to the whole field), blanks, a
    // point, now and then anything.
    std::mt19937 random(5);
    const std::string alphabet = "0123456789       ..-+eE,x\t";
    for (int k = 0; k < 50000; ++k) {
        char buf[32];
        for (char& c : buf) c = alphabet[random() % alphabet.size()];
        if (random() % 2) {  // the usual shape
            const int digits = 1 + static_cast<int>(random() % 16);
            for (int i = 0; i < 16; ++i) buf[16 + i] = ' ';
            for (int i = 0; i < digits; ++i) buf[31 - i] = static_cast<char>('0' + random() % 10);
            if (random() % 2 && digits > 2) buf[31 - 2] = '.';
        }
        const double d16 = integrators::fixed_numeric_value<16>(buf + 16);
        const double d12 = integrators::fixed_numeric_value<12>(buf + 20);
        const double d8 = integrators::fixed_numeric_value<8>(buf + 24);
        const double d6 = integrators::fixed_numeric_value<6>(buf + 26);
        EXPECT_EQ(d16, integrators::numeric_value(std::string_view(buf + 16, 16))) << std::string(buf + 16, 16);
        EXPECT_EQ(d12, integrators::numeric_value(std::string_view(buf + 20, 12))) << std::string(buf + 20, 12);
        EXPECT_EQ(d8, integrators::numeric_value(std::string_view(buf + 24, 8))) << std::string(buf + 24, 8);
        EXPECT_EQ(d6, integrators::numeric_value(std::string_view(buf + 26, 6))) << std::string(buf + 26, 6);
    }
}

// A sales file that is not a regular file reads as a file that can't be
// opened: a FIFO without a writer can't hold the reader, a device (through
// a link, as a name in a sales folder would be) can't feed it without end.
TEST(Lines, OnlyRegularFilesAreRead) {
    testing_support::temp_dir dir;
    ASSERT_EQ(::mkfifo((dir.path + "/fifo.csv").c_str(), 0666), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir.path + "/zero.csv").c_str()), 0);
    dir.mkdir("folder.csv");
    dir.write("real.csv", "a\nb\n");
    ASSERT_EQ(::symlink((dir.path + "/real.csv").c_str(), (dir.path + "/link.csv").c_str()), 0);
    for (const char* name : {"fifo.csv", "zero.csv", "folder.csv"}) {
        integrators::line_reader reader(dir.path + "/" + name);
        EXPECT_FALSE(reader.opened()) << name;
    }
    integrators::line_reader linked(dir.path + "/link.csv");  // links are followed
    std::string_view line;
    ASSERT_TRUE(linked.next(line));
    EXPECT_EQ(line, "a\n");
}

TEST(Dates, TodayIsLocalDateOfHostClock) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    {
        scoped_tz tz("UTC0");
        fake.clock = 1422662400;  // 2015-01-31 00:00:00 UTC
        EXPECT_EQ(integrators::today_date(fake.host), "150131");
    }
    {
        scoped_tz tz("EST5");  // five hours behind: still 30 January there
        fake.clock = 1422662400 + 3600;
        EXPECT_EQ(integrators::today_date(fake.host), "150130");
    }
}

TEST(NumberText, PrintfG15) {
    struct {
        double value;
        const char* text;
    } cases[] = {
        {1234.5, "1234.5"}, {17, "17"},           {0.1 + 0.2, "0.3"},  {1e15, "1e+15"},
        {1e14, "100000000000000"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5, "-2.5"},
        {0, "0"},          {INFINITY, "inf"},     {18, "18"},
    };
    for (const auto& c : cases) EXPECT_EQ(integrators::number_text(c.value), c.text) << c.text;
}

TEST(Names, PatternsAndSuffixes) {
    struct {
        const char* name;
        bool day_file;  // "c", six digits, ".000", whole name, case folded
        bool table;     // "tbln", four digits, ".", anything after, case kept
    } cases[] = {
        {"c150131.000", true, false}, {"C150131.000", true, false}, {"c15013.000", false, false},
        {"c150131.0000", false, false}, {"c1501x1.000", false, false}, {"tbln0012.", false, true},
        {"tbln0012.dat", false, true}, {"TBLN0012.dat", false, false}, {"tbln00123.dat", false, false},
        {"tbln0012dat", false, false}, {".", false, false}, {"..", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(integrators::name_matches(c.name, "c", 6, ".000", true, true), c.day_file) << c.name;
        EXPECT_EQ(integrators::name_matches(c.name, "tbln", 4, ".", false, false), c.table) << c.name;
    }
    EXPECT_TRUE(integrators::ends_with_folded("2150131.CsV", ".csv"));
    EXPECT_FALSE(integrators::ends_with_folded("2150131csv", ".csv"));
    EXPECT_FALSE(integrators::ends_with_folded("csv", ".csv"));
}

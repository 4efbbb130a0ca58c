#include "integrators/tabelon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "integrators/readers.h"
#include "test_support/test_host.h"
#include "test_support/total_print.h"

using config::map;
using config::node;
using integrators::total;

namespace {

// Whether adding fails, with the one error that adding details can raise.
template <typename Adding>
bool fails(Adding adding) {
    try {
        adding();
        return false;
    } catch (const base::error& e) {
        EXPECT_STREQ(e.what(), "Illegal division by zero");
        return true;
    }
}

std::string put(std::string line, size_t col, const std::string& text) {
    if (line.size() < col + text.size()) line.resize(col + text.size(), ' ');
    line.replace(col, text.size(), text);
    return line;
}

std::string right(const std::string& text, size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// A header line of 95 bytes and its end.
std::string header(const std::string& number, const std::string& type = "1", const std::string& state = "F",
                   const std::string& end = "\r\n") {
    std::string line(95, ' ');
    line = put(line, 0, number);
    line = put(line, 57, type);
    line = put(line, 94, state);
    return line + end;
}

// A detail line of 97 bytes and its end; the amounts are right-aligned.
std::string detail(const std::string& number, const std::string& op, const std::string& q, const std::string& p,
                   const std::string& d = "0", const std::string& o = "0", const std::string& v = "0",
                   const std::string& end = "\r\n") {
    std::string line(97, ' ');
    line = put(line, 0, number);
    line = put(line, 13, op);
    line = put(line, 47, right(q, 8));
    line = put(line, 55, right(p, 12));
    line = put(line, 67, right(d, 12));
    line = put(line, 79, right(o, 12));
    line = put(line, 91, right(v, 6));
    return line + end;
}

// An open-table file of size bytes with amount at bytes 156 to 163.
std::string table_file(size_t size, double amount) {
    std::string bytes(size, '\x11');
    if (size >= 164) {
        uint64_t bits;
        std::memcpy(&bits, &amount, 8);
        for (int i = 0; i < 8; ++i) bytes[156 + i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    }
    return bytes;
}

struct tabelon_fixture : ::testing::Test {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    std::string pos;  // frontoffice dir
    integrators::controls memory;
    base::server_address address;

    tabelon_fixture() {
        fake.clock = 1422662400 + 12 * 3600;  // 31 January 2015, noon UTC: "150131" in every zone
        pos = dir.mkdir("pos");
    }
    std::string data(const std::string& name, const std::string& content) {
        return dir.write("pos/files/data/" + name, content);
    }
    std::string temp(const std::string& name, const std::string& content) {
        return dir.write("pos/temp/" + name, content);
    }
    node fo(map extra = {}) {
        extra.emplace("type", node("QV::Client::Tabelon"));
        extra.emplace("dir", node(pos));
        return node(std::move(extra));
    }
    total run(const node& f) {
        return integrators::QV__Client__Tabelon__today_sells({fake.host, fake.dirs, memory, address}, f);
    }
    double number(const node& f) {
        total t = run(f);
        EXPECT_TRUE(t.is_number());
        return t.is_number() ? t.as_number() : NAN;
    }
};

}  // namespace

TEST_F(tabelon_fixture, DetailSumsFollowTheHeaders) {
    data("fdocheader.000", header("   1234  ", "4") +      // type 4: ignored, number trimmed
                               header("2", "1", "T") +     // state T: ignored
                               header("3", "1", "t") +     // lower-case t: counted
                               header("4", " ", "F") +     // counted
                               header("5", "", "", "\n"));  // short of column 57 and 94: counted
    data("fdocdetail.000", detail("1234     ", "1", "1", "1000") +   // same document as "   1234  "
                               detail("2", "1", "1", "1000") +
                               detail("3", "1", "2", "10.50", "0.50", "1", "20") +  // 18, net 15
                               detail("4", "1", "1", "12,50") +                    // 12
                               detail("4", "1", "", "99") +                        // blank quantity: 0
                               detail("4", "0", "1", "1000") +                     // operation 0
                               detail("4", " ", "1", "1000") +                     // blank operation
                               detail("4", "2", "1", "1000") +
                               detail("5", "1", "1", "3", "0", "0", "0", "\n") +   // 3
                               std::string(13, '5') + "\n");                       // operation absent
    EXPECT_EQ(number(fo()), 18 + 12 + 3);
    EXPECT_EQ(number(fo(map{{"today_total_without_vat", node("1")}})), 15 + 12 + 3);
    EXPECT_EQ(number(fo(map{{"today_total_without_vat", node("0")}})), 18 + 12 + 3);
}

// Header lines end in a line feed only: a CR alone joins two lines into
// one, read from the first one's columns; the last line may have no end.
TEST_F(tabelon_fixture, HeaderLineEnds) {
    data("fdocdetail.000", detail("1", "1", "1", "1") + detail("2", "1", "1", "2") + detail("3", "1", "1", "4"));
    const std::vector<std::pair<std::string, double>> cases = {
        {header("1", "4", "F", "\n") + header("2", "1", "T", ""), 4},
        {header("1", "4", "F", "\r\n") + header("2", "1", "T", "\r\n"), 4},
        {header("1", "4", "F", "\r") + header("2", "1", "T", ""), 2 + 4},
        {header("1", "1", "F", "\r") + header("2", "4", "F", "\n") + header("3", "4", "F", ""), 1 + 2},
    };
    for (const auto& [headers, expected] : cases) {
        data("fdocheader.000", headers);
        EXPECT_EQ(number(fo()), expected) << testing::PrintToString(headers);
    }
}

// Detail lines of ignored and counted documents may alternate.
TEST_F(tabelon_fixture, IgnoredDocumentsInAnyOrder) {
    data("fdocheader.000", header("  77", "4") + header("78"));
    data("fdocdetail.000", detail("77", "1", "1", "1000") + detail("78", "1", "1", "1") +
                               detail("   77", "1", "1", "1000") + detail("78", "1", "1", "2") +
                               detail("77", "0", "1", "1000") + detail("77", "1", "1", "1000") +
                               detail("078", "1", "1", "1000"));  // "078" is another document
    EXPECT_EQ(number(fo()), 1 + 2 + 1000);
}

// The sums keep the order of operations: q * ((p - d) - o), then / (v/100 + 1).
TEST_F(tabelon_fixture, DoubleArithmeticInOrder) {
    data("fdocheader.000", header("1"));
    // Each other grouping (q*p - q*d - q*o, q*(p - (d + o)), t*100/(100 + v), ...) rounds differently.
    data("fdocdetail.000", detail("1", "1", "6", "6.27", "2.916", "1.623", "6"));
    EXPECT_EQ(number(fo()), 10.385999999999997);
    EXPECT_EQ(number(fo(map{{"today_total_without_vat", node("yes")}})), 9.798113207547168);
}

// A detail line's document is its 9 bytes with white space (blank, tab, CR,
// form feed; not the vertical tab) cut at both ends, wherever it sits.
TEST(DetailSums, DocumentNumbersTrimmed) {
    const integrators::text_set ignore = {"7", "12"};
    const std::vector<std::pair<std::string, bool>> cases = {
        {"        7", true},  {"7        ", true},  {"   7     ", true},  {"     12  ", true},
        {"\t       7", true}, {"       \r7", true}, {"\f  7\t    ", true}, {"  \t 12 \r ", true},
        {"         ", false}, {"        \t", false}, {"      1 2", false}, {"       07", false},
        {"       7\v", false}, {"\v       7", false}, {"123456789", false}, {"        8", false},
    };
    for (const auto& [number, ignored] : cases) {
        const std::string line = detail(number, "1", "1", "5");
        integrators::detail_adder at_once(ignore, false), single(ignore, false);
        at_once.add_lines(line + line);
        single.add(line);
        const double expected = ignored ? 0 : 5;
        EXPECT_EQ(at_once.sums.total_w_tax, 2 * expected) << '"' << number << '"';
        EXPECT_EQ(single.sums.total_w_tax, expected) << '"' << number << '"';
    }
}

// Lines added all at once, lines with every field whole on a way of their
// own, the values of repeated fields remembered: the sums are bit for bit
// those of the rules applied to each line in file order, whatever the lines
// hold (short lines, fields cut by the line end, CR, zero bytes, odd
// numbers, many distinct values).
TEST(DetailSums, FastPathAndRememberedFieldsChangeNothing) {
    std::mt19937 random(3);
    const std::vector<std::string> numbers = {"1.50", "0.00", "12", "", "1e2", "-3", "12,5", ".5", "x", "0.0",
                                              "  7", "99999999.99", "23.00", "13.00", "-100", "5.", "1.2.3"};
    auto value = [&] {
        if (random() % 3) return std::to_string(random() % 7) + "." + std::to_string(10 + random() % 90);
        return numbers[random() % numbers.size()];
    };
    const integrators::text_set ignore = {"7", "12"};
    for (int round = 0; round < 60; ++round) {
        std::string text;
        for (int i = 0; i < 700; ++i) {
            const std::string number = std::to_string(random() % 15);
            std::string line = detail(number, random() % 8 ? "1" : "0", value(), value(), value(), value(),
                                      random() % 50 ? (random() % 2 ? "23.00" : "13") : value(),
                                      random() % 3 ? "\r\n" : "\n");
            if (random() % 20 == 0) line.resize(random() % line.size());  // cut short, end included
            if (!line.empty() && random() % 30 == 0) line[random() % line.size()] = random() % 2 ? '\0' : '\r';
            text += line;
        }
        // The rules, line by line.
        double w = 0, wo = 0;
        bool failed = false;
        for (std::string_view line : integrators::split_lines(text)) {
            if (line.size() < 14 || line[13] != '1') continue;
            if (ignore.count(std::string(integrators::trim(line.substr(0, 9))))) continue;
            const double q = integrators::numeric_value(integrators::fixed_field(line, 47, 8));
            const double p = integrators::numeric_value(integrators::fixed_field(line, 55, 12));
            const double d = integrators::numeric_value(integrators::fixed_field(line, 67, 12));
            const double o = integrators::numeric_value(integrators::fixed_field(line, 79, 12));
            const double v = integrators::numeric_value(integrators::fixed_field(line, 91, 6));
            const double t = q * ((p - d) - o);
            if ((v / 100) + 1 == 0) {
                failed = true;
                break;
            }
            w += t;
            wo += t / ((v / 100) + 1);
        }
        // With the net sum and without it: the gross sum and the failure
        // stay the same.
        integrators::detail_adder at_once(ignore, true), single(ignore, true), gross_only(ignore, false);
        const bool at_once_failed = fails([&] { at_once.add_lines(text); });
        const bool gross_only_failed = fails([&] { gross_only.add_lines(text); });
        const bool single_failed = fails([&] {
            for (std::string_view line : integrators::split_lines(text)) single.add(line);
        });
        ASSERT_EQ(at_once_failed, failed) << "round " << round;
        ASSERT_EQ(single_failed, failed) << "round " << round;
        ASSERT_EQ(gross_only_failed, failed) << "round " << round;
        if (failed) continue;
        EXPECT_EQ(std::memcmp(&gross_only.sums.total_w_tax, &w, sizeof w), 0) << "round " << round;
        EXPECT_EQ(gross_only.sums.total_wo_tax, 0) << "round " << round;
        EXPECT_EQ(std::memcmp(&at_once.sums.total_w_tax, &w, sizeof w), 0) << "round " << round;
        EXPECT_EQ(std::memcmp(&at_once.sums.total_wo_tax, &wo, sizeof wo), 0) << "round " << round;
        EXPECT_EQ(std::memcmp(&single.sums.total_w_tax, &w, sizeof w), 0) << "round " << round;
        EXPECT_EQ(std::memcmp(&single.sums.total_wo_tax, &wo, sizeof wo), 0) << "round " << round;
    }
}

// Lines handed out whole or in pieces of complete lines, as a line reader
// does, with the net sum and without it: the sums are bit for bit those of
// adding the lines one by one, and so is the failure, with the sums of the
// lines before it. Lines with every field whole go their own way in
// add_lines, so the cases put line ends, line lengths and odd bytes all
// around the last column of the fields.
TEST(DetailSums, AddLinesEqualsLineByLine) {
    const integrators::text_set ignore = {"7", "12"};
    auto check_with = [&](bool net, const std::string& text, const std::string& what) {
        const std::vector<std::string_view> lines = integrators::split_lines(text);
        integrators::detail_adder reference(ignore, net);
        const bool reference_failed = fails([&] {
            for (std::string_view line : lines) reference.add(line);
        });
        for (size_t piece : {0, 1, 3, 64}) {  // 0: the whole text at once
            integrators::detail_adder adder(ignore, net);
            const bool failed = fails([&] {
                if (piece == 0) adder.add_lines(text);
                for (size_t i = 0; piece && i < lines.size(); i += piece) {
                    const std::string_view last = lines[std::min(i + piece, lines.size()) - 1];
                    adder.add_lines(std::string_view(lines[i].data(), last.data() + last.size() - lines[i].data()));
                }
            });
            ASSERT_EQ(failed, reference_failed) << what << ", pieces of " << piece;
            EXPECT_EQ(std::memcmp(&adder.sums.total_w_tax, &reference.sums.total_w_tax, sizeof(double)), 0)
                << what << ", pieces of " << piece << (net ? ", net" : "");
            EXPECT_EQ(std::memcmp(&adder.sums.total_wo_tax, &reference.sums.total_wo_tax, sizeof(double)), 0)
                << what << ", pieces of " << piece << (net ? ", net" : "");
        }
    };
    auto check = [&](const std::string& text, const std::string& what) {
        check_with(false, text, what);
        check_with(true, text, what);
    };
    const std::string plain = detail("3", "1", "2", "10.50", "0.50", "1", "20", "");
    const std::string other = detail("4", "1", "3", "7.25", "0", "0.25", "13.00", "");
    // A line end at every column from before the VAT rate's last byte to
    // past the 16 bytes after it, each end kind, the end of the text right
    // after the line or after more lines.
    for (size_t at = 88; at < 118; ++at)
        for (const std::string end : {"\n", "\r\n", "\r", ""}) {
            std::string line = plain + std::string(40, 'x');
            line.resize(at);
            const std::string what = "line of " + std::to_string(at) + " bytes, end " + std::to_string(end.size());
            check(line + end, what);
            check(line + end + other + "\r\n" + line + end, what + " between others");
            check(std::string(1, '\n') + line + end + line, what + " after an empty line");
        }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zero bytes in every field", [] {
             std::string line = detail("5", "1", "2", "10.50", "0.50", "1", "20");
             for (size_t col : {0, 8, 13, 50, 60, 66, 70, 85, 93, 96}) line[col] = '\0';
             return line + detail("5", "1", "2", "10.50") + line;
         }()},
        {"empty and odd fields", detail("1", "1", "", "") + detail("1", "1", "1e2", "-3", ".5", "x", "5.") +
                                     detail("1", "1", "12,5", "1.2.3", "99999999.99", "  7", "-0")},
        {"ignored documents and operations", detail("7", "1", "1", "1") + detail("12", "1", "1", "2") +
                                                 detail("007", "1", "1", "4") + detail("8", "0", "1", "8") +
                                                 detail("8", " ", "1", "16") + detail("   7", "1", "1", "32")},
        {"division by zero after counted lines",
         detail("1", "1", "1", "5") + detail("2", "1", "1", "5", "0", "0", "-100") + detail("3", "1", "1", "5")},
        {"division by zero of an ignored document", detail("7", "1", "1", "5", "0", "0", "-100") + plain},
    };
    for (const auto& [what, text] : cases) check(text, what);

    // Random days of such lines: many lengths and values, ends of each kind
    // anywhere.
    std::mt19937 random(15);
    const std::vector<std::string> values = {"1.50", "0.00", "12", "", "-3", ".5", "23.00", "13.00", "1.2.3"};
    const std::string odd = std::string("\n\r\0 .-1x", 8);
    for (int round = 0; round < 150; ++round) {
        std::string text;
        for (int i = 0; i < 300; ++i) {
            auto value = [&] { return values[random() % values.size()]; };
            std::string line = detail(std::to_string(random() % 14), random() % 8 ? "1" : "0", value(), value(),
                                      value(), value(), random() % 500 ? value() : "-100", "");
            line += std::string(random() % 4 ? 0 : random() % 40, 'y');
            if (random() % 8 == 0) line.resize(random() % line.size());
            for (int k = random() % 3; k > 0 && !line.empty(); --k)
                line[random() % line.size()] = odd[random() % odd.size()];
            text += line + (random() % 10 ? "\r\n" : random() % 2 ? "\n" : "\r");
        }
        if (random() % 2) text.resize(text.size() - 1 - random() % 50);
        check(text, "random day " + std::to_string(round));
    }
}

TEST_F(tabelon_fixture, VatOfMinusHundredFails) {
    data("fdocheader.000", header("1") + header("2", "4"));
    data("fdocdetail.000", detail("1", "0", "1", "5", "0", "0", "-100") +  // not counted: no failure
                               detail("2", "1", "1", "5", "0", "0", "-100"));
    EXPECT_EQ(number(fo()), 0);
    data("fdocdetail.000", detail("1", "1", "1", "5", "0", "0", "-100"));
    try {
        run(fo());
        ADD_FAILURE() << "no failure";
    } catch (const base::error& e) {
        EXPECT_STREQ(e.what(), "Illegal division by zero");
    }
    node f = fo();
    EXPECT_EQ(integrators::today_total({fake.host, fake.dirs, memory, address}, f), total::number(0));
    EXPECT_EQ(dir.read("root/log_error.txt"),
              "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Tabelon:\nIllegal division by zero\n\n");
}

TEST_F(tabelon_fixture, FileChoice) {
    // No data directory, then no headers file: 0, open tables not looked at.
    EXPECT_EQ(run(fo(map{{"use_open_tables", node("1")}})), total::number(0));
    temp("tbln0001.x", table_file(300, 15.5));
    data("other.txt", "");
    EXPECT_EQ(run(fo(map{{"use_open_tables", node("1")}})), total::number(0));
    EXPECT_EQ(run(node(map{{"type", node("QV::Client::Tabelon")}})), total::number(0)) << "absent dir";

    // Listed names: the first c-file of the listing, letter case ignored;
    // the details are chosen on their own.
    data("C150130.000", header("1"));
    data("d150129.000", detail("1", "1", "1", "2"));
    EXPECT_EQ(number(fo()), 2);
    // Today's dated names come before the listing.
    data("c150131.000", header("1"));
    data("d150131.000", detail("1", "1", "1", "3"));
    EXPECT_EQ(number(fo()), 3);
    // The fixed names come first, also when they are not readable files.
    data("fdocdetail.000", detail("1", "1", "1", "4"));
    EXPECT_EQ(number(fo()), 4);
    data("fdocheader.000", header("1", "4"));
    EXPECT_EQ(number(fo()), 0);
    ::unlink((pos + "/files/data/fdocheader.000").c_str());
    dir.mkdir("pos/files/data/fdocheader.000");
    EXPECT_EQ(number(fo()), 4) << "a directory as headers file reads as empty";

    EXPECT_EQ(integrators::choose_day_file(pos + "/none", "fdocheader.000", 'c', "150131").path,
              pos + "/none/c150131.000");
}

TEST_F(tabelon_fixture, OpenTables) {
    data("fdocheader.000", header("1"));
    data("fdocdetail.000", detail("1", "1", "1", "100"));
    temp("tbln0001.a", table_file(200, 99));      // exactly 200 bytes: nothing
    temp("tbln0002.a", table_file(100, 0));       // too short: nothing
    temp("tbln0003.a", table_file(300, 15.5));    // counted
    temp("tbln0004.a", table_file(164, -0.25));   // negative: counted
    temp("tbln0005.a", table_file(300, 0));       // zero: nothing
    temp("tbln0012.a", table_file(300, 1000));    // excluded as "12"
    temp("TBLN0006.a", table_file(300, 1e6));
    temp("tbln00061.a", table_file(300, 1e6));
    temp("tbln0006a", table_file(300, 1e6));
    dir.mkdir("pos/temp/tbln0007.d");
    temp("real", table_file(300, 2));
    ASSERT_EQ(::symlink((pos + "/temp/real").c_str(), (pos + "/temp/tbln0008.l").c_str()), 0);
    data("tblntloc.000", put(std::string(47, ' '), 10, "4096") + "12,x" + std::string(28, ' ') + "\r\n");

    EXPECT_EQ(number(fo()), 100) << "open tables off";
    EXPECT_EQ(number(fo(map{{"use_open_tables", node("1")}})), 100 + 15.5 - 0.25 + 2);
    EXPECT_EQ(number(fo(map{{"quorvel", node(map{{"company", node("torvendia")}})}})), 100 + 15.5 - 0.25 + 2);
    EXPECT_EQ(number(fo(map{{"quorvel", node(map{{"company", node("Torvendia")}})}})), 100);

    temp("tbln0009.a", table_file(300, INFINITY));
    EXPECT_EQ(number(fo(map{{"use_open_tables", node("1")}})), INFINITY);
    temp("tbln0009.a", table_file(300, NAN));
    EXPECT_TRUE(std::isnan(number(fo(map{{"use_open_tables", node("1")}}))));
}

TEST_F(tabelon_fixture, LocalsExcludeTables) {
    data("fdocheader.000", header("1"));
    for (int t : {1, 2, 3, 4, 7, 8}) temp("tbln000" + std::to_string(t) + ".a", table_file(300, t));
    node open = fo(map{{"use_open_tables", node("1")}});
    EXPECT_EQ(number(open), 1 + 2 + 3 + 4 + 7 + 8) << "no locals file";

    std::string with = put(std::string(47, 'x'), 0, "loc 4096") + "1:3,7" + std::string(27, ' ') + "\n";
    std::string without = put(std::string(47, 'x'), 0, "loc 4095") + "4,8" + std::string(29, ' ') + "\n";
    data("tblntloc.000", with + without + "short 4096\n");
    EXPECT_EQ(number(open), 4 + 8);
}

TEST_F(tabelon_fixture, TorvendiaWithoutTempDirFails) {
    data("fdocheader.000", header("1"));
    data("fdocdetail.000", detail("1", "1", "1", "100"));
    try {
        run(fo(map{{"quorvel", node(map{{"company", node("torvendia")}})}}));
        ADD_FAILURE() << "no failure";
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()), "can't open Tabelon temp dir: " + pos + "/temp: No such file or directory");
    }
}

TEST_F(tabelon_fixture, InstantSalesRunFirstWhenSet) {
    // The upload's first run of the process cleans the start directory's cache files.
    data("tblndata.000", "1/31/2015\n");
    run(fo(map{{"use_instant_sales", node("0")}}));
    EXPECT_FALSE(memory.tabelon_cleanup_done);
    EXPECT_EQ(run(fo(map{{"use_instant_sales", node("1")}})), total::number(0)) << "no headers file";
    EXPECT_TRUE(memory.tabelon_cleanup_done);
}

TEST(AutocsPieces, RangesAndTexts) {
    auto range = [](int lo, int hi) {
        std::set<std::string> s;
        for (int x = lo; x <= hi; ++x) s.insert(std::to_string(x));
        return s;
    };
    struct {
        const char* piece;
        std::set<std::string> expected;
    } cases[] = {
        {"3:5", {"3", "4", "5"}},
        {"7", {"7"}},
        {"07", {"07"}},
        {" 7", {" 7"}},
        {"5:3", {}},
        {"0:2", {"0", "1", "2"}},
        {"3:07", {"3", "4", "5", "6", "7"}},
        {"9998:99999999999999999999999999", {"9998", "9999"}},
        {"99999999999999999999:99999999999999999999", {}},
        {"12345:20000", {}},
        {"01:05", {}},
        {"00:15", range(10, 15)},
        {"05:03", range(10, 99)},
        {"001:1000", range(100, 1000)},
        {"01:0005", range(10, 9999)},
        {"00001:99999", {}},
        {"1:2:3", {"1:2:3"}},
        {":5", {":5"}},
        {"1:", {"1:"}},
        {" 1:3", {" 1:3"}},
        {"", {""}},
    };
    for (const auto& c : cases) {
        integrators::text_set out;
        integrators::add_autocs_piece(c.piece, out);
        EXPECT_EQ(std::set<std::string>(out.begin(), out.end()), c.expected) << c.piece;
    }
}

TEST(AutocsLocals, FileLines) {
    testing_support::temp_dir dir;
    std::string pad(47, ' ');
    std::string content = put(pad, 3, "4096") + "1:3,7" + std::string(27, ' ') + "\r\n" +  // 1, 2, 3, 7
                          put(pad, 3, "4095") + "20:22" + "\n" +                           // no "4096"
                          put(pad, 3, "4096") + " 9,10,,11,, \n" +                         // " 9", "10", "", "11"
                          put(pad, 3, "4096") + "\n" +                                     // empty list
                          "4096 short\n" + put(pad, 3, "4096") + "40:41" + std::string(40, ' ') + "99\n";
    const std::string path = dir.write("tblntloc.000", content);
    integrators::text_set got = integrators::extract_autocs_from_locals(path);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"1", "2", "3", "7", " 9", "10", "", "11", "40", "41"}));
    EXPECT_TRUE(integrators::extract_autocs_from_locals(dir.path + "/missing").empty());
}

TEST(TabelonTempFile, Sizes) {
    testing_support::temp_dir dir;
    struct {
        size_t size;
        double amount;
        std::optional<double> expected;
    } cases[] = {
        {200, 5, 0.0}, {199, 5, 5.0}, {201, 5, 5.0}, {164, 15.5, 15.5}, {163, 5, std::nullopt},
        {0, 0, std::nullopt}, {100000, -3, -3.0},
    };
    for (const auto& c : cases) {
        std::string path = dir.write("t", table_file(c.size, c.amount));
        EXPECT_EQ(integrators::read_tabelon_temp_file(path), c.expected) << c.size;
    }
    EXPECT_EQ(integrators::read_tabelon_temp_file(dir.path + "/missing"), std::nullopt);

    // Open tables and locals that are no regular files hold nothing, and
    // hold nothing up.
    ASSERT_EQ(::mkfifo((dir.path + "/fifo").c_str(), 0666), 0);
    EXPECT_EQ(integrators::read_tabelon_temp_file(dir.path + "/fifo"), std::nullopt);
    EXPECT_EQ(integrators::read_tabelon_temp_file("/dev/zero"), std::nullopt);
    EXPECT_TRUE(integrators::extract_autocs_from_locals(dir.path + "/fifo").empty());
}

#include "integrators/tabelon_records.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "base/codec.h"
#include "integrators/readers.h"

#include "test_support/test_host.h"

using namespace integrators;

TEST(RecordDocumentNumber, LeadingWhiteSpaceGoesTrailingStays) {
    struct {
        std::string line, number;
    } cases[] = {
        {"      101 H1\r\n", "101"},
        {"101       D\r\n", "101      "},  // the totals would trim it; the upload does not
        {"   1234  x\n", "1234  "},
        {"\t 77 ABCDEF\n", "77 ABCD"},
        {"12\n", "12\n"},  // short line: its line end is part of the number
        {"12", "12"},
        {"         rest\n", ""},
        {"\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(record_document_number(c.line), c.number) << "line: " << c.line;
}

// Places are given in the order numbers first come; a lookup finds the
// same place whatever place it is told was found last, "" and numbers that
// are prefixes of others included.
TEST(DocumentSlots, PlacesInFirstOrderWhateverTheGuess) {
    const std::vector<std::string> given = {"101", "102", "101", "", "10", "1010", "102", "7"};
    const std::vector<std::string> numbers = {"101", "102", "", "10", "1010", "7"};  // by place
    document_slots slots;
    for (size_t i = 0; i < given.size(); ++i) {
        const uint32_t expected = static_cast<uint32_t>(
            std::find(numbers.begin(), numbers.end(), given[i]) - numbers.begin());
        EXPECT_EQ(slots.place(given[i]), expected) << "given: '" << given[i] << "'";
    }
    ASSERT_EQ(slots.size(), numbers.size());
    std::vector<uint32_t> lasts = {document_slots::none, 100};
    for (uint32_t p = 0; p < numbers.size(); ++p) lasts.push_back(p);
    for (const uint32_t last : lasts) {
        for (uint32_t p = 0; p < numbers.size(); ++p)
            EXPECT_EQ(slots.find(numbers[p], last), p) << "number '" << numbers[p] << "' after " << last;
        for (const char* absent : {"1", "103", "10 ", "77"})
            EXPECT_EQ(slots.find(absent, last), document_slots::none) << absent << " after " << last;
    }
}

// The table grows through many sizes, or is made at its size at once: the
// places stay those of first order, every number is found from any guess,
// and numbers not given are not.
TEST(DocumentSlots, ManyNumbersWithAndWithoutRoomMadeFirst) {
    std::vector<std::string> numbers;
    for (int i = 0; i < 5000; ++i) numbers.push_back(std::to_string(i * 7919 % 100003) + (i % 3 ? "" : "  "));
    for (const size_t room : {size_t(0), numbers.size()}) {
        document_slots slots;
        slots.reserve(room);
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t p = 0; p < numbers.size(); ++p) ASSERT_EQ(slots.place(numbers[p]), p) << numbers[p];
        ASSERT_EQ(slots.size(), numbers.size());
        for (uint32_t p = 0; p < numbers.size(); ++p) {
            ASSERT_EQ(slots.find(numbers[p], document_slots::none), p) << numbers[p];
            ASSERT_EQ(slots.find(numbers[p], (p * 31) % numbers.size()), p) << numbers[p];
        }
        for (const char* absent : {"100003", "1 ", "", "x"})
            EXPECT_EQ(slots.find(absent), document_slots::none) << absent << " with room " << room;
    }
}

TEST(CashierRecord, LeadingDigitsExactly19) {
    struct {
        std::string line;
        bool cashier;
    } cases[] = {
        {"19;Anna;1\r\n", true}, {"19 Bob\n", true}, {"19", true},        {"19\n", true},
        {"195;x\n", false},      {" 19;x\n", false}, {"1;x\n", false},    {"91;x\n", false},
        {"190\n", false},        {"", false},        {"x19;\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_cashier_record(c.line), c.cashier) << "line: " << c.line;
}

TEST(DocumentKey, ShortenedHeaderFootersWithoutLineEndsDetailDigest) {
    EXPECT_EQ(document_key("      101 H1\r\n", "      101 F1\r\n      101 F2\n", "      101 D1a\r\n      101 D1b\r\n"),
              "      101 H1\r      101 F1      101 F20afe1be2706f80f728d0c1692b3421c3");
    // A last header line without line end loses its last data byte.
    EXPECT_EQ(document_key("      9 H", "", ""), "      9 d41d8cd98f00b204e9800998ecf8427e");
}

// A key is recognised, and hashed, from its parts as document_key writes it:
// CR anywhere in the footers, footers without a last line end, short and
// empty headers, hundreds of line ends in a row; one byte more, less or
// other is another key.
TEST(DocumentKey, RecognisedAndHashedFromItsParts) {
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"      101 H1\r\n", "      101 F1\r\n      101 F2\n"},
        {"      101 H1 with a long header line\r\n", "  F\r1\r\r\n\nF2"},
        {"      9 H", ""},
        {"", "x\r\n"},
        {"short\n", "\r\n\r\n"},
        {"      102 H2 long footers\r\n", std::string(300, '\n') + "F" + std::string(299, '\r') + "\r\n      102 F"},
    };
    const std::string details = "      101 D1a\r\n";
    const std::string raw = base::md5_raw(details);
    unsigned char md5[16];
    std::memcpy(md5, raw.data(), 16);
    for (const auto& [header, footers] : parts) {
        const std::string key = document_key(header, footers, details);
        EXPECT_TRUE(is_document_key(key, header, footers, md5)) << key;
        if (header.size() > 16) {
            EXPECT_EQ(document_key_hash_end(document_key_hash_start(header), md5), document_key_hash(key)) << key;
        }
        std::string first_other = key;
        first_other[0] = first_other[0] == 'y' ? 'z' : 'y';
        for (const std::string& other : {key + "0", key.substr(0, key.size() - 1), first_other,
                                         key.substr(0, key.size() - 1) + "g", std::string()})
            EXPECT_FALSE(is_document_key(other, header, footers, md5)) << other;
    }
}

// Reading each file once and looking documents up gives, for every number,
// exactly what reading the file anew for that number gives.
TEST(RecordGroups, SameRecordsAsReadingPerDocument) {
    testing_support::temp_dir dir;
    const std::string text =
        "      101 D1a\r\n"
        "      102 D2a\r\n"
        "      101 D1b\r\n"
        "101       trailing\r\n"
        "  101 other width\n"  // its number is "101 oth"
        "      101 D1c\n"
        "12\n"
        "      103 D3\r\n"
        "      102 D2b\n"
        "  7";  // last line without line end
    const std::string path = dir.write("fdocdetail.000", text);

    const std::vector<std::string> numbers = {"101", "102",  "103", "101      ", "12\n", "7",
                                              "none", "",    "10",  "101 oth",   "12"};
    document_slots slots;
    for (const std::string& n : numbers) slots.place(n);
    document_records from_file = gather_records(path, slots, slots.size());
    EXPECT_FALSE(from_file.changed);
    for (const std::string& n : numbers) {
        const uint32_t d = slots.find(n);
        EXPECT_EQ(from_file.of(d, true), tabelon_get_recs(path, n)) << "number: '" << n << "'";
        EXPECT_EQ(from_file.size_of(d), tabelon_get_recs(path, n).size()) << "number: '" << n << "'";
    }
    EXPECT_EQ(from_file.of(slots.find("101")), "      101 D1a\r\n      101 D1b\r\n      101 D1c\n");
    EXPECT_EQ(from_file.of(slots.find("102")), "      102 D2a\r\n      102 D2b\n");

    document_records missing = gather_records(dir.path + "/missing", slots, slots.size());
    EXPECT_EQ(missing.of(slots.find("101")), "");
    EXPECT_FALSE(missing.changed);
    EXPECT_EQ(tabelon_get_recs(dir.path + "/missing", "101"), "");
}

// Pieces of a file read again through its window: in order, backwards,
// longer than the window, empty, and past the end of the file.
TEST(FileWindow, PiecesAsInTheFile) {
    testing_support::temp_dir dir;
    std::mt19937 random(3);
    std::string text(200000, '\0');
    for (char& c : text) c = static_cast<char>(random());
    const std::string path = dir.write("pieces", text);
    file_window window(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct {
        uint64_t offset, size;
    } pieces[] = {{0, 10},     {10, 100},          {5, 3},      {40000, 30000}, {32760, 20},
                  {1000, 70000}, {199990, 10},     {123, 0},    {0, 200000},    {150000, 50000}};
    for (const auto& p : pieces)
        EXPECT_EQ(window.at(p.offset, p.size), std::string_view(text).substr(p.offset, p.size))
            << p.offset << " " << p.size;
    for (const auto& p : {std::pair<uint64_t, uint64_t>{199990, 11}, {200000, 1}, {0, 200001}, {190000, 40000}})
        EXPECT_EQ(window.at(p.first, p.second), std::nullopt) << p.first << " " << p.second;
    EXPECT_EQ(window.at(3, 4), std::string_view(text).substr(3, 4)) << "a piece after one that failed";
    // In order and in reverse order, as lines are read again: pieces across
    // many windows.
    for (uint64_t offset = 0; offset < text.size(); offset += 97) {
        const uint64_t size = std::min<uint64_t>(97 + offset % 5, text.size() - offset);
        ASSERT_EQ(window.at(offset, size), std::string_view(text).substr(offset, size)) << offset;
    }
    for (uint64_t end = text.size(); end > 0;) {
        const uint64_t size = std::min<uint64_t>(97 + end % 5, end);
        end -= size;
        ASSERT_EQ(window.at(end, size), std::string_view(text).substr(end, size)) << end;
    }
    // Out of any order, until the file is held whole, and on.
    for (int i = 0; i < 200; ++i) {
        const uint64_t offset = random() % text.size(), size = std::min<uint64_t>(random() % 300, text.size() - offset);
        ASSERT_EQ(window.at(offset, size), std::string_view(text).substr(offset, size)) << offset << " " << size;
    }
    EXPECT_EQ(window.at(199990, 11), std::nullopt);
    EXPECT_EQ(window.at(199990, 10), std::string_view(text).substr(199990, 10));
    EXPECT_EQ(file_window().at(0, 1), std::nullopt);
}

// Records read again are checked against what was read where a document
// goes up: a byte changed in place is told, records spread or not.
TEST(RecordGroups, ChangedRecordsAreTold) {
    testing_support::temp_dir dir;
    const std::string text = "      101 F1\r\n      102 F2\n      101 F1b\r\n      103 F3\n";
    const std::string path = dir.write("fdocfooter.000", text);
    document_slots slots;
    for (const char* n : {"101", "102", "103"}) slots.place(n);
    document_records records = gather_records(path, slots, slots.size());
    ASSERT_FALSE(records.changed);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(text.find("F2"))), 1);
    EXPECT_EQ(records.of(slots.find("102")), "      102 X2\n");
    EXPECT_EQ(records.of(slots.find("102"), true), std::nullopt);
    EXPECT_EQ(records.of(slots.find("103"), true), "      103 F3\n");
    EXPECT_EQ(records.of(slots.find("101"), true), "      101 F1\r\n      101 F1b\r\n") << "spread: copied as read";
    // Shortened before they are read again: no longer there.
    document_records again = gather_records(path, slots, slots.size());
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(text.find("      103"))), 0);
    ::close(fd);
    EXPECT_EQ(again.of(slots.find("103")), std::nullopt);
    EXPECT_EQ(again.of(slots.find("102")), "      102 X2\n");
}

// The details are read once, in blocks, without being held: every document
// gets the digest of what tabelon_get_recs gives for its number (records
// spread out, a last line without end, CR, zero bytes and lines longer than
// a block included), and its records read again are exactly those; once
// the file has changed they no longer are.
TEST(DetailIndex, DigestsAndRecordsAsReadingPerDocument) {
    testing_support::temp_dir dir;
    std::mt19937 random(9);
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        const int doc = i / 7 + (random() % 10 == 0 ? static_cast<int>(random() % 50) : 0);  // some come back
        std::string line = std::string(random() % 3, ' ') + std::to_string(doc);
        line.resize(9 + random() % 120, random() % 50 ? 'd' : '\0');
        if (random() % 40 == 0) line[random() % line.size()] = '\r';
        if (i == 777) line.append(200000, 'L');  // longer than a block
        text += line + (random() % 3 ? "\r\n" : "\n");
    }
    text += "12\n      3\n  7";  // short lines, and the last without end
    const std::string path = dir.write("fdocdetail.000", text);

    std::set<std::string> numbers = {"12\n", "3\n", "7", "none", ""};
    for (std::string_view line : integrators::split_lines(text)) numbers.insert(std::string(record_document_number(line)));
    document_slots slots;
    for (const std::string& n : numbers) slots.place(n);
    detail_index index;
    ASSERT_TRUE(index_details(path, slots, slots.size(), index));
    size_t spread = 0;
    std::string again;
    for (const std::string& n : numbers) {
        const uint32_t d = slots.find(n);
        const std::string records = tabelon_get_recs(path, n);
        EXPECT_EQ(base::md5_raw(records), std::string(reinterpret_cast<const char*>(index.documents[d].md5), 16))
            << "number '" << n << "'";
        EXPECT_TRUE(read_document_details(index, d, again)) << n;
        EXPECT_EQ(again, records) << n;
        spread += index.documents[d].spread();
    }
    EXPECT_GT(spread, 10u) << "the fixture has records that come back";

    // One byte changed in place, then the file shortened: the records read
    // again are no longer those of the digest.
    const uint32_t three = slots.find("3\n");
    const uint64_t at = index.extents[index.documents[three].first].offset;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(at)), 1);
    EXPECT_FALSE(read_document_details(index, three, again));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(at)), 0);
    ::close(fd);
    EXPECT_FALSE(read_document_details(index, three, again));

    detail_index none;
    ASSERT_TRUE(index_details(dir.path + "/missing", slots, slots.size(), none));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(none.documents[three].md5), 16), base::md5_raw(""));
}

// The recorded-flight format: writer and reader agree, and broken files are
// refused where they break.

#include "recording/Recording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tarvo::recording;

namespace {

// One series of each kind. The order and the element counts must match someSamples() entry by
// entry, and the tests address columns by index: 0 is the float and 6 the text.
std::vector<Series> someSeries()
{
    return {{"sim/a/float", Kind::Float, 1, 0},
            {"sim/a/double", Kind::Double, 1, 0},
            {"sim/a/int", Kind::Int, 1, 0},
            {"sim/a/floats", Kind::FloatArray, 2, 3},
            {"sim/a/ints", Kind::IntArray, 2, 0},
            {"sim/a/bytes", Kind::ByteArray, 3, 0},
            {"sim/a/text", Kind::String, 40, 0}};
}

// Values at the edges of their kinds: 0.30000000000000004 is the double just above 0.3 and is lost
// with fewer than 17 digits, the ints are the greatest and the least of 32 bits, and the bytes lie
// on both sides of 127. Only the first two columns move with base, which tells the rows apart.
std::vector<Sample> someSamples(double base, const std::string& text)
{
    return {{{base + 0.1}, {}},
            {{base + 0.30000000000000004}, {}},
            {{-7}, {}},
            {{1.5, -2.25}, {}},
            {{2147483647, -2147483647 - 1}, {}},
            {{0, 128, 255}, {}},
            {{}, text}};
}

class BothFormats : public ::testing::TestWithParam<Format> {};

TEST_P(BothFormats, WhatIsWrittenReadsBackTheSame)
{
    // Parts are joined in file order: the header once, then rows with rising times, since the
    // reader refuses a time that goes back.
    std::vector<Series> series = someSeries();
    std::string text = header(GetParam(), 20, series);
    text += row(GetParam(), series, 0, someSamples(0, "N172SP"));
    // Quotes, commas and a line break: the row stays one line.
    text += row(GetParam(), series, 0.0500004, someSamples(1, "a \"b\", c\nd"));
    text += row(GetParam(), series, 0.1, someSamples(2, ""));

    Recording r = parse(text, "flight");
    EXPECT_EQ(r.format, GetParam());
    EXPECT_EQ(r.rate, 20);
    ASSERT_EQ(r.series.size(), series.size());
    for (std::size_t i = 0; i < series.size(); ++i) {
        EXPECT_EQ(r.series[i].spec(), series[i].spec());
        EXPECT_EQ(r.series[i].kind, series[i].kind);
    }
    ASSERT_EQ(r.rows.size(), 3u);
    // The row was written with 0.0500004; rounded to six decimals that is 0.050000, which reads
    // back as exactly 0.05.
    EXPECT_EQ(r.rows[1].time, 0.05); // microseconds are kept
    EXPECT_EQ(r.rows[1].line, GetParam() == Format::Csv ? 4u : 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // The text is left empty because the loop compares numbers only; the three texts are
        // checked one by one below.
        std::vector<Sample> want = someSamples(static_cast<double>(k), "");
        const Row& got = r.rows[k];
        // Floats come back as the float that was written, doubles exactly.
        EXPECT_EQ(static_cast<float>(got.samples[0].numbers[0]), static_cast<float>(want[0].numbers[0]));
        // Column 0 was compared as a float above and column 6 holds text, so exact comparison
        // covers 1 to 5.
        for (std::size_t i = 1; i < 6; ++i)
            EXPECT_EQ(got.samples[i].numbers, want[i].numbers) << series[i].name;
    }
    EXPECT_EQ(r.rows[0].samples[6].text, "N172SP");
    // CSV keeps a row on one line by making a line break a blank; JSON
    // escapes it.
    EXPECT_EQ(r.rows[1].samples[6].text, GetParam() == Format::Csv ? "a \"b\", c d" : "a \"b\", c\nd");
    EXPECT_EQ(r.rows[2].samples[6].text, "");
}

TEST_P(BothFormats, NotANumberSurvivesInFloatingColumns)
{
    // JSON's number grammar has no NaN, so writer and reader must agree on a spelling for it. NaN
    // is unequal to itself, hence isnan() below, and at() throws instead of reading past the end
    // if the row was dropped.
    std::vector<Series> series{{"sim/x", Kind::Double, 1, 0}};
    std::string text = header(GetParam(), 1, series) +
                       row(GetParam(), series, 0, {{{std::numeric_limits<double>::quiet_NaN()}, {}}});
    Recording r = parse(text, "nan");
    EXPECT_TRUE(std::isnan(r.rows.at(0).samples.at(0).numbers.at(0)));
}

INSTANTIATE_TEST_SUITE_P(Formats, BothFormats, ::testing::Values(Format::Csv, Format::JsonLines),
                         [](const auto& info) { return info.param == Format::Csv ? "Csv" : "JsonLines"; });

// These strings pin the exact output, which the round trips above cannot do: a change made to
// writer and reader alike would pass there and still make existing recordings unreadable.
TEST(RecordingFormat, CsvLooksAsDocumented)
{
    std::vector<Series> series{{"sim/t", Kind::Float, 1, 0}, {"sim/n1", Kind::FloatArray, 2, 0},
                               {"sim/tail", Kind::String, 8, 0}};
    EXPECT_EQ(header(Format::Csv, 20, series),
              "# tarvo-record 1 rate=20 sim/t:float sim/n1:float-array:2 sim/tail:string:8\n"
              "time,sim/t,sim/n1[0],sim/n1[1],sim/tail\n");
    EXPECT_EQ(row(Format::Csv, series, 0.25, {{{0.1}, {}}, {{80.5, 81}, {}}, {{}, "N1"}}), "0.25,0.1,80.5,81,\"N1\"\n");
    // JSON writes whole numbers in floating fields with a decimal, 20.0 and 81.0, where CSV has 20
    // and 81.
    EXPECT_EQ(header(Format::JsonLines, 20, series),
              "{\"tarvo-record\":1,\"rate\":20.0,\"datarefs\":[\"sim/t:float\",\"sim/n1:float-array:2\","
              "\"sim/tail:string:8\"]}\n");
    EXPECT_EQ(row(Format::JsonLines, series, 0.25, {{{0.1}, {}}, {{80.5, 81}, {}}, {{}, "N1"}}),
              "{\"time\":0.25,\"values\":{\"sim/t\":0.1,\"sim/n1\":[80.5,81.0],\"sim/tail\":\"N1\"}}\n");
}

TEST_P(BothFormats, AGapMarksTheRowAfterIt)
{
    // The gap between times 1 and 9 marks only the row at 9. The one at the very end has no row
    // after it and is accepted without effect.
    std::vector<Series> series{{"sim/x", Kind::Int, 1, 0}};
    std::string text = header(GetParam(), 1, series) + row(GetParam(), series, 0, {{{1}, {}}}) +
                       row(GetParam(), series, 1, {{{2}, {}}}) + gap(GetParam()) +
                       row(GetParam(), series, 9, {{{3}, {}}}) + gap(GetParam());
    Recording r = parse(text, "gap");
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_FALSE(r.rows[1].afterGap);
    EXPECT_TRUE(r.rows[2].afterGap);
    EXPECT_EQ(r.rows[2].samples[0].numbers[0], 3);

    // A gap needs a row before it, so one straight after the header is refused.
    std::string early = header(GetParam(), 1, series) + gap(GetParam()) + row(GetParam(), series, 0, {{{1}, {}}});
    EXPECT_THROW(parse(early, "early"), FormatError);
}

TEST(RecordingFormat, BlankLinesAndWindowsLineEndsAreRead)
{
    // The blank line is skipped but still counted: description 1, column names 2, blank 3, then
    // the rows on 4 and 5. The last row has no line end and must be read all the same.
    Recording r = parse("# tarvo-record 1 rate=2 sim/x:int\r\ntime,sim/x\r\n\r\n0,1\r\n0.5,2", "crlf");
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[1].samples[0].numbers[0], 2);
    EXPECT_EQ(r.rows[1].line, 5u);
}

// A text the reader must refuse, with the line, counted from 1, that the error must name. The
// reason needs to match only in part, so the wording around it may change.
struct Broken {
    const char* what;
    const char* text;
    std::size_t line;
    const char* reason; // a part of it
};

void PrintTo(const Broken& b, std::ostream* os) { *os << b.what; }

class BrokenFile : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenFile, IsRefusedWithItsLineAndReason)
{
    const Broken& b = GetParam();
    try {
        parse(b.text, "f.csv");
        FAIL() << "accepted";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.line, b.line) << e.what();
        EXPECT_NE(e.reason.find(b.reason), std::string::npos) << e.what();
        // rfind() with position 0 can match only at the start, so this checks that the message
        // begins with the file name and the line.
        EXPECT_EQ(std::string(e.what()).rfind("f.csv: line " + std::to_string(b.line) + ": ", 0), 0u) << e.what();
    }
}

#define CSV_HEAD "# tarvo-record 1 rate=20 sim/x:float sim/n:int-array:2\ntime,sim/x,sim/n[0],sim/n[1]\n"
#define JSON_HEAD "{\"tarvo-record\":1,\"rate\":20,\"datarefs\":[\"sim/x:float\",\"sim/n:int-array:2\"]}\n"

// When something is missing at the end of the text, the line reported is the one where it should
// have stood: 2 for absent column names, 3 for a CSV head without rows, and 1 for an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFile,
    ::testing::Values(
        Broken{"empty", "", 1, "empty"},
        Broken{"other text", "time,a\n0,1\n", 1, "not a recording"},
        Broken{"other comment", "# hello\n", 1, "not a recording"},
        Broken{"other version", "# tarvo-record 2 rate=1 sim/x:int\ntime,sim/x\n0,1\n", 1, "version"},
        Broken{"no rate", "# tarvo-record 1 sim/x:int\n", 1, "rate"},
        Broken{"zero rate", "# tarvo-record 1 rate=0 sim/x:int\n", 1, "rate"},
        Broken{"no dataref", "# tarvo-record 1 rate=1\n", 1, "no dataref"},
        Broken{"unknown type", "# tarvo-record 1 rate=1 sim/x:quad\n", 1, "unknown type"},
        Broken{"array without length", "# tarvo-record 1 rate=1 sim/x:float-array\n", 1, "length"},
        Broken{"scalar with length", "# tarvo-record 1 rate=1 sim/x:int:2\n", 1, "only applies"},
        Broken{"two types", "# tarvo-record 1 rate=1 sim/x:float sim/y:int sim/x:int\n", 1,
               "sim/x is named with two types, float and int"},
        Broken{"named twice", "# tarvo-record 1 rate=1 sim/x:float sim/x:float\n", 1, "sim/x is named twice"},
        Broken{"no columns", "# tarvo-record 1 rate=1 sim/x:float\n", 2, "column header"},
        Broken{"other columns", "# tarvo-record 1 rate=1 sim/x:float\ntime,sim/y\n0,1\n", 2, "'sim/y', expected 'sim/x'"},
        Broken{"column missing", "# tarvo-record 1 rate=1 sim/x:float sim/y:int\ntime,sim/x\n0,1\n", 2,
               "column sim/y is missing"},
        Broken{"short row", CSV_HEAD "0,1,2,3\n0.05,1,2\n", 4, "expected 4 fields, found 3"},
        Broken{"not a number", CSV_HEAD "0,1,2,3\n0.05,abc,2,3\n", 4, "'abc' is not a number"},
        Broken{"int with a fraction", CSV_HEAD "0,1,2.5,3\n", 3, "no int-array value"},
        Broken{"bad time", CSV_HEAD "soon,1,2,3\n", 3, "time"},
        Broken{"time goes back", CSV_HEAD "0,1,2,3\n0.5,1,2,3\n0.25,1,2,3\n", 5, "time goes back: 0.25 after 0.5"},
        Broken{"open quote", "# tarvo-record 1 rate=1 sim/s:string:8\ntime,sim/s\n0,\"abc\n", 3, "does not end"},
        Broken{"no rows", CSV_HEAD, 3, "no rows"},
        Broken{"json: not json", JSON_HEAD "{\"time\":0,\n", 2, "not JSON"},
        Broken{"json: number out of range", JSON_HEAD "{\"time\":0,\"values\":{\"sim/x\":1e400,\"sim/n\":[1,2]}}\n", 2,
               "a number out of range"},
        Broken{"json: missing value", JSON_HEAD "{\"time\":0,\"values\":{\"sim/x\":1}}\n", 2, "no value for sim/n"},
        Broken{"json: stranger", JSON_HEAD "{\"time\":0,\"values\":{\"sim/x\":1,\"sim/n\":[1,2],\"sim/z\":0}}\n", 2,
               "sim/z is not named"},
        Broken{"json: short array", JSON_HEAD "{\"time\":0,\"values\":{\"sim/x\":1,\"sim/n\":[1]}}\n", 2,
               "2 elements"},
        Broken{"json: time goes back",
               JSON_HEAD "{\"time\":1,\"values\":{\"sim/x\":1,\"sim/n\":[1,2]}}\n"
                         "{\"time\":0.5,\"values\":{\"sim/x\":1,\"sim/n\":[1,2]}}\n",
               3, "time goes back"},
        Broken{"json: two types", "{\"tarvo-record\":1,\"rate\":1,\"datarefs\":[\"sim/x:float\",\"sim/x:double\"]}\n",
               1, "two types"}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in names, so "json: not json"
        // becomes json__not_json. Two cases that differ only in punctuation would collide. The
        // cast matters because isalnum() is undefined for negative values.
        std::string n;
        for (const char* c = info.param.what; *c; ++c)
            n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return n;
    });

} // namespace

/*
 * Pins the exact text and integers that the tovak formatting helpers must produce, so a change in
 * rounding, escaping or trimming fails here. Float and quoting cases run from tables, and each
 * failing row prints its expected text or its input. The tests share no state and can run in any
 * order.
 */
#include "tovak_mac/util/format.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tovak;

// Exponent form starts below 0.0001 and at 1e16; between those, whole values keep a trailing ".0".
// Digits are the shortest that round-trip, so 0.1 + 0.2 needs seventeen.
TEST(FormatFloat, MatchesPythonRepr) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {0.13, "0.13"},
        {1.0, "1.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {123.456, "123.456"},
        {-2.5, "-2.5"},
        {1.5e-07, "1.5e-07"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e100, "1e+100"},
        {0.75, "0.75"},
        {1139.0, "1139.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
    EXPECT_EQ(format_float(std::nan("")), "nan");
    EXPECT_EQ(format_float(-INFINITY), "-inf");
}

TEST(FormatFixed, RoundsOnTheBinaryValue) {
    EXPECT_EQ(format_fixed(0.4, 3), "0.400");
    EXPECT_EQ(format_fixed(0.13, 4), "0.1300");
    EXPECT_EQ(format_fixed(2.675, 2), "2.67");  // 2.675 is stored just below
    EXPECT_EQ(format_fixed(0.125, 2), "0.12");  // exact tie goes to even
}

// Single quotes are the default; double quotes are chosen only when the text holds ' but no ". An
// invalid UTF-8 byte such as 0xFF becomes U+FFFD.
TEST(Quote, PythonStyleQuotedForm) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Korvel", "'Korvel'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\there\nnl\r", "'tab\\there\\nnl\\r'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"钓鱼（测试）", "'钓鱼（测试）'"},
        {"", "''"},
        {"\xff", "'\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
    EXPECT_EQ(quote_list({"Korvel", ""}), "['Korvel', '']");
    EXPECT_EQ(quote_list({}), "[]");
}

TEST(ScorePercent, FloorsTowardMinusInfinity) {
    EXPECT_EQ(score_percent(0.5), 50);
    // 0.57 * 100 gives 56.99999999999999 in binary doubles, so the floor is 56.
    EXPECT_EQ(score_percent(0.57), 56);
    EXPECT_EQ(score_percent(-0.123), -13);
    // Truncating -0.4 would give 0; flooring gives -1.
    EXPECT_EQ(score_percent(-0.004), -1);
    EXPECT_EQ(score_percent(1.0), 100);
}

TEST(StripUnicode, RemovesUnicodeWhiteSpace) {
    EXPECT_EQ(strip_unicode(" Korvel "), "Korvel");
    EXPECT_EQ(strip_unicode("\u3000Korvel\u00a0\t"), "Korvel");
    EXPECT_EQ(strip_unicode("   "), "");
    EXPECT_EQ(strip_unicode("a b"), "a b");
}

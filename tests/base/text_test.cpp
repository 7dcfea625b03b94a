/*
 * Checks rounding and the conversion of numbers, strings and JSON values to text in the forms
 * Python prints. The tables compare exact doubles and exact strings, not near values, because a
 * single changed digit would alter the printed text. The tests keep no state between them.
 */
#include "brenvik/base/text.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace brenvik {
namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(RoundTo, ExactValueDecidesAndTiesGoToEven) {
    struct Case {
        double x;
        int n;
        double want;
    };
    // The exact binary value decides. 0.25 is a true tie and goes to the even 0.2, while 0.35 and
    // 2.675 are stored slightly below their decimal text and so round down. 29.995 is stored
    // slightly above and gives 30.0.
    const Case cases[] = {
        {0.25, 1, 0.2},        {1.25, 1, 1.2},      {0.35, 1, 0.3},    {120.125, 2, 120.12},
        {29.995, 2, 30.0},     {2.675, 2, 2.67},    {0.5, 0, 0.0},     {1.5, 0, 2.0},
        {2.5, 0, 2.0},         {-23.04, 1, -23.0},  {7.44, 1, 7.4},    {0.12345, 3, 0.123},
        {0.123456, 4, 0.1235}, {120.004, 2, 120.0}, {1e300, 4, 1e300}, {-2.5, 0, -2.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " to " << c.n);
        EXPECT_EQ(round_to(c.x, c.n), c.want);
    }
}

TEST(RoundTo, NegativeZeroBecomesPositive) {
    for (double x : {-0.04, -0.0001, -0.0}) {
        SCOPED_TRACE(x);
        const double r = round_to(x, x == -0.0001 ? 3 : 1);
        EXPECT_EQ(r, 0.0);
        // Needed beside the equality check, since -0.0 == 0.0 holds.
        EXPECT_FALSE(std::signbit(r));
    }
    EXPECT_TRUE(std::signbit(round_to_keep_sign(-0.04, 1)));
}

TEST(RoundTo, NonFiniteUnchanged) {
    EXPECT_EQ(round_to(INF, 2), INF);
    EXPECT_EQ(round_to(-INF, 2), -INF);
    // NaN compares unequal even to itself, so equality can't be used here.
    EXPECT_TRUE(std::isnan(round_to(NaN, 2)));
}

TEST(FloatText, AsPythonPrintsFloats) {
    // Expected texts printed by Python's repr().
    struct Case {
        double x;
        const char *want;
    };
    // The shortest digits that read back to the same double. Exponent form begins at 1e16 and
    // below 0.0001, so 1e15 is still written out. 12345678901234567 has no double of its own, as
    // doubles are 2 apart at that size, and prints as its neighbour ending in 568.
    const Case cases[] = {
        {2.0, "2.0"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {123456789.125, "123456789.125"},
        {2.5e-07, "2.5e-07"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-1.5e+100, "-1.5e+100"},
        {100.0, "100.0"},
        {0.30000000000000004, "0.30000000000000004"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {-24.0, "-24.0"},
        {320.0, "320.0"},
        {NaN, "nan"},
        {INF, "inf"},
        {-INF, "-inf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(float_text(c.x), c.want);
    }
}

TEST(GeneralText, SixSignificantDigits) {
    struct Case {
        double x;
        const char *want;
    };
    // Unlike float_text, a whole number gets no ".0". 1e6 needs seven digits, one more than the
    // precision, and so turns to exponent form, where 24000 stays plain.
    const Case cases[] = {{20000, "20000"},
                          {-40, "-40"},
                          {0.5, "0.5"},
                          {1e6, "1e+06"},
                          {123456789, "1.23457e+08"},
                          {2000.0, "2000"},
                          {24000.0, "24000"},
                          {1e-5, "1e-05"},
                          {30, "30"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(general_text(c.x), c.want);
    }
}

TEST(FixedText, ExactDecimals) {
    EXPECT_EQ(fixed_text(7.44, 1), "7.4");
    EXPECT_EQ(fixed_text(0.0, 1), "0.0");
    // An exact tie, so it goes to the even digit as in round_to.
    EXPECT_EQ(fixed_text(0.25, 1), "0.2");
    EXPECT_EQ(fixed_text(-INF, 1), "-inf");
}

TEST(QuotedText, AsPythonRepr) {
    struct Case {
        const char *in;
        const char *want;
    };
    // Single quotes are used unless the text holds a single quote and no double one; with both,
    // the single quote is escaped. Controls and unprintable characters such as U+00A0 and U+2028
    // are escaped, while printable ones stay as they are. A byte that is not valid UTF-8 shows as
    // \xff.
    const Case cases[] = {
        {"abc", "'abc'"},
        {"a'b", "\"a'b\""},
        {"a\"b", "'a\"b'"},
        {"a'\"b", "'a\\'\"b'"},
        {"\\", "'\\\\'"},
        {"x\ny\t\x07\x7f\xC2\xA0\xC3\xA9\xE2\x80\xA8\xE6\x97\xA5",
         "'x\\ny\\t\\x07\\x7f\\xa0\xC3\xA9\\u2028\xE6\x97\xA5'"},
        {"", "''"},
        {"\xFF", "'\\xff'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quoted_text(c.in), c.want);
    }
}

TEST(ValueForms, PlainAndDebug) {
    using J = nlohmann::ordered_json;
    J obj = J::object();
    obj["k"] = -0.0;
    const J list = J::array({1, "a", 2.0, nullptr, true, obj});
    // The two forms differ for a string at the top, which plain_text leaves bare. Inside a list or
    // an object strings are quoted in both.
    EXPECT_EQ(debug_text(list), "[1, 'a', 2.0, None, True, {'k': -0.0}]");
    EXPECT_EQ(plain_text(list), "[1, 'a', 2.0, None, True, {'k': -0.0}]");
    EXPECT_EQ(plain_text(J("sine")), "sine");
    EXPECT_EQ(debug_text(J("sine")), "'sine'");
    EXPECT_EQ(plain_text(J(500)), "500");
    EXPECT_EQ(plain_text(J(320.0)), "320.0");
    EXPECT_EQ(plain_text(J(false)), "False");
    EXPECT_EQ(debug_text(J(nullptr)), "None");
    // From here native values are passed instead of JSON ones. The bool must come out as True, not
    // as 1.
    EXPECT_EQ(plain_text(1e-5), "1e-05");
    EXPECT_EQ(plain_text(7LL), "7");
    EXPECT_EQ(plain_text(500), "500");
    EXPECT_EQ(plain_text(std::size_t{3}), "3");
    EXPECT_EQ(plain_text(true), "True");
    EXPECT_EQ(plain_text(320.0), "320.0");
}

} // namespace
} // namespace brenvik

#include "brenvik/base/error.h"
#include "brenvik/base/json.h"

#include <gtest/gtest.h>
#include <limits>

namespace brenvik {
namespace {

// Expected texts were printed once by Python's json.dumps (ensure_ascii=False) with indent=2, with
// the default separators and with separators=(",", ":").
struct WriterCase {
    const char *name;
    const char *input; // JSON text of the value
    const char *file;
    const char *reply;
    const char *compact;
};

const WriterCase WRITER_CASES[] = {
    {"scalars",
     "[0, -7, 2.0, -0.0, 1e-05, 1e+16, 0.1, true, false, null, 18446744073709551615, "
     "-9223372036854775808]",
     "[\012  0,\012  -7,\012  2.0,\012  -0.0,\012  1e-05,\012  1e+16,\012  0.1,\012  true,\012  "
     "false,\012  null,\012  18446744073709551615,\012  -9223372036854775808\012]",
     "[0, -7, 2.0, -0.0, 1e-05, 1e+16, 0.1, true, false, null, 18446744073709551615, "
     "-9223372036854775808]",
     "[0,-7,2.0,-0.0,1e-05,1e+16,0.1,true,false,null,18446744073709551615,-9223372036854775808]"},
    {"text",
     "[\042plain\042, \042q\134\042b\134\134s/\042, "
     "\042\134n\134r\134t\134b\134f\134u0001\134u001f\177\042, "
     "\042\346\227\245\346\234\254\350\252\236 \303\251 \342\200\250 \360\237\230\200\042, "
     "\042\042]",
     "[\012  \042plain\042,\012  \042q\134\042b\134\134s/\042,\012  "
     "\042\134n\134r\134t\134b\134f\134u0001\134u001f\177\042,\012  "
     "\042\346\227\245\346\234\254\350\252\236 \303\251 \342\200\250 \360\237\230\200\042,\012  "
     "\042\042\012]",
     "[\042plain\042, \042q\134\042b\134\134s/\042, "
     "\042\134n\134r\134t\134b\134f\134u0001\134u001f\177\042, "
     "\042\346\227\245\346\234\254\350\252\236 \303\251 \342\200\250 \360\237\230\200\042, "
     "\042\042]",
     "[\042plain\042,\042q\134\042b\134\134s/\042,"
     "\042\134n\134r\134t\134b\134f\134u0001\134u001f\177\042,"
     "\042\346\227\245\346\234\254\350\252\236 \303\251 \342\200\250 \360\237\230\200\042,"
     "\042\042]"},
    {"nested",
     "{\042a\042: [], \042b\042: {}, \042c\042: [1, [2, {\042d\042: 3.5}]], \042e\042: "
     "{\042f\042: null}}",
     "{\012  \042a\042: [],\012  \042b\042: {},\012  \042c\042: [\012    1,\012    [\012      "
     "2,\012      {\012        \042d\042: 3.5\012      }\012    ]\012  ],\012  \042e\042: "
     "{\012    \042f\042: null\012  }\012}",
     "{\042a\042: [], \042b\042: {}, \042c\042: [1, [2, {\042d\042: 3.5}]], \042e\042: "
     "{\042f\042: null}}",
     "{\042a\042:[],\042b\042:{},\042c\042:[1,[2,{\042d\042:3.5}]],\042e\042:{\042f\042:null}}"},
};

TEST(JsonWriter, MatchesPythonInEveryStyle) {
    for (const auto &c : WRITER_CASES) {
        SCOPED_TRACE(c.name);
        const Json v = parse_json(c.input);
        EXPECT_EQ(dump_file_json(v), c.file);
        EXPECT_EQ(dump_reply_json(v), c.reply);
        EXPECT_EQ(dump_compact_json(v), c.compact);
    }
}

TEST(JsonWriter, KeepsInsertionOrderAndRealsApart) {
    Json v = Json::object();
    v["z"] = 1;
    v["a"] = 1.0;
    v["m"] = -24.0;
    v["u"] = 3u;
    EXPECT_EQ(dump_reply_json(v), R"({"z": 1, "a": 1.0, "m": -24.0, "u": 3})");
}

TEST(JsonWriter, NonFiniteNumbersPerStyle) {
    const double inf = std::numeric_limits<double>::infinity();
    const Json v = {std::numeric_limits<double>::quiet_NaN(), inf, -inf};
    EXPECT_EQ(dump_reply_json(v), "[NaN, Infinity, -Infinity]");
    EXPECT_EQ(dump_compact_json(v), "[NaN,Infinity,-Infinity]");
    // A file must read back with parse_json.
    const std::string file = dump_file_json(v);
    EXPECT_EQ(file, "[\n  null,\n  null,\n  null\n]");
    EXPECT_NO_THROW(parse_json(file));
}

TEST(JsonWriter, InvalidUtf8InTextBecomesReplacementCharacter) {
    const Json v = std::string("a\xff\xc3(b");
    const std::string out = dump_reply_json(v);
    EXPECT_EQ(out, "\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\"");
    EXPECT_TRUE(is_valid_utf8(out));
}

TEST(JsonReader, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"abc", true},
        {"\xE6\x97\xA5\xE6\x9C\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},         // overlong
        {"\xE0\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xE6\x97", false},         // cut short
        {"\x80", false},
        {"\xFF", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

TEST(JsonReader, ByteOrderMark) {
    EXPECT_TRUE(has_bom("\xEF\xBB\xBF{}"));
    EXPECT_FALSE(has_bom("{}"));
    EXPECT_FALSE(has_bom("\xEF\xBB"));
}

TEST(JsonReader, ParseErrorsAreValueErrors) {
    for (const char *bad : {"", "{", "[1,]", "NaN", "{\"a\": 1} x", "\"\xff\"", "{'a': 1}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_json(bad), ValueError);
    }
}

TEST(JsonReader, DuplicateKeyTakesLastValueAtFirstPlace) {
    const Json v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_EQ(dump_reply_json(v), R"({"a": 3, "b": 2})");
}

TEST(JsonReader, IntegerTexts) {
    struct Case {
        const char *text;
        std::optional<long long> want;
    };
    const Case cases[] = {
        {"8", 8},
        {" 8 ", 8},
        {"+8", 8},
        {"-12", -12},
        {"007", 7},
        {"\xE3\x80\x80"
         "42\n",
         42},
        {"8.0", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
        {"1e3", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"\xD9\xA3", std::nullopt}, // Arabic-Indic digit three
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_int_text(c.text), c.want);
    }
}

TEST(JsonReader, RealTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *text;
        std::optional<double> want;
    };
    const Case cases[] = {
        {"12.5", 12.5},
        {"-18", -18.0},
        {"1e3", 1000.0},
        {" +.5 ", 0.5},
        {"5.", 5.0},
        {"1E-2", 0.01},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"0x1p3", std::nullopt},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"1,5", std::nullopt},
        {"", std::nullopt},
        {"1.5 x", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_float_text(c.text), c.want);
    }
}

TEST(JsonReader, StripSpaceFollowsUnicodeWhitespace) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"  Show  ", "Show"},
        {"\t\n\v\f\r\x1c\x1f Show", "Show"},
        {"\xE3\x80\x80Show\xC2\xA0", "Show"},     // U+3000, U+00A0
        {"\xE2\x80\xA8Show\xE2\x80\x8A", "Show"}, // U+2028, U+200A
        {"\xE2\x80\x8BShow", "\xE2\x80\x8BShow"}, // U+200B is not white space
        {"a b", "a b"},
        {"   ", ""},
        {"\xFF x ", "\xFF x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(strip_space(c.in), c.out);
    }
}

} // namespace
} // namespace brenvik

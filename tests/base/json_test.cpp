/*
 * Checks the JSON reader and writers by exact text, mostly through tables of cases walked in one
 * loop. Input text goes through parse_json, and the value then goes back out through the file,
 * reply and compact writers or is inspected in place. Refused input has to surface as a ValueError
 * whose message carries the place of the fault. The helpers for UTF-8, byte order marks, white
 * space and numbers in text are checked here too. The tests share nothing but constant tables and
 * two small text builders, so they can run in any order.
 */
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/base/text.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace brenvik {
namespace {

// Expected texts were printed once by Python's json.dumps (ensure_ascii=False) with indent=2, with
// the default separators and with separators=(",", ":").
struct WriterCase {
    const char *name;
    const char *input; // JSON text of the value
    // Two-space indent with one element per line, though an empty array or object stays [] or {}
    // on its line.
    const char *file;
    const char *reply;
    // No space after a comma or a colon.
    const char *compact;
};

// Quotes, backslashes and newlines are octal escapes (\042, \134, \012). An octal escape ends
// after three digits, whereas a hex escape would swallow a following letter such as the b in
// \042b. In the text case the control bytes come out escaped, while DEL (\177), U+2028 and the
// other non-ASCII characters pass through raw.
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

// One parsed value feeds the three writers, so a mismatch in a single style points at that writer.
// The input of each case equals its reply text, which makes the reply check a full round trip as
// well.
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
    // A real with no fraction must keep its ".0", or it would read back as an integer.
    v["a"] = 1.0;
    v["m"] = -24.0;
    v["u"] = 3u;
    EXPECT_EQ(dump_reply_json(v), R"({"z": 1, "a": 1.0, "m": -24.0, "u": 3})");
}

TEST(JsonWriter, NonFiniteNumbersPerStyle) {
    const double inf = std::numeric_limits<double>::infinity();
    // A braced list of plain numbers builds an array, not an object.
    const Json v = {std::numeric_limits<double>::quiet_NaN(), inf, -inf};
    EXPECT_EQ(dump_reply_json(v), "[NaN, Infinity, -Infinity]");
    EXPECT_EQ(dump_compact_json(v), "[NaN,Infinity,-Infinity]");
    // A file must read back with parse_json.
    const std::string file = dump_file_json(v);
    // The file style gives up which non-finite value it was and writes null, where the other two
    // styles keep Python's tokens.
    EXPECT_EQ(file, "[\n  null,\n  null,\n  null\n]");
    EXPECT_NO_THROW(parse_json(file));
}

TEST(JsonWriter, InvalidUtf8InTextBecomesReplacementCharacter) {
    // 0xFF can't start a character, and 0xC3 needs a continuation byte but meets "(". Each of the
    // two bad bytes becomes one U+FFFD (EF BF BD), and the "(" that ended the broken sequence is
    // kept.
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
    // C0 AF and E0 80 AF both spell "/" (U+002F) in more bytes than it needs, ED A0 80 would be
    // U+D800, and F4 90 80 80 would be U+110000, one past the last code point. A lone continuation
    // byte (80) is refused like a byte that never occurs (FF).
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
        // PrintToString escapes the raw bytes, so a failing case with broken UTF-8 still shows
        // readably.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

TEST(JsonReader, ByteOrderMark) {
    EXPECT_TRUE(has_bom("\xEF\xBB\xBF{}"));
    EXPECT_FALSE(has_bom("{}"));
    // Two of the three bytes are not a mark, so a short text must be told apart by its length.
    EXPECT_FALSE(has_bom("\xEF\xBB"));
}

TEST(JsonReader, RefusalsCarryPythonsTextAndPlace) {
    struct Case {
        std::string text;
        std::string what;
    };
    // Columns count from 1 and chars from 0, both in characters rather than bytes. In the control
    // character case the char index runs [ 0, newline 1, quote 2, the three-byte character 3, \x01
    // 4, so the place is char 4 although it is byte 6. The undecodable text in the last case is
    // the exception: it reports a byte position and no line. "01" reads as a complete 0 followed
    // by extra data.
    const Case cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        {"{\"a\": 1} x", "Extra data: line 1 column 10 (char 9)"},
        {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"[\n\"\xE6\x97\xA5\x01\"]", "Invalid control character at: line 2 column 3 (char 4)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
        {"\"\\ud800\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
        {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
        // Only Python's spelling of the non-finite tokens.
        {"nan", "Expecting value: line 1 column 1 (char 0)"},
        {"[Inf]", "Expecting value: line 1 column 2 (char 1)"},
        {"-NaN", "Expecting value: line 1 column 1 (char 0)"},
        {"infinity", "Expecting value: line 1 column 1 (char 0)"},
        {"01", "Extra data: line 1 column 2 (char 1)"},
        {"\xEF\xBB\xBF{}",
         "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"\"\xff\"", "'utf-8' codec can't decode byte 0xff in position 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        try {
            parse_json(c.text);
            // A wrongly accepted text is recorded without ending the loop, so the remaining cases
            // still run. An exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const ValueError &e) {
            EXPECT_EQ(e.what(), c.what);
        }
    }
}

TEST(JsonReader, ReadsPythonsNonFiniteTokensAndOutOfRangeNumbers) {
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers too large for a double become infinities and ones too small become zero, instead of
    // being refused. The last element is a surrogate pair, U+1F600, followed by U+00E9.
    const Json v = parse_json(
        "[NaN, Infinity, -Infinity, 1e400, -1e400, 1e-400, -0.0, 18446744073709551615, "
        "-9223372036854775808, 123456789012345678901234567890, 1E2, \"\\ud83d\\ude00\\u00e9\"]");
    // Fatal on purpose, because the lines below index up to 11.
    ASSERT_EQ(v.size(), 12u);
    EXPECT_TRUE(std::isnan(v[0].get<double>()));
    EXPECT_EQ(v[1].get<double>(), inf);
    EXPECT_EQ(v[2].get<double>(), -inf);
    EXPECT_EQ(v[3].get<double>(), inf);
    EXPECT_EQ(v[4].get<double>(), -inf);
    EXPECT_TRUE(v[5].is_number_float());
    EXPECT_EQ(v[5].get<double>(), 0.0);
    EXPECT_TRUE(std::signbit(v[6].get<double>()));
    // 2^64 - 1 fits an unsigned 64-bit integer but no signed one, so it must stay unsigned rather
    // than turn real.
    EXPECT_TRUE(v[7].is_number_unsigned());
    EXPECT_EQ(v[8].get<long long>(), std::numeric_limits<long long>::min());
    EXPECT_TRUE(v[9].is_number_float()) << "beyond 64 bits an integer reads as a real";
    EXPECT_DOUBLE_EQ(v[9].get<double>(), 1.2345678901234568e29);
    // The exponent alone makes 1E2 a real, though its value is whole.
    EXPECT_TRUE(v[10].is_number_float());
    EXPECT_EQ(v[11].get<std::string>(), "\xF0\x9F\x98\x80\xC3\xA9");
}

// Builds n nested arrays around inner, as text.
std::string nested(std::size_t n, const std::string &inner = "") {
    // With an empty inner the innermost array is [], so the depth is exactly n: nested(3, "1")
    // gives [[[1]]] and nested(2) gives [[]].
    return std::string(n, '[') + inner + std::string(n, ']');
}

std::string repeated(const std::string &part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += part;
    return out;
}

TEST(JsonReader, DepthLimitHoldsDuringTheParse) {
    EXPECT_EQ(dump_compact_json(parse_json(nested(3, "1"))), "[[[1]]]");
    EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH)));
    // The object counts as one level, so MAX_JSON_DEPTH - 1 arrays inside it reach the limit
    // exactly.
    EXPECT_NO_THROW(parse_json("{\"a\": " + nested(MAX_JSON_DEPTH - 1) + "}"));
    EXPECT_THROW(parse_json(nested(MAX_JSON_DEPTH + 1)), ValueError);
    // The shapes that took the process down: deep values inside an object that keeps growing.
    for (const std::string &deep :
         {"{\"kind\": " + nested(50000) + "}", "{\"a\": " + nested(60000) + ", \"b\": 1}",
          nested(200000), repeated("{\"a\": ", 100000)}) {
        try {
            parse_json(deep);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError &e) {
            // The last text is never closed, so a complaint about depth instead of a missing value
            // shows that the limit acts while reading. Just the start of the message is fixed
            // here.
            EXPECT_TRUE(std::string(e.what()).starts_with("Nesting too deep")) << e.what();
        }
    }
}

TEST(JsonReader, WideObjectsKeepOrderAndTheLastDuplicate) {
    std::string text = "{";
    // The 1000 entries use 600 names, so k0 to k399 are written twice: k0 gets 0 and then 600,
    // k399 gets 399 and then 999. k599 occurs once and keeps 599. With "end" that makes 601
    // members.
    for (int i = 0; i < 1000; ++i)
        text += "\"k" + std::to_string(i % 600) + "\": " + std::to_string(i) + ", ";
    text += "\"end\": [" + nested(100, "0") + "]}";
    const Json v = parse_json(text);
    ASSERT_EQ(v.size(), 601u);
    // k0 keeps its first place although its value was replaced 600 entries later.
    EXPECT_EQ(v.begin().key(), "k0");
    EXPECT_EQ(v.at("k0"), 600);
    EXPECT_EQ(v.at("k399"), 999);
    EXPECT_EQ(v.at("k599"), 599);
    std::string last;
    for (const auto &[k, x] : v.items())
        last = k;
    EXPECT_EQ(last, "end");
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
    // The ideographic space and "42" are separate literals because the escape \x80 would otherwise
    // take in the digits. 12345678901234567890 is above the largest long long and is refused
    // instead of clamped, while the smallest long long is still accepted. A fraction or an
    // exponent is refused even for a whole value, as in "8.0".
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
    // An infinity comes from a number that overflows, as 1e400 does, and not from the words "inf"
    // or "nan", which are refused. Digits may be missing on one side of the point (".5", "5.") but
    // not on both.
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
    // U+200A and U+200B differ in their last byte alone, so stripping has to compare whole
    // characters. An invalid byte counts as text: it stays, and the space after the x is still
    // removed.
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

TEST(JsonWriterAndTextForms, DeepValuesNeedNoStack) {
    // Built by hand: deeper than any text the reader takes.
    Json deep = Json::array();
    for (int i = 0; i < 200000; ++i) {
        Json outer = Json::array();
        // Moving hands the inner array over. A copy would walk the whole depth again on each
        // round.
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    const std::string text = dump_compact_json(deep);
    // One innermost array plus 200000 wrappers make 200001 pairs of brackets, which is 400002
    // characters.
    EXPECT_EQ(text.size(), 400002u);
    EXPECT_EQ(text.substr(0, 3), "[[[");
    EXPECT_EQ(debug_text(deep), text);
    Json pair = Json::array({"a"});
    pair.push_back(std::move(deep));
    // The 7 extra characters are the outer brackets (2), 'a' with its quotes (3) and the comma and
    // space (2).
    EXPECT_EQ(plain_text(pair).size(), 400002u + 7u);
}

} // namespace
} // namespace brenvik

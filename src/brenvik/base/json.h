#pragma once
// The one JSON writer (texts identical to what Python's json module writes for the same value)
// and the reading helpers shared by every file and request reader. Pure functions: any thread.
//
// Values are nlohmann::ordered_json: members keep insertion order. Integers and reals stay apart:
// an integer is written without a point, a real always as float_text writes it ("0.0", "1e-05").
// Texts are written with non-ASCII characters raw and Python's escapes ('\"', '\\', '\n', '\r',
// '\t', '\b', '\f', other control characters as '\u001f'); a byte sequence that is not UTF-8 is
// written as U+FFFD so that the output is always valid UTF-8.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

using Json = nlohmann::ordered_json;

// How a NaN or infinite real is written.
enum class NonFinite {
    // NaN, Infinity, -Infinity, as Python writes them (not standard JSON; peers that expect
    // Python's output read them, and so does parse_json).
    python,
    // null: a stored file stays standard JSON for any tool that opens it; a null field takes its
    // default in every tolerant reader.
    null,
};

struct JsonStyle {
    int indent;            // < 0: one line
    std::string_view item; // separator between members / elements
    std::string_view key;  // separator between a key and its value
    NonFinite non_finite;
};

// Stored files: indent 2, "," at line ends, ": ", no line break after the last brace, non-finite
// numbers as null.
inline constexpr JsonStyle JSON_FILE{2, ",", ": ", NonFinite::null};
// Web API replies and the event stream: one line with ", " and ": ", NaN/Infinity as Python.
inline constexpr JsonStyle JSON_REPLY{-1, ", ", ": ", NonFinite::python};
// DataLinq frames: one line with "," and ":", NaN/Infinity as Python.
inline constexpr JsonStyle JSON_COMPACT{-1, ",", ":", NonFinite::python};

// The JSON text of v in the given style. Never throws for any value (binary values are null).
std::string dump_json(const Json &v, const JsonStyle &style);
inline std::string dump_file_json(const Json &v) {
    return dump_json(v, JSON_FILE);
}
inline std::string dump_reply_json(const Json &v) {
    return dump_json(v, JSON_REPLY);
}
inline std::string dump_compact_json(const Json &v) {
    return dump_json(v, JSON_COMPACT);
}

// A JSON string literal of s (with the quotes), escaped as above.
std::string json_quote(std::string_view s);
// The same literal appended to out, for writers that build their text in a reused buffer.
void append_json_quote(std::string &out, std::string_view s);
// A real appended to out exactly as dump_json writes it in a style with this NonFinite mode.
void append_json_real(std::string &out, double x, NonFinite mode);

// --- reading ---

// True when s is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// True when s starts with the UTF-8 byte-order mark EF BB BF.
bool has_bom(std::string_view s);

// Deepest nesting of arrays and objects that parse_json reads; one level more is unreadable.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses one JSON document as Python's json.loads reads a text: standard JSON plus the tokens
// NaN, Infinity and -Infinity; a number beyond the double range reads as +-inf (one too small as
// +-0.0); an integer too large for 64 bits reads as a real. No comments, no byte-order mark,
// nothing after the value but white space (space, tab, CR, LF). Duplicate keys: the last value
// wins, at the first key's place. Nesting deeper than MAX_JSON_DEPTH is refused while reading,
// before any value is built; the reader itself never recurses. Throws ValueError with a
// description and the place of the fault ("Expecting value: line 1 column 5 (char 4)") on any
// error, invalid UTF-8 included.
Json parse_json(std::string_view text);

// A number given as a text, white space (strip_space) around it allowed. Strict ASCII grammar,
// no locale, no hex, no "inf"/"nan", no digit separators.
// Integer: [+-]?[0-9]+ ; nullopt when it spells no such number or does not fit a long long.
std::optional<long long> parse_int_text(std::string_view s);
// Real: [+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)? ; nullopt when it spells no such
// number. A number too large for a double gives +-inf, one too small gives +-0.0.
std::optional<double> parse_float_text(std::string_view s);

// s without leading and trailing white space in the Unicode sense used for names: the ASCII
// spaces and controls \t \n \v \f \r \x1c-\x1f, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Invalid UTF-8 is left as it is.
std::string strip_space(std::string_view s);
// True for the code points strip_space removes.
bool is_space(char32_t cp);

} // namespace brenvik

/*
 * Writes JSON text and supplies helpers for reading: UTF-8 checks, white-space trimming and strict
 * number parsing. dump_json hands a Writer to detail::walk_json, which calls back for leaves,
 * brackets and items while the Writer appends to one string. The public quote and real functions
 * go through the same helpers as the Writer, so their text matches a full dump. Number parsers
 * check the grammar themselves before converting.
 */
#include "brenvik/base/json.h"

#include "brenvik/base/error.h"
#include "brenvik/base/json_internal.h"
#include "brenvik/base/text.h"
#include "brenvik/base/utf8.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brenvik {

namespace {

// Bytes from 0x80 up are left out so that quote_into checks them as UTF-8. 0x7F counts as plain
// and is written raw.
bool plain_byte(unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\' && c < 0x80;
}

void quote_into(std::string &out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        // Runs of bytes that need no escape are copied whole.
        std::size_t j = i;
        while (j < s.size() && plain_byte(static_cast<unsigned char>(s[j])))
            ++j;
        out.append(s.data() + i, j - i);
        if (j == s.size())
            break;
        i = j;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t cp;
            const std::size_t len = utf8::decode(s, i, cp);
            if (len == 0) {
                // U+FFFD in UTF-8. Only one byte is skipped, so a valid character right after a
                // stray byte survives; a three-byte character cut after two bytes gives two marks.
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(esc, 6);
        }
        }
        ++i;
    }
    out.push_back('"');
}

void real_into(std::string &out, double x, NonFinite mode) {
    if (std::isfinite(x)) {
        append_float_text(out, x);
    } else if (mode == NonFinite::null) {
        out += "null";
    } else if (std::isnan(x)) {
        out += "NaN";
    } else {
        out += x > 0 ? "Infinity" : "-Infinity";
    }
}

void newline(std::string &out, const JsonStyle &st, std::size_t depth) {
    // One-line styles get neither a break nor blanks. With indent 2, depth 3 gives a break and six
    // blanks.
    if (st.indent < 0)
        return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(st.indent) * depth, ' ');
}

// The writer as a visitor of walk_json: nesting costs heap, never stack.
struct Writer {
    // Both references must outlive the walk; in dump_json they refer to a local and to the
    // caller's style.
    std::string &out;
    const JsonStyle &st;

    void leaf(const Json &v, std::size_t) {
        using T = Json::value_t;
        switch (v.type()) {
        case T::null:
        case T::discarded:
        case T::binary:
            out += "null";
            return;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case T::number_integer:
            out += std::to_string(v.get<long long>());
            return;
        case T::number_unsigned:
            // Kept apart from the signed case so that values above the long long maximum, such as
            // 18446744073709551615, are not turned negative.
            out += std::to_string(v.get<unsigned long long>());
            return;
        case T::number_float:
            real_into(out, v.get<double>(), st.non_finite);
            return;
        case T::string:
            quote_into(out, v.get_ref<const std::string &>());
            return;
        case T::array:
            // An empty container is written in one piece, with no line break between its brackets
            // even in an indented style.
            out += "[]";
            return;
        case T::object:
            out += "{}";
            return;
        }
    }
    void open(const Json &v, std::size_t) { out.push_back(v.is_object() ? '{' : '['); }
    void item(std::size_t index, const std::string *key, std::size_t depth) {
        // The separator goes before each item except the first, so none trails the last. key is
        // null for array elements; a second member "b" in file style at depth 1 adds a comma, a
        // break, two blanks, then "b" and the colon.
        if (index > 0)
            out += st.item;
        newline(out, st, depth);
        if (key) {
            quote_into(out, *key);
            out += st.key;
        }
    }
    void close(const Json &v, std::size_t depth) {
        newline(out, st, depth);
        out.push_back(v.is_object() ? '}' : ']');
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::string dump_json(const Json &v, const JsonStyle &style) {
    std::string out;
    out.reserve(4096);
    Writer w{out, style};
    detail::walk_json(v, w);
    return out;
}

std::string json_quote(std::string_view s) {
    std::string out;
    quote_into(out, s);
    return out;
}

void append_json_quote(std::string &out, std::string_view s) {
    quote_into(out, s);
}

void append_json_real(std::string &out, double x, NonFinite mode) {
    real_into(out, x, mode);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(s, i, cp);
        // A length of 0 marks a malformed sequence. An empty text never gets here and counts as
        // valid.
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

bool has_bom(std::string_view s) {
    // substr shortens to what is there, so a text of fewer than three bytes simply compares
    // unequal.
    return s.substr(0, 3) == "\xEF\xBB\xBF";
}

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string strip_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        const std::size_t len = utf8::decode(s, begin, cp);
        // A malformed byte counts as content and ends the trimming.
        if (len == 0 || !is_space(cp))
            break;
        begin += len;
    }
    // Scan forward so that multi-byte characters are decoded from their start.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(s, i, cp);
        // end moves behind each character that is not white space and so finishes behind the last
        // one. For " a b " begin is 1 and end becomes 4, giving "a b"; for blanks alone end stays
        // at begin and the result is empty.
        if (len == 0 || !is_space(cp))
            end = i + (len == 0 ? 1 : len);
        i += len == 0 ? 1 : len;
    }
    return std::string(s.substr(begin, end - begin));
}

std::optional<long long> parse_int_text(std::string_view s) {
    const std::string t = strip_space(s);
    std::string_view v = t;
    if (v.empty())
        return std::nullopt;
    bool neg = false;
    if (v.front() == '+' || v.front() == '-') {
        neg = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty())
        return std::nullopt;
    // Needed before from_chars, which takes a minus itself: "+-5" would otherwise read as -5.
    for (char c : v)
        if (!is_digit(c))
            return std::nullopt;
    // Parse with the sign so that the smallest long long fits.
    std::string signed_text;
    if (neg)
        signed_text.push_back('-');
    // A leading plus is left out because from_chars does not accept one.
    signed_text.append(v);
    long long out = 0;
    const auto res =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
    // Digits alone can still be too large: 9223372036854775808 is refused here, while the same
    // number with a minus fits.
    if (res.ec != std::errc() || res.ptr != signed_text.data() + signed_text.size())
        return std::nullopt;
    return out;
}

std::optional<double> parse_float_text(std::string_view s) {
    const std::string t = strip_space(s);
    std::string_view v = t;
    std::size_t i = 0;
    bool neg = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
        neg = v[i] == '-';
        ++i;
    }
    // The digits begin behind the sign; the sign is applied to the finished value, so "-0" gives
    // -0.0.
    const std::size_t start = i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < v.size() && is_digit(v[i]))
        ++i, ++int_digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && is_digit(v[i]))
            ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while "." and an empty
    // text do not.
    if (int_digits + frac_digits == 0)
        return std::nullopt;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-'))
            ++i;
        std::size_t exp_digits = 0;
        while (i < v.size() && is_digit(v[i]))
            ++i, ++exp_digits;
        // An exponent mark needs digits, so "1e" and "1e+" are refused instead of being read as 1.
        if (exp_digits == 0)
            return std::nullopt;
    }
    // Anything left over makes the whole text invalid, so "1.5x" gives nothing instead of 1.5.
    if (i != v.size())
        return std::nullopt;
    const double out = detail::decimal_value(v.substr(start));
    return neg ? -out : out;
}

} // namespace brenvik

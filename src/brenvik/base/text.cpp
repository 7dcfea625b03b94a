/*
 * Turns numbers, strings and JSON values into text without depending on the locale. Rounding goes
 * through decimal text: the number is printed with fixed decimals and parsed back. JSON values go
 * through a visitor that appends to one output string, using the float and quoting functions for
 * its leaves. The plain and debug forms share that visitor and differ only in how a string at the
 * top is shown.
 */
#include "brenvik/base/text.h"

#include "brenvik/base/json_internal.h"
#include "brenvik/base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

namespace brenvik {

namespace {

// "%.*f" of a double: exact digits of the binary value, ties to even (std::to_chars with a
// precision behaves as printf in the C locale, and is several times faster).
std::string printf_fixed(double x, int n) {
    char small[64];
    auto res = std::to_chars(small, small + sizeof small, x, std::chars_format::fixed, n);
    if (res.ec == std::errc())
        return std::string(small, res.ptr);
    // Reached when 64 characters are too few, as for 1e100 with its 101 digits before the point.
    // The largest double has 309 such digits, so 400 plus n also holds the sign, the point and the
    // decimals.
    std::vector<char> big(400 + static_cast<std::size_t>(n));
    res = std::to_chars(big.data(), big.data() + big.size(), x, std::chars_format::fixed, n);
    return std::string(big.data(), res.ptr);
}

bool printable(char32_t cp) {
    // The characters Python's repr() escapes: controls, separators other than the space, format
    // characters and non-characters that matter in practice.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD)
        return false;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
        (cp >= 0x205F && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0x3000 ||
        cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x061C || cp == 0x180E)
        return false;
    // Private-use ranges, the planes from 0xF0000 up, and the last two code points of each plane.
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

// Writes a backslash, the kind letter and at least the given number of lowercase hex digits. The
// longest form, \U with eight digits, fits the buffer with its terminator.
void hex_escape(std::string &out, char kind, char32_t cp, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\%c%0*x", kind, digits, static_cast<unsigned>(cp));
    out += buf;
}

void debug_into(std::string &out, const nlohmann::ordered_json &v, bool plain_top);

} // namespace

// Rounds by way of text because scaling by a power of ten would add an error of its own. 2.675 is
// stored slightly below that value, so with n = 2 it prints as "2.67" and reads back as 2.67.
double round_to_keep_sign(double x, int n) {
    if (!std::isfinite(x))
        return x;
    const std::string text = printf_fixed(x, n);
    double out = x;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

double round_to(double x, int n) {
    const double r = round_to_keep_sign(x, n);
    // -0.0 compares equal to 0.0, so this test replaces it with the positive zero: -0.04 with n =
    // 1 prints as "-0.0" and ends as 0.0.
    return r == 0.0 ? 0.0 : r;
}

std::string fixed_text(double x, int n) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    return printf_fixed(x, n);
}

// Takes the shortest round-trip digits and the exponent from to_chars, then lays them out by its
// own rules, since the choice between positional and exponent form differs from that of to_chars.
void append_float_text(std::string &out, double x) {
    if (std::isnan(x)) {
        out += "nan";
        return;
    }
    if (std::isinf(x)) {
        out += x > 0 ? "inf" : "-inf";
        return;
    }
    char sci[40];
    const auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const char *p = sci;
    const char *end = res.ptr;
    // The sign is read from the text rather than by comparing x with zero, so -0.0 keeps it.
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    const char *e = std::find(p, end, 'e');
    char digits[24];
    int nd = 0;
    // Collects the digits without the point: 1234.5 arrives as "1.2345e+03" and becomes "12345"
    // with exponent 3. The shortest form has at most 17 digits, so the array is large enough.
    for (const char *q = p; q < e; ++q)
        if (*q != '.')
            digits[nd++] = *q;
    int exp = 0;
    // from_chars accepts a minus but no plus, so a plus is stepped over.
    std::from_chars(e + 1 + (e[1] == '+'), end, exp);
    if (exp >= -4 && exp < 16) {
        // Below one, zeros fill the gap after the point: 0.00025 has digits "25" and exponent -4,
        // giving "0.", three zeros and "25".
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits, static_cast<std::size_t>(nd));
        } else if (exp + 1 >= nd) {
            // A whole number: 1500 has digits "15" and exponent 3, so two zeros are added before
            // ".0". Zero itself also comes here and gives "0.0".
            out.append(digits, static_cast<std::size_t>(nd));
            out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: "12345" with exponent 3 splits into "1234" and
            // "5".
            out.append(digits, static_cast<std::size_t>(exp + 1));
            out.push_back('.');
            out.append(digits + exp + 1, static_cast<std::size_t>(nd - exp - 1));
        }
        return;
    }
    out.push_back(digits[0]);
    // A single digit gets no point, so 1e16 becomes "1e+16" while 2.5e-07 keeps its fraction.
    if (nd > 1) {
        out.push_back('.');
        out.append(digits + 1, static_cast<std::size_t>(nd - 1));
    }
    // "e%c%02d", by hand: frames write such values often.
    const int mag = exp < 0 ? -exp : exp;
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    if (mag < 10)
        out.push_back('0');
    char ebuf[8];
    out.append(ebuf, std::to_chars(ebuf, ebuf + sizeof ebuf, mag).ptr);
}

std::string float_text(double x) {
    std::string out;
    append_float_text(out, x);
    return out;
}

std::string general_text(double x) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    // to_chars with a precision is "%g" without the locale's decimal point.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 6);
    return std::string(buf, res.ptr);
}

std::string quoted_text(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // With both kinds of quote in the text, single quotes are used and the inner single ones are
    // escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(s, i, cp);
        // An invalid byte is escaped alone and the scan resumes at the next one, so valid
        // characters after it are still kept.
        if (len == 0) {
            hex_escape(out, 'x', static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (!printable(cp)) {
            if (cp < 0x100)
                hex_escape(out, 'x', cp, 2);
            else if (cp < 0x10000)
                hex_escape(out, 'u', cp, 4);
            else
                hex_escape(out, 'U', cp, 8);
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back(quote);
    return out;
}

namespace {

// The debug form as a visitor of walk_json, so that no nesting depth recurses.
struct DebugWriter {
    std::string &out;
    bool plain_top;

    void leaf(const nlohmann::ordered_json &v, std::size_t depth) {
        using T = nlohmann::ordered_json::value_t;
        switch (v.type()) {
        case T::null:
        case T::discarded:
        case T::binary:
            out += "None";
            return;
        case T::boolean:
            out += v.get<bool>() ? "True" : "False";
            return;
        case T::number_integer:
            out += std::to_string(v.get<long long>());
            return;
        // Kept apart from the signed case so that values above the signed range print correctly.
        case T::number_unsigned:
            out += std::to_string(v.get<unsigned long long>());
            return;
        case T::number_float:
            append_float_text(out, v.get<double>());
            return;
        case T::string:
            // Only a string that is itself the whole value stays bare; one inside a list or object
            // is quoted even in the plain form.
            if (plain_top && depth == 0)
                out += v.get_ref<const std::string &>();
            else
                out += quoted_text(v.get_ref<const std::string &>());
            return;
        case T::array:
            out += "[]";
            return;
        case T::object:
            out += "{}";
            return;
        }
    }
    void open(const nlohmann::ordered_json &v, std::size_t) {
        out.push_back(v.is_object() ? '{' : '[');
    }
    void item(std::size_t index, const std::string *key, std::size_t) {
        if (index > 0)
            out += ", ";
        if (key) {
            out += quoted_text(*key);
            out += ": ";
        }
    }
    void close(const nlohmann::ordered_json &v, std::size_t) {
        out.push_back(v.is_object() ? '}' : ']');
    }
};

void debug_into(std::string &out, const nlohmann::ordered_json &v, bool plain_top) {
    DebugWriter w{out, plain_top};
    detail::walk_json(v, w);
}

} // namespace

std::string plain_text(const nlohmann::ordered_json &v) {
    std::string out;
    debug_into(out, v, true);
    return out;
}

std::string debug_text(const nlohmann::ordered_json &v) {
    std::string out;
    debug_into(out, v, false);
    return out;
}

std::string plain_text(double x) {
    return float_text(x);
}
std::string plain_text(long long x) {
    return std::to_string(x);
}

} // namespace brenvik

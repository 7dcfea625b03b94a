#include "brenvik/base/text.h"

#include "brenvik/base/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

namespace brenvik {

namespace {

// "%.*f" of a double: up to 309 integer digits plus the decimals.
std::string printf_fixed(double x, int n) {
    char small[64];
    const int len = std::snprintf(small, sizeof small, "%.*f", n, x);
    if (len < static_cast<int>(sizeof small))
        return std::string(small, static_cast<std::size_t>(len));
    std::vector<char> big(static_cast<std::size_t>(len) + 1);
    std::snprintf(big.data(), big.size(), "%.*f", n, x);
    return std::string(big.data(), static_cast<std::size_t>(len));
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
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

void hex_escape(std::string &out, char kind, char32_t cp, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\%c%0*x", kind, digits, static_cast<unsigned>(cp));
    out += buf;
}

void debug_into(std::string &out, const nlohmann::ordered_json &v, bool plain_top);

} // namespace

double round_to_keep_sign(double x, int n) {
    if (!std::isfinite(x))
        return x;
    const std::string text = printf_fixed(x, n);
    return std::strtod(text.c_str(), nullptr);
}

double round_to(double x, int n) {
    const double r = round_to_keep_sign(x, n);
    return r == 0.0 ? 0.0 : r;
}

std::string fixed_text(double x, int n) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    return printf_fixed(x, n);
}

std::string float_text(double x) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits.push_back(c);
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    const int nd = static_cast<int>(digits.size());
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (exp + 1 >= nd) {
            out += digits;
            out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp + 1));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (nd > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
    return out;
}

std::string general_text(double x) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

std::string quoted_text(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(s, i, cp);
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

void debug_into(std::string &out, const nlohmann::ordered_json &v, bool plain_top) {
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
    case T::number_unsigned:
        out += std::to_string(v.get<unsigned long long>());
        return;
    case T::number_float:
        out += float_text(v.get<double>());
        return;
    case T::string:
        if (plain_top)
            out += v.get_ref<const std::string &>();
        else
            out += quoted_text(v.get_ref<const std::string &>());
        return;
    case T::array: {
        out.push_back('[');
        bool first = true;
        for (const auto &e : v) {
            if (!first)
                out += ", ";
            first = false;
            debug_into(out, e, false);
        }
        out.push_back(']');
        return;
    }
    case T::object: {
        out.push_back('{');
        bool first = true;
        for (const auto &[k, e] : v.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += quoted_text(k);
            out += ": ";
            debug_into(out, e, false);
        }
        out.push_back('}');
        return;
    }
    }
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

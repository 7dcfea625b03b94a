#pragma once
// Number and value texts laid out exactly as the system shows them: decimal rounding on the exact
// binary value, the shortest float text, and the plain and debug forms of JSON-like values.
// Pure functions: any thread, no lock, no I/O.
#include <concepts>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace brenvik {

// x rounded to n decimals (n >= 0): the n-decimal number nearest to the exact value of x, an exact
// tie going to the even last digit, read back as the nearest double; -0.0 becomes +0.0. Non-finite
// x comes back unchanged. 0.25 -> 0.2, 0.35 -> 0.3 (its binary value lies below), 120.125 ->
// 120.12, -0.04 (n = 1) -> 0.0.
double round_to(double x, int n);

// The same rounding, but a negative zero stays negative (for values that are never negative).
double round_to_keep_sign(double x, int n);

// x written with exactly n decimals, from its exact value ("%.*f"): fixed_text(7.44, 1) == "7.4".
// A negative zero keeps its sign ("-0.0"); non-finite x gives "nan", "inf" or "-inf".
std::string fixed_text(double x, int n);

// The shortest text that reads back to x, laid out as Python prints a float: positional with at
// least one decimal when 1e-4 <= |x| < 1e16 ("2.0", "0.0001", "1000000000000000.0"), otherwise
// with an exponent carrying a sign and at least two digits ("1e-05", "1e+16", "2.5e-07");
// "-0.0", "nan", "inf", "-inf".
std::string float_text(double x);
// float_text(x) appended to out.
void append_float_text(std::string &out, double x);

// Six significant digits without trailing zeros, as "%g" writes them: 20000 -> "20000",
// -40 -> "-40", 0.5 -> "0.5", 1e6 -> "1e+06". Used for range bounds in messages.
std::string general_text(double x);

// A text in the debug form: between single quotes, or double quotes when it holds a single quote
// and no double quote; backslash, the quote, control and unprintable characters escaped
// ('\n', '\x07', '\u2028'); other non-ASCII characters kept as they are. Invalid UTF-8 bytes
// show as '\xNN'.
std::string quoted_text(std::string_view s);

// The plain form of a value (as str() prints it): a text as it is, an integer in decimal, a real
// by float_text, True/False/None, lists and objects with their members in debug form
// ("[1, 'a']", "{'k': 2.0}").
std::string plain_text(const nlohmann::ordered_json &v);

// The debug form (as repr() prints it): like plain_text, but a text is quoted by quoted_text.
std::string debug_text(const nlohmann::ordered_json &v);

// Plain form of a bare number: an integer without a point, a real by float_text, a flag as
// True/False.
std::string plain_text(double x);
inline std::string plain_text(bool x) {
    return x ? "True" : "False";
}
template <std::integral T>
requires(!std::same_as<T, bool>) std::string plain_text(T x) {
    return std::to_string(x);
}

} // namespace brenvik

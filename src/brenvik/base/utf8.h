#pragma once
// UTF-8 decoding shared by the text and JSON helpers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik::utf8 {

// Decodes the code point at s[i]. Returns its byte length, or 0 when the bytes there are not
// well-formed UTF-8 (cp is then the single byte).
std::size_t decode(std::string_view s, std::size_t i, char32_t &cp);

// s with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_text(std::string_view s);

// Code points of s; a byte that starts no well-formed sequence counts as one.
std::size_t code_points(std::string_view s);

// The first max code points of s (counted as code_points does), cut between two characters.
std::string_view head(std::string_view s, std::size_t max);

// Appends the UTF-8 form of cp.
template <class Out> void encode(char32_t cp, Out &out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace brenvik::utf8

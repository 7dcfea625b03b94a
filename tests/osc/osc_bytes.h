#pragma once
// OSC 1.0 bytes built by hand, so tests can send what no encoder would write.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace brenvik::test::oscb {

// A string with its terminator, padded with zeros to 4 bytes.
inline std::string str(std::string_view s) {
    std::string out(s);
    out.push_back('\0');
    while (out.size() % 4)
        out.push_back('\0');
    return out;
}

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

inline std::string be64(std::uint64_t v) {
    return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

inline std::string f32(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return be32(u);
}

inline std::string f64(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    return be64(u);
}

// A message: address, type tags (with their ","), argument bytes.
inline std::string msg(std::string_view address, std::string_view tags, std::string args = {}) {
    return str(address) + str(tags) + args;
}

// A bundle with time tag "immediately" and the given elements, each with its size.
inline std::string bundle(std::initializer_list<std::string> elements) {
    std::string out("#bundle\0", 8);
    out += be64(1);
    for (const std::string &e : elements)
        out += be32(static_cast<std::uint32_t>(e.size())) + e;
    return out;
}

} // namespace brenvik::test::oscb

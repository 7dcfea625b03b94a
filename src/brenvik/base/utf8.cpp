/*
 * Decodes UTF-8 strictly and builds repair, counting and cutting on that one decoder. Failure is
 * reported as length 0, which each caller treats as a single bad byte, so scans always advance and
 * counts agree with cuts.
 */
#include "brenvik/base/utf8.h"

namespace brenvik::utf8 {

// The index i must lie inside s. On failure cp holds the raw byte at i.
std::size_t decode(std::string_view s, std::size_t i, char32_t &cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    cp = c;
    if (c < 0x80)
        return 1;
    std::size_t len;
    char32_t min;
    // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only values past
    // U+10FFFF, so neither is accepted.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        min = 0x80;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        min = 0x800;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        cp = c;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char t = b(i + k);
        if ((t & 0xC0) != 0x80) {
            cp = c;
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (t & 0x3F);
    }
    // Rejects overlong forms, such as E0 80 80 for zero, as well as surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = c;
        return 0;
    }
    return len;
}

std::string valid_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = decode(s, i, cp);
        if (n == 0) {
            // U+FFFD, once for each bad byte: a sequence cut short after E2 82 gives two.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        char32_t cp;
        const std::size_t len = decode(s, i, cp);
        i += len == 0 ? 1 : len;
    }
    return n;
}

std::string_view head(std::string_view s, std::size_t max) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < max; ++n) {
        char32_t cp;
        const std::size_t len = decode(s, i, cp);
        i += len == 0 ? 1 : len;
    }
    // The cut falls between characters, and the result is a view into s, valid only as long as its
    // bytes are.
    return s.substr(0, i);
}

} // namespace brenvik::utf8

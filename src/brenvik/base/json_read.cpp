// The JSON reader: one pass over the text with an explicit stack of open containers, so that the
// depth limit holds before anything deep is built and no input can exhaust the thread's stack.
// Tokens and error texts follow Python's json module, the reader the files and peers come from.
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/base/json_internal.h"
#include "brenvik/base/utf8.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_map>

namespace brenvik {

namespace detail {

double decimal_value(std::string_view digits) {
    double out = 0.0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value unset; the C library gives the IEEE result.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        const std::string text(digits);
        out = strtod_l(text.c_str(), nullptr, c_locale);
    }
    return out;
}

} // namespace detail

namespace {

// One open array or object. Members are gathered here and moved into the value when it closes,
// so that a growing object never copies its members (each copy would walk them whole).
struct Open {
    bool object = false;
    std::size_t start = 0; // where the container began, for messages
    Json::array_t items;
    std::vector<std::pair<std::string, Json>> members;
    // Key -> index into members, built once an object has more than a few keys.
    std::unordered_map<std::string, std::size_t> index;
    std::string key; // the key whose value is being read
};

constexpr std::size_t INDEX_FROM = 8;

class Reader {
public:
    explicit Reader(std::string_view s) : _s(s) {}

    Json run() {
        if (has_bom(_s))
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        skip_space();
        Json done = value();
        skip_space();
        if (_i != _s.size())
            fail("Extra data", _i);
        return done;
    }

private:
    [[noreturn]] void fail(const char *what, std::size_t at) const {
        // Python counts characters, not bytes.
        std::size_t chars = 0, line = 1, line_start = 0;
        for (std::size_t i = 0; i < at && i < _s.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(_s[i]);
            if ((c & 0xC0) == 0x80)
                continue;
            if (c == '\n') {
                ++line;
                line_start = chars + 1;
            }
            ++chars;
        }
        char where[96];
        std::snprintf(where, sizeof where, ": line %zu column %zu (char %zu)", line,
                      chars - line_start + 1, chars);
        throw ValueError(std::string(what) + where);
    }

    void skip_space() {
        while (_i < _s.size() &&
               (_s[_i] == ' ' || _s[_i] == '\t' || _s[_i] == '\n' || _s[_i] == '\r'))
            ++_i;
    }

    bool take(std::string_view word) {
        if (_s.substr(_i, word.size()) != word)
            return false;
        _i += word.size();
        return true;
    }

    // The whole document. Containers are kept on _stack; a finished value is handed to the
    // container on top, or ends the document.
    Json value() {
        for (;;) {
            Json v;
            bool have = scalar_or_open(v);
            while (have) {
                if (_stack.empty())
                    return v;
                add(std::move(v));
                have = after_member(v);
            }
        }
    }

    // Reads the next value. A scalar or an empty container is returned in out (true); a
    // container that has members is pushed and false is returned, with the reader placed at the
    // start of its first value.
    bool scalar_or_open(Json &out) {
        if (_i >= _s.size())
            fail("Expecting value", _i);
        const char c = _s[_i];
        if (c == '[' || c == '{') {
            if (_stack.size() >= MAX_JSON_DEPTH)
                fail("Nesting too deep", _i);
            Open open;
            open.object = c == '{';
            open.start = _i;
            ++_i;
            skip_space();
            if (_i < _s.size() && _s[_i] == (open.object ? '}' : ']')) {
                ++_i;
                out = open.object ? Json::object() : Json::array();
                return true;
            }
            _stack.push_back(std::move(open));
            if (_stack.back().object)
                member_key();
            return false;
        }
        if (c == '"') {
            out = string();
            return true;
        }
        if (take("null")) {
            out = nullptr;
            return true;
        }
        if (take("true")) {
            out = true;
            return true;
        }
        if (take("false")) {
            out = false;
            return true;
        }
        if (take("NaN")) {
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        if (take("Infinity")) {
            out = std::numeric_limits<double>::infinity();
            return true;
        }
        if (take("-Infinity")) {
            out = -std::numeric_limits<double>::infinity();
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            if (number(out))
                return true;
        }
        fail("Expecting value", _i);
    }

    // In an object, before a key: reads the key and the colon, and places the reader at the
    // value.
    void member_key() {
        if (_i >= _s.size() || _s[_i] != '"')
            fail("Expecting property name enclosed in double quotes", _i);
        _stack.back().key = string();
        skip_space();
        if (_i >= _s.size() || _s[_i] != ':')
            fail("Expecting ':' delimiter", _i);
        ++_i;
        skip_space();
    }

    void add(Json v) {
        Open &top = _stack.back();
        if (!top.object) {
            top.items.push_back(std::move(v));
            return;
        }
        auto &m = top.members;
        if (!top.index.empty() || m.size() >= INDEX_FROM) {
            if (top.index.empty())
                for (std::size_t k = 0; k < m.size(); ++k)
                    top.index.emplace(m[k].first, k);
            const auto [it, fresh] = top.index.emplace(top.key, m.size());
            if (fresh)
                m.emplace_back(std::move(top.key), std::move(v));
            else
                m[it->second].second = std::move(v);
            return;
        }
        for (auto &[k, old] : m) {
            if (k == top.key) {
                old = std::move(v);
                return;
            }
        }
        m.emplace_back(std::move(top.key), std::move(v));
    }

    // After a member of the top container: a comma places the reader at the next value (false);
    // the closing bracket closes the container and hands it out (true).
    bool after_member(Json &out) {
        skip_space();
        Open &top = _stack.back();
        const char close = top.object ? '}' : ']';
        if (_i < _s.size() && _s[_i] == ',') {
            ++_i;
            skip_space();
            if (top.object)
                member_key();
            return false;
        }
        if (_i >= _s.size() || _s[_i] != close)
            fail("Expecting ',' delimiter", _i);
        ++_i;
        if (top.object) {
            Json::object_t map;
            map.reserve(top.members.size());
            // The keys are unique already: append without the map's own linear search.
            auto &storage = static_cast<Json::object_t::Container &>(map);
            for (auto &[k, v] : top.members)
                storage.emplace_back(std::move(k), std::move(v));
            out = Json(std::move(map));
        } else {
            out = Json(std::move(top.items));
        }
        _stack.pop_back();
        return true;
    }

    bool number(Json &out) {
        const std::size_t start = _i;
        std::size_t i = _i;
        if (_s[i] == '-')
            ++i;
        if (i >= _s.size() || _s[i] < '0' || _s[i] > '9')
            return false;
        if (_s[i] == '0')
            ++i;
        else
            while (i < _s.size() && _s[i] >= '0' && _s[i] <= '9')
                ++i;
        bool integer = true;
        if (i + 1 < _s.size() && _s[i] == '.' && _s[i + 1] >= '0' && _s[i + 1] <= '9') {
            integer = false;
            i += 2;
            while (i < _s.size() && _s[i] >= '0' && _s[i] <= '9')
                ++i;
        }
        if (i < _s.size() && (_s[i] == 'e' || _s[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < _s.size() && (_s[j] == '+' || _s[j] == '-'))
                ++j;
            if (j < _s.size() && _s[j] >= '0' && _s[j] <= '9') {
                integer = false;
                while (j < _s.size() && _s[j] >= '0' && _s[j] <= '9')
                    ++j;
                i = j;
            }
        }
        _i = i;
        const std::string_view text = _s.substr(start, i - start);
        if (integer) {
            long long n = 0;
            auto res = std::from_chars(text.data(), text.data() + text.size(), n);
            if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
                out = n;
                return true;
            }
            unsigned long long u = 0;
            res = std::from_chars(text.data(), text.data() + text.size(), u);
            if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
                out = u;
                return true;
            }
        }
        const bool negative = text.front() == '-';
        const double x = detail::decimal_value(text.substr(negative ? 1 : 0));
        out = negative ? -x : x;
        return true;
    }

    // A string token; the reader is at its opening quote.
    std::string string() {
        const std::size_t start = _i;
        ++_i;
        std::string out;
        for (;;) {
            std::size_t j = _i;
            while (j < _s.size() && _s[j] != '"' && _s[j] != '\\' &&
                   static_cast<unsigned char>(_s[j]) >= 0x20)
                ++j;
            out.append(_s.data() + _i, j - _i);
            _i = j;
            if (_i >= _s.size())
                fail("Unterminated string starting at", start);
            const char c = _s[_i];
            if (c == '"') {
                ++_i;
                return out;
            }
            if (c != '\\')
                fail("Invalid control character at", _i);
            if (_i + 1 >= _s.size())
                fail("Unterminated string starting at", start);
            const char e = _s[_i + 1];
            const std::size_t esc = _i;
            _i += 2;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                char32_t cp = hex4(esc);
                if (cp >= 0xD800 && cp <= 0xDBFF && _s.substr(_i, 2) == "\\u") {
                    const std::size_t save = _i;
                    const char32_t low = hex4(_i);
                    if (low >= 0xDC00 && low <= 0xDFFF)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    else
                        _i = save;
                }
                // A lone surrogate has no UTF-8 form; our texts are always valid UTF-8.
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    fail("Invalid \\uXXXX escape", esc);
                utf8::encode(cp, out);
                break;
            }
            default:
                fail("Invalid \\escape", esc);
            }
        }
    }

    // Four hex digits after the "\u" at esc; the reader moves past them.
    char32_t hex4(std::size_t esc) {
        const std::size_t at = esc + 2;
        if (at + 4 > _s.size())
            fail("Invalid \\uXXXX escape", esc);
        char32_t cp = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char h = _s[k];
            int d;
            if (h >= '0' && h <= '9')
                d = h - '0';
            else if (h >= 'a' && h <= 'f')
                d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
                d = h - 'A' + 10;
            else
                fail("Invalid \\uXXXX escape", esc);
            cp = cp * 16 + static_cast<char32_t>(d);
        }
        _i = at + 4;
        return cp;
    }

    std::string_view _s;
    std::size_t _i = 0;
    std::vector<Open> _stack;
};

} // namespace

Json parse_json(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(text, i, cp);
        if (len == 0) {
            char what[96];
            std::snprintf(what, sizeof what,
                          "'utf-8' codec can't decode byte 0x%02x in position %zu",
                          static_cast<unsigned char>(text[i]), i);
            throw ValueError(what);
        }
        i += len;
    }
    return Reader(text).run();
}

} // namespace brenvik

// links: brenvik_base
// The JSON writer and the text forms for any value the reader gives, and the number and text
// helpers for any bytes.
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/base/text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace brenvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 200000)
        return -1;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (!is_valid_utf8(quoted_text(text)) || !is_valid_utf8(json_quote(text)))
        std::abort();
    strip_space(text);
    parse_int_text(text);
    if (const auto x = parse_float_text(text); x && std::isfinite(*x)) {
        // The shortest text reads back to the same number.
        if (parse_float_text(float_text(*x)) != *x)
            std::abort();
        general_text(*x);
        fixed_text(*x, 3);
        round_to(*x, 2);
    }
    Json v;
    try {
        v = parse_json(text);
    } catch (const ValueError &) {
        return 0;
    }
    debug_text(v);
    plain_text(v);
    dump_compact_json(v);
    // The reply form reads back and writes the same text again; a file reads back too.
    const std::string reply = dump_reply_json(v);
    if (dump_reply_json(parse_json(reply)) != reply)
        std::abort();
    parse_json(dump_file_json(v));
    return 0;
}

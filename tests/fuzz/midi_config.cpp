// links: brenvik_midi
// "midi.json" as the store reads it: any bytes give a configuration that writes and reads back
// to itself.
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/midi/store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The round trip compares two readings rather than the input with its output, so whatever
// from_dict drops or repairs is accepted as long as the second reading changes nothing more.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace brenvik;
    static const bool quiet = [] {
        set_log_sink([](LogLevel, std::string_view, std::string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (has_bom(text) || !is_valid_utf8(text))
        return 0;
    Json value;
    try {
        value = parse_json(text);
    } catch (const ValueError &) {
        return 0;
    }
    const midi::MidiConfig cfg = midi::MidiConfig::from_dict(value);
    const std::string written = dump_file_json(cfg.to_dict());
    // This parse stands outside the try above: a ValueError on text the program wrote itself
    // escapes and ends the run.
    const midi::MidiConfig again = midi::MidiConfig::from_dict(parse_json(written));
    // Equal configurations could still be written differently, so the texts are compared too.
    if (!(again == cfg) || dump_file_json(again.to_dict()) != written)
        std::abort();
    return 0;
}

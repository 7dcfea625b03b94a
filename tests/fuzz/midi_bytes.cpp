// links: brenvik_midi
// Raw MIDI bytes as a port delivers them: the first byte of each chunk gives the length of one
// buffer, so messages are cut and joined across buffers. Every message and event keeps its ranges.
#include "brenvik/midi/mapping.h"
#include "brenvik/midi/ports.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

void check_message(const brenvik::midi::MidiMessage &m) {
    using namespace brenvik::midi;
    check(m.channel >= 0 && m.channel <= 15);
    check(m.control >= 0 && m.control <= 127 && m.note >= 0 && m.note <= 127);
    check(m.velocity >= 0 && m.velocity <= 127);
    check(m.pitch >= -8192 && m.pitch <= 8191);
    check(m.value >= 0 && m.value <= (m.type == MessageType::songpos ? 16383 : 127));
    const auto ev = event_from_message(m, "P", 1.0);
    if (!ev)
        return;
    check(ev->port == "P" && ev->time == 1.0);
    if (is_realtime_kind(ev->kind)) {
        check(ev->channel == 0 && ev->number == 0 && ev->value == 0);
        return;
    }
    check(ev->channel >= 1 && ev->channel <= 16);
    check(ev->value >= 0 && ev->value <= raw_max(ev->kind));
    const double u = to_unit(*ev);
    check(u >= 0.0 && u <= 1.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    brenvik::midi::MidiDecoder decoder;
    std::size_t i = 0;
    while (i < size) {
        const std::size_t len = std::min<std::size_t>(data[i] % 8, size - i - 1);
        ++i;
        decoder.feed(data + i, len, check_message);
        i += len;
    }
    return 0;
}

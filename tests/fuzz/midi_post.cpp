// links: brenvik_ui
// The MIDI POST routes: bodies from the own page through the server's route table, against a
// real engine, settings store and MIDI service over the fake back end. The first input byte picks
// the path; the rest is the body. Every request gets a reply; a JSON reply is readable JSON.
#include "brenvik/ui/server.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/midi_rig.h"

#include <array>
#include <cstdint>
#include <cstdlib>

using namespace brenvik;

namespace {

constexpr std::array<std::string_view, 5> PATHS{"/api/midi/override", "/api/midi/learn",
                                                "/api/midi/mappings", "/api/midi/devices",
                                                "/api/midi/ports"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 100000)
        return -1;
    fuzz::MidiRig &r = fuzz::midi_rig();
    const std::string_view path = PATHS[data[0] % PATHS.size()];
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string request = fuzz::json_request("POST", path, r.server.port(), body);
    const std::string reply = fuzz::serve_once(request, r.routes);
    fuzz::check_reply(reply);
    // A waiting learn would refuse every later one; drop it so that runs stay alike.
    r.service.cancel_learn();
    return 0;
}

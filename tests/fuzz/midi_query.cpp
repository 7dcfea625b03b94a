// links: brenvik_ui
// The query form of GET "/api/midi": the form reader on its own, then the whole request through
// the server's route table against a real engine, settings store and MIDI service over the fake
// back end, so that the devices switch and the page's assembly run as well.
#include "brenvik/ui/server.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/midi_rig.h"

#include <cstdint>
#include <cstdlib>

using namespace brenvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 4096)
        return -1;
    const std::string query(reinterpret_cast<const char *>(data), size);

    bool devices = false;
    for (const auto &[name, value] : ui::parse_form(query)) {
        // Decoded texts are always UTF-8, and an empty value never reaches the caller.
        if (!is_valid_utf8(name) || !is_valid_utf8(value) || value.empty())
            std::abort();
        devices = devices || (name == "devices" && value == "1");
    }
    if (devices != ui::devices_requested(query))
        std::abort();

    fuzz::MidiRig &r = fuzz::midi_rig();
    const std::string request = "GET /api/midi?" + query +
                                " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(r.server.port()) +
                                "\r\n\r\n";
    const std::string reply = fuzz::serve_once(request, r.routes);
    fuzz::check_reply(reply);
    return 0;
}

#pragma once
// The MIDI library's JACK back end on a test's own JACK server.
#include "brenvik/midi/ports.h"
#include "support/eventually.h"
#include "support/jack_server.h"

namespace brenvik::test {

// Probes the JACK API until a listing reaches the freshly started `jack` (at most 15 s) or jackd
// ends; the result carries no layer then, or a layer whose listing finds no server.
inline midi::ProbeResult probe_jack_midi(JackServer &jack) {
    midi::ProbeResult probe;
    eventually(
        [&] {
            if (jack.exited()) {
                probe = {};
                return true;
            }
            probe = midi::probe_backend();
            if (!probe.layer)
                return false;
            // JACK's back end works without a server: wait until a listing reaches this one.
            const auto backend = midi::make_backend(probe.layer);
            backend->list_names();
            return backend->reason().empty();
        },
        15.0, 0.05);
    return probe;
}

} // namespace brenvik::test

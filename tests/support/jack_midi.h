#pragma once
// The MIDI library's JACK back end on a test's own JACK server.
#include "brenvik/midi/ports.h"
#include "support/eventually.h"
#include "support/jack_server.h"

namespace brenvik::test {

// Probes the JACK API until the freshly started `jack` answers (at most 15 s) or jackd ends; the
// result carries no layer then, and its reason or jack.output() says why.
inline midi::ProbeResult probe_jack_midi(JackServer &jack) {
    midi::ProbeResult probe;
    eventually(
        [&] {
            if (jack.exited())
                return true;
            probe = midi::probe_backend();
            return probe.layer != nullptr;
        },
        15.0, 0.05);
    return probe;
}

} // namespace brenvik::test

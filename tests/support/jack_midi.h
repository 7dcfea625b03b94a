#pragma once
// The MIDI library's JACK back end on a test's own JACK server.
#include "brenvik/midi/ports.h"
#include "support/eventually.h"
#include "support/jack_server.h"
#include "support/scoped_env.h"

#include <memory>
#include <string>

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

// A JACK server of the test's own and, once it answers, the program's JACK MIDI back end on it;
// QUORVEL_MIDI_API is "jack" while the object lives.
struct JackMidi {
    JackServer jack;
    ScopedEnv api{"QUORVEL_MIDI_API", "jack"};
    std::shared_ptr<midi::Backend> backend;

    explicit JackMidi(const std::string &role) : jack(role) {}
    // False, with why, when the server does not start or the back end does not answer.
    bool start(std::string &why) {
        if (!jack.start(why))
            return false;
        const midi::ProbeResult probe = probe_jack_midi(jack);
        if (!probe.layer) {
            why = probe.reason + "\njackd said: " + jack.output();
            return false;
        }
        backend = midi::make_backend(probe.layer);
        return true;
    }
};

} // namespace brenvik::test

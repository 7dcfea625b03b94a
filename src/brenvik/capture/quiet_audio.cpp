#include "brenvik/capture/quiet_audio.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace brenvik {

namespace {

// ALSA prints probing failures of absent cards and sequencers to stderr on every listing.
void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

void quiet_jack(const char *) {}

// The JACK client library reports every failed server connection on stderr, which a listing
// without a running server makes once per second. It comes in with PortAudio and RtMidi, so
// look it up rather than link it.
void silence_jack() {
    using SetFn = void (*)(void (*)(const char *));
    for (const char *name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void *f = dlsym(RTLD_DEFAULT, name))
            reinterpret_cast<SetFn>(f)(quiet_jack);
    }
}

std::once_flag quiet_once;

} // namespace

void quiet_audio_libraries() {
    std::call_once(quiet_once, [] {
        // A listing must never launch a JACK server as a side effect.
        setenv("JACK_NO_START_SERVER", "1", 1);
        snd_lib_error_set_handler(quiet_alsa);
        silence_jack();
    });
}

} // namespace brenvik

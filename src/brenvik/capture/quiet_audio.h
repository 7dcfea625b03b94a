#pragma once
// One switch for what the ALSA and JACK client libraries print on their own, shared by audio
// capture and MIDI input.

namespace brenvik {

// Once per process: ALSA's and JACK's error and info printing go nowhere, and no JACK client
// starts a server as a side effect (JACK_NO_START_SERVER). Call before the first use of either
// library. Thread-safe.
void quiet_audio_libraries();

} // namespace brenvik

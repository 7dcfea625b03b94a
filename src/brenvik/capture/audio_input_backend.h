#pragma once
// The seam between the capture module and PortAudio: every PortAudio call the module makes goes
// through one Backend, so tests can run the listing and stream logic against a fake device table.
// Errors are thrown as PortAudioError. Calls are serialised by the module's PortAudio lock,
// except start_stream, stop_stream and release_waiters (on a thread of their own, while the
// stream is open and counted, so no re-scan runs meanwhile) and the stream callback.
#include "brenvik/capture/audio_input.h"

#include <memory>
#include <string>

namespace brenvik::portaudio {

struct HostApiInfo {
    std::string name;
};

struct DeviceEntry {
    std::string name;
    int host_api = 0; // index into the host-API list
    int max_input_channels = 0;
    double default_sample_rate = 0.0;
};

// Called on the audio thread once per buffer; must not throw.
using StreamCallback = void (*)(const float *input, unsigned long frames, void *user) noexcept;

class Backend {
public:
    virtual ~Backend() = default;
    virtual void initialize() = 0; // Pa_Initialize
    virtual void terminate() = 0;  // Pa_Terminate
    virtual int host_api_count() = 0;
    virtual HostApiInfo host_api_info(int index) = 0;
    virtual int device_count() = 0;
    virtual DeviceEntry device_info(int index) = 0;
    // A callback input stream of 32-bit interleaved floats, no output, no flags.
    virtual void *open_stream(int device, int channels, double sample_rate,
                              unsigned long frames_per_buffer, StreamCallback callback,
                              void *user) = 0;
    virtual void start_stream(void *stream) = 0;
    virtual void stop_stream(void *stream) = 0;
    virtual void close_stream(void *stream) = 0;
    // Wakes calls that wait for an audio server that has gone away. Called again and again, from
    // another thread, while a start or stop is waited for; must not block.
    virtual void release_waiters() {}
};

// The real PortAudio back end (brought up lazily, on the first listing or open).
std::shared_ptr<Backend> real_backend();

// Installs the back end for every later call and returns the one it replaces; the module then
// counts PortAudio as not brought up. Only while no stream is open (tests).
std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> backend);

// How long a stream's start or stop may take before the stream is given up (seconds); returns
// the value it replaces. Tests only.
double set_stream_call_timeout(double seconds);

// Runs again the shutdown handler of every JACK client whose server has gone away, which wakes
// a PortAudio stop or start waiting for that server. Any thread.
void wake_dead_jack_clients();
// Whether PortAudio's calls into JACK pass through the guard of this module in this program.
bool jack_calls_guarded();

} // namespace brenvik::portaudio

#pragma once
// The seam between the capture module and PortAudio: every PortAudio call the module makes goes
// through one Backend, so tests can run the listing and stream logic against a fake device table.
// Errors are thrown as PortAudioError. Calls are serialised by the module's PortAudio lock,
// except start_stream and the stream callback.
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
};

// The real PortAudio back end (brought up lazily, on the first listing or open).
std::shared_ptr<Backend> real_backend();

// Installs the back end for every later call and returns the one it replaces; the module then
// counts PortAudio as not brought up. Only while no stream is open (tests).
std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> backend);

} // namespace brenvik::portaudio

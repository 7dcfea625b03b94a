// The PortAudio back end: the only file that includes PortAudio.
#include "brenvik/capture/audio_input_backend.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <mutex>

namespace brenvik::portaudio {

namespace {

// ALSA prints probing failures of absent cards to stderr on every listing.
void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

void quiet_jack(const char *) {}

// The JACK client library reports every failed server connection on stderr, which a listing
// without a running server makes once per second. It comes in with PortAudio, so look it up
// rather than link it.
void silence_jack() {
    using SetFn = void (*)(void (*)(const char *));
    for (const char *name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void *f = dlsym(RTLD_DEFAULT, name))
            reinterpret_cast<SetFn>(f)(quiet_jack);
    }
}

void check(PaError err) {
    if (err < 0)
        throw PortAudioError(err, Pa_GetErrorText(err));
}

struct Binding {
    StreamCallback callback;
    void *user;
};

int trampoline(const void *input, void *, unsigned long frames, const PaStreamCallbackTimeInfo *,
               PaStreamCallbackFlags, void *user) {
    auto *b = static_cast<Binding *>(user);
    b->callback(static_cast<const float *>(input), frames, b->user);
    return paContinue;
}

class PortAudioBackend : public Backend {
public:
    void initialize() override {
        std::call_once(_env_once, [] {
            // A listing must never launch a JACK server as a side effect.
            setenv("JACK_NO_START_SERVER", "1", 1);
            snd_lib_error_set_handler(quiet_alsa);
            silence_jack();
        });
        check(Pa_Initialize());
    }
    void terminate() override { check(Pa_Terminate()); }
    int host_api_count() override {
        PaHostApiIndex n = Pa_GetHostApiCount();
        check(n);
        return n;
    }
    HostApiInfo host_api_info(int index) override {
        const PaHostApiInfo *info = Pa_GetHostApiInfo(index);
        if (!info)
            throw PortAudioError(paInvalidHostApi, Pa_GetErrorText(paInvalidHostApi));
        return {info->name ? info->name : ""};
    }
    int device_count() override {
        PaDeviceIndex n = Pa_GetDeviceCount();
        check(n);
        return n;
    }
    DeviceEntry device_info(int index) override {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
        if (!info)
            throw PortAudioError(paInvalidDevice, Pa_GetErrorText(paInvalidDevice));
        return {info->name ? info->name : "", info->hostApi, info->maxInputChannels,
                info->defaultSampleRate};
    }
    void *open_stream(int device, int channels, double sample_rate, unsigned long frames_per_buffer,
                      StreamCallback callback, void *user) override {
        PaStreamParameters in{};
        in.device = device;
        in.channelCount = channels;
        in.sampleFormat = paFloat32;
        const PaDeviceInfo *info = Pa_GetDeviceInfo(device);
        in.suggestedLatency = info ? info->defaultHighInputLatency : 0.0;
        in.hostApiSpecificStreamInfo = nullptr;
        auto binding = std::make_unique<Binding>(Binding{callback, user});
        PaStream *stream = nullptr;
        check(Pa_OpenStream(&stream, &in, nullptr, sample_rate, frames_per_buffer, paNoFlag,
                            trampoline, binding.get()));
        std::lock_guard lock(_mutex);
        _bindings[stream] = std::move(binding);
        return stream;
    }
    void start_stream(void *stream) override { check(Pa_StartStream(stream)); }
    void stop_stream(void *stream) override { check(Pa_StopStream(stream)); }
    void close_stream(void *stream) override {
        PaError err = Pa_CloseStream(stream);
        std::lock_guard lock(_mutex);
        if (err >= 0)
            _bindings.erase(stream);
        check(err);
    }
    void release_waiters() override { wake_dead_jack_clients(); }

private:
    std::once_flag _env_once;
    std::mutex _mutex;
    std::map<void *, std::unique_ptr<Binding>> _bindings;
};

} // namespace

std::shared_ptr<Backend> real_backend() {
    static auto backend = std::make_shared<PortAudioBackend>();
    return backend;
}

} // namespace brenvik::portaudio

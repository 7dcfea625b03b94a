// The PortAudio back end: the only file that includes PortAudio.
#include "brenvik/base/thread.h"
#include "brenvik/capture/audio_input_backend.h"
#include "brenvik/capture/jack_clients.h"
#include "brenvik/capture/quiet_audio.h"

#include <portaudio.h>

#include <map>
#include <mutex>

namespace brenvik::portaudio {

namespace {

// PortAudio reports failures as negative codes, so a count can be passed through here as well as a
// plain status.
void check(PaError err) {
    if (err < 0)
        throw PortAudioError(err, Pa_GetErrorText(err));
}

// The user data PortAudio hands to trampoline. It lives on the heap so its address stays fixed
// when ownership moves into the map.
struct Binding {
    StreamCallback callback;
    void *user;
};

int trampoline(const void *input, void *, unsigned long frames, const PaStreamCallbackTimeInfo *,
               PaStreamCallbackFlags, void *user) {
    auto *b = static_cast<Binding *>(user);
    // JACK may cancel its process thread when it frees a dead client.
    const int held = hold_cancellation();
    b->callback(static_cast<const float *>(input), frames, b->user);
    restore_cancellation(held);
    // The callback has no say in ending the stream; that is left to stop_stream and close_stream.
    return paContinue;
}

class PortAudioBackend : public Backend {
public:
    void initialize() override {
        // Runs ahead of the first Pa_Initialize, and later initialize calls skip it once it has
        // succeeded.
        std::call_once(_env_once, quiet_audio_libraries);
        // Shared with terminate and open_stream, so these three PortAudio calls never overlap. The
        // guard also releases the mutex when check throws.
        std::lock_guard jack(jack_clients::open_mutex());
        check(Pa_Initialize());
    }
    void terminate() override {
        std::lock_guard jack(jack_clients::open_mutex());
        check(Pa_Terminate());
    }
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
        // The device's default for high latency accepts more delay in return for steadier capture.
        // An unknown device gets 0.0, and Pa_OpenStream is left to report it.
        in.suggestedLatency = info ? info->defaultHighInputLatency : 0.0;
        in.hostApiSpecificStreamInfo = nullptr;
        // Created before opening because PortAudio stores its address. If opening fails, check
        // throws and the binding is freed here.
        auto binding = std::make_unique<Binding>(Binding{callback, user});
        PaStream *stream = nullptr;
        {
            std::lock_guard jack(jack_clients::open_mutex());
            check(Pa_OpenStream(&stream, &in, nullptr, sample_rate, frames_per_buffer, paNoFlag,
                                trampoline, binding.get()));
        }
        // The JACK mutex is already released, so the two locks are not nested. Storing the binding
        // now is early enough, as the caller has no stream to start until this returns.
        std::lock_guard lock(_mutex);
        _bindings[stream] = std::move(binding);
        return stream;
    }
    void start_stream(void *stream) override { check(Pa_StartStream(stream)); }
    void stop_stream(void *stream) override { check(Pa_StopStream(stream)); }
    void close_stream(void *stream) override {
        PaError err = Pa_CloseStream(stream);
        std::lock_guard lock(_mutex);
        // The binding must outlive its stream, so it is erased after a successful close. On an
        // error it is kept, since the stream may still refer to it, and check then throws.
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
    // Built on the first call and shared by all callers, so they use one set of bindings and one
    // once-flag.
    static auto backend = std::make_shared<PortAudioBackend>();
    return backend;
}

} // namespace brenvik::portaudio

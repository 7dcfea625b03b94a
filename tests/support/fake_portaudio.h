#pragma once
// A PortAudio back end over a device table held by the test. Like PortAudio, it takes a snapshot
// of the table when initialised; queries before initialising fail. Errors can be injected per
// call, and any open stream's callback can be fired by hand.
#include "brenvik/base/thread.h"
#include "brenvik/capture/audio_input_backend.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace brenvik::test {

class FakePortAudio : public portaudio::Backend {
public:
    static constexpr int NOT_INITIALISED = -10000; // paNotInitialized

    struct Stream {
        int device = -1;
        int channels = 0;
        double sample_rate = 0.0;
        unsigned long frames_per_buffer = 0;
        portaudio::StreamCallback callback = nullptr;
        void *user = nullptr;
        bool started = false;
        bool stopped = false;
        bool closed = false;
    };

    // What is plugged in now; picked up at the next initialize().
    std::vector<portaudio::HostApiInfo> apis{{"ALSA"}, {"JACK Audio Connection Kit"}};
    std::vector<portaudio::DeviceEntry> table;

    // Injected failures: the next call of that kind throws PortAudioError(code, text).
    std::optional<int> fail_initialize, fail_terminate, fail_open, fail_start, fail_stop,
        fail_close;

    // A start or stop that waits, as PortAudio's JACK host does for a server that has gone:
    // until release(), or until release_waiters() when `woken_by_release_waiters` is set.
    std::atomic<bool> hang_start{false}, hang_stop{false};
    std::atomic<bool> woken_by_release_waiters{false};

    int initialize_calls = 0;
    int terminate_calls = 0;
    std::atomic<int> release_waiters_calls{0};

    void release() { _released.set(); }
    void release_waiters() override {
        ++release_waiters_calls;
        if (woken_by_release_waiters)
            _released.set();
    }

    void initialize() override {
        std::lock_guard lock(_mutex);
        ++initialize_calls;
        take(fail_initialize, "initialize failed");
        _initialised = true;
        _apis = apis;
        _devices = table;
    }
    void terminate() override {
        std::lock_guard lock(_mutex);
        ++terminate_calls;
        if (!_initialised)
            throw PortAudioError(NOT_INITIALISED, "PortAudio not initialized");
        take(fail_terminate, "terminate failed");
        _initialised = false;
    }
    int host_api_count() override {
        std::lock_guard lock(_mutex);
        require();
        return static_cast<int>(_apis.size());
    }
    portaudio::HostApiInfo host_api_info(int index) override {
        std::lock_guard lock(_mutex);
        require();
        return _apis.at(static_cast<std::size_t>(index));
    }
    int device_count() override {
        std::lock_guard lock(_mutex);
        require();
        return static_cast<int>(_devices.size());
    }
    portaudio::DeviceEntry device_info(int index) override {
        std::lock_guard lock(_mutex);
        require();
        return _devices.at(static_cast<std::size_t>(index));
    }
    void *open_stream(int device, int channels, double sample_rate, unsigned long frames_per_buffer,
                      portaudio::StreamCallback callback, void *user) override {
        std::lock_guard lock(_mutex);
        require();
        take(fail_open, "open failed");
        auto id = reinterpret_cast<void *>(static_cast<std::uintptr_t>(++_next_id));
        _streams[id] = Stream{device, channels, sample_rate, frames_per_buffer, callback, user};
        _last = id;
        return id;
    }
    void start_stream(void *stream) override {
        if (hang_start)
            _released.wait();
        std::lock_guard lock(_mutex);
        take(fail_start, "start failed");
        _streams.at(stream).started = true;
    }
    void stop_stream(void *stream) override {
        if (hang_stop)
            _released.wait();
        std::lock_guard lock(_mutex);
        take(fail_stop, "stop failed");
        _streams.at(stream).stopped = true;
    }
    void close_stream(void *stream) override {
        std::lock_guard lock(_mutex);
        _streams.at(stream).closed = true;
        take(fail_close, "close failed");
    }

    // The most recently opened stream (nullptr when none was).
    void *last_stream() const {
        std::lock_guard lock(_mutex);
        return _last;
    }
    Stream stream(void *id) const {
        std::lock_guard lock(_mutex);
        return _streams.at(id);
    }
    // Streams opened and not yet closed.
    int live_streams() const {
        std::lock_guard lock(_mutex);
        int n = 0;
        for (const auto &[id, s] : _streams)
            n += !s.closed;
        return n;
    }
    // Calls the stream's callback as PortAudio's audio thread would.
    void fire(void *id, const float *input, unsigned long frames) {
        Stream s = stream(id);
        s.callback(input, frames, s.user);
    }

private:
    void require() const {
        if (!_initialised)
            throw PortAudioError(NOT_INITIALISED, "PortAudio not initialized");
    }
    static void take(std::optional<int> &fail, const char *text) {
        if (!fail)
            return;
        int code = *fail;
        fail.reset();
        throw PortAudioError(code, text);
    }

    Event _released;
    mutable std::mutex _mutex;
    bool _initialised = false;
    std::vector<portaudio::HostApiInfo> _apis;
    std::vector<portaudio::DeviceEntry> _devices;
    std::map<void *, Stream> _streams;
    std::uintptr_t _next_id = 0;
    void *_last = nullptr;
};

// Installs a FakePortAudio for the life of the scope.
class FakePortAudioScope {
public:
    FakePortAudioScope() : fake(std::make_shared<FakePortAudio>()) {
        _previous = portaudio::set_backend(fake);
    }
    ~FakePortAudioScope() { portaudio::set_backend(_previous); }
    FakePortAudioScope(const FakePortAudioScope &) = delete;
    FakePortAudioScope &operator=(const FakePortAudioScope &) = delete;

    std::shared_ptr<FakePortAudio> fake;

private:
    std::shared_ptr<portaudio::Backend> _previous;
};

} // namespace brenvik::test

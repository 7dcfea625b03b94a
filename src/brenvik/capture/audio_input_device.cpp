// Device listing and the capture stream, written against the PortAudio seam.
#include "brenvik/capture/audio_input.h"
#include "brenvik/capture/audio_input_backend.h"

#include <climits>
#include <cmath>
#include <exception>

namespace brenvik {

namespace {

// Serialises every PortAudio use of the module except starting a stream and the callback.
// Re-entrant: open lists devices while holding it, so the index it finds stays valid.
std::recursive_mutex &pa_lock() {
    static std::recursive_mutex m;
    return m;
}

struct ModuleState {
    std::shared_ptr<portaudio::Backend> backend;
    bool initialised = false;
    std::exception_ptr init_error; // of the last failed bring-up
    int open_streams = 0;
};

ModuleState &state() {
    static ModuleState s;
    return s;
}

portaudio::Backend &backend_locked() {
    auto &s = state();
    if (!s.backend)
        s.backend = portaudio::real_backend();
    return *s.backend;
}

// PortAudio builds its device list when it starts; shutting it down and starting it again is
// what lets devices plugged in since show up. Not while a stream runs.
void refresh_locked() {
    auto &s = state();
    if (s.open_streams > 0)
        return;
    auto &pa = backend_locked();
    if (s.initialised) {
        try {
            pa.terminate();
        } catch (...) {
            return;
        }
        s.initialised = false;
    }
    try {
        pa.initialize();
        s.initialised = true;
        s.init_error = nullptr;
    } catch (...) {
        // Tried again at the next listing or open.
        s.init_error = std::current_exception();
    }
}

std::vector<DeviceInfo> list_locked() {
    const std::string wanted = preferred_host_api();
    refresh_locked();
    auto &s = state();
    if (!s.initialised && s.init_error)
        std::rethrow_exception(s.init_error);
    auto &pa = backend_locked();
    std::vector<std::string> apis;
    const int api_count = pa.host_api_count();
    for (int i = 0; i < api_count; ++i)
        apis.push_back(pa.host_api_info(i).name);
    std::vector<DeviceInfo> out;
    const int count = pa.device_count();
    for (int i = 0; i < count; ++i) {
        portaudio::DeviceEntry d = pa.device_info(i);
        std::string api = d.host_api >= 0 && d.host_api < static_cast<int>(apis.size())
                              ? apis[static_cast<std::size_t>(d.host_api)]
                              : std::string();
        if (d.max_input_channels <= 0)
            continue;
        if (!wanted.empty() && api.find(wanted) == std::string::npos)
            continue;
        // A rate that fits no whole-number rate (fs is an int) counts as unknown: converting it
        // would be undefined.
        const double rate = d.default_sample_rate;
        const double fs =
            rate > 0 && rate < static_cast<double>(INT_MAX) + 1.0 ? std::trunc(rate) : 0.0;
        out.push_back({i, d.name, api, d.max_input_channels, static_cast<std::int64_t>(fs)});
    }
    return out;
}

void stream_callback(const float *input, unsigned long frames, void *user) noexcept {
    static_cast<AudioInput *>(user)->_on_stream(input, frames);
}

} // namespace

std::size_t block_length(std::int64_t fs) {
    const double n = std::nearbyint(static_cast<double>(fs * BLOCK_MS) / 1000.0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

DeviceNotFound::DeviceNotFound(const std::string &device_name, const std::string &host_api)
    : LookupError("入力デバイスが見つかりません: " + device_name + " (" + host_api + ")") {}

std::string preferred_host_api() {
    return "";
}

std::vector<DeviceInfo> list_input_devices() {
    std::lock_guard lock(pa_lock());
    return list_locked();
}

int open_stream_count() {
    std::lock_guard lock(pa_lock());
    return state().open_streams;
}

namespace portaudio {

std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(pa_lock());
    auto &s = state();
    auto old = std::move(s.backend);
    s.backend = std::move(backend);
    s.initialised = false;
    s.init_error = nullptr;
    return old;
}

} // namespace portaudio

AudioSource::AudioSource(BlockHandler on_block, MonotonicClock clock)
    : on_block(std::move(on_block)), _clock(clock ? std::move(clock) : steady_clock()) {}

AudioInput::AudioInput(BlockHandler on_block, MonotonicClock clock)
    : AudioSource(std::move(on_block), std::move(clock)) {}

AudioInput::~AudioInput() {
    _close_stream();
}

std::pair<int, int> AudioInput::open(const std::string &device_name, const std::string &host_api) {
    // A held stream would call into the buffer that is resized below.
    _close_stream();
    void *stream = nullptr;
    std::shared_ptr<portaudio::Backend> pa;
    {
        std::lock_guard lock(pa_lock());
        const auto devices = list_locked();
        const DeviceInfo *found = nullptr;
        for (const auto &d : devices) {
            if (d.name == device_name && d.host_api == host_api) {
                found = &d;
                break;
            }
        }
        if (!found)
            throw DeviceNotFound(device_name, host_api);
        _fs.store(static_cast<int>(found->default_fs));
        _channels.store(found->channels);
        _block_len = block_length(found->default_fs);
        _buffer.assign(_block_len * static_cast<std::size_t>(found->channels), 0.0);
        pa = state().backend;
        stream = pa->open_stream(static_cast<int>(found->index), found->channels,
                                 static_cast<double>(found->default_fs),
                                 static_cast<unsigned long>(_block_len), stream_callback, this);
        state().open_streams += 1;
        _stream = stream;
    }
    try {
        // Outside the lock: starting may wait for the audio thread, and listings must go on.
        pa->start_stream(stream);
    } catch (...) {
        close();
        throw;
    }
    _stamp();
    return {fs(), channels()};
}

void AudioInput::close() {
    _close_stream();
}

void AudioInput::_close_stream() {
    std::lock_guard lock(pa_lock());
    if (!_stream)
        return;
    auto &pa = backend_locked();
    // Closing is attempted even when stopping failed, so the stream is never leaked.
    try {
        pa.stop_stream(_stream);
    } catch (...) {
    }
    try {
        pa.close_stream(_stream);
    } catch (...) {
    }
    _stream = nullptr;
    state().open_streams -= 1;
}

void AudioInput::_on_stream(const float *input, unsigned long frames) noexcept {
    try {
        _stamp();
        const std::size_t ch = static_cast<std::size_t>(channels());
        const std::size_t n = std::min<std::size_t>(frames, _block_len);
        if (!input || n == 0 || ch == 0)
            return;
        const std::size_t count = n * ch;
        for (std::size_t i = 0; i < count; ++i)
            _buffer[i] = static_cast<double>(input[i]);
        on_block(BlockView{_buffer.data(), n, ch});
    } catch (...) {
        _callback_errors.fetch_add(1);
    }
}

} // namespace brenvik

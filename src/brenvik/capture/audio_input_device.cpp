// Device listing and the capture stream, written against the PortAudio seam.
#include "brenvik/capture/audio_input.h"
#include "brenvik/capture/audio_input_backend.h"

#include "brenvik/base/log.h"
#include "brenvik/base/thread.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <thread>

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
    int abandoned_streams = 0;
};

std::atomic<double> stream_call_timeout{STREAM_CALL_TIMEOUT_SEC};

// Between two wake-ups of calls that wait for a server that has gone away.
constexpr double WAKE_INTERVAL_SEC = 0.05;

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

// One start or stop of a stream, run on a thread of its own so that its caller can give it up.
struct StreamCall {
    Event done;
    std::exception_ptr failure; // of the start
    std::mutex mutex;           // guards the flags below
    bool timed_out = false;     // by the waiter
    bool given_up = false;      // timed out before closing: the stream is never touched again
    bool closing = false;       // the call has passed the point where it closes the stream
    bool link_freed = false;    // the call has freed the stream's link after closing
};

// Runs step(call) on a new thread and waits up to the time-out for it, waking calls that wait
// for a vanished server meanwhile. False when the step overran: it is left running, detached,
// with timed_out set, and given_up unless the step had already begun closing.
bool run_bounded(portaudio::Backend &pa, const std::shared_ptr<StreamCall> &call,
                 std::function<void(StreamCall &)> step) {
    std::thread thread([call, step = std::move(step)] {
        set_current_thread_name("quorvel-pa-call");
        step(*call);
        call->done.set();
    });
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(stream_call_timeout.load());
    // The wake-up is repeated because the server's shutdown notice may have come (and gone)
    // before the call began to wait.
    while (!call->done.wait_for(WAKE_INTERVAL_SEC)) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // Never while the stream is being closed: the wake-up walks the host's streams.
        std::lock_guard lock(call->mutex);
        if (!call->closing)
            pa.release_waiters();
    }
    if (call->done.is_set()) {
        thread.join();
        return true;
    }
    {
        std::lock_guard lock(call->mutex);
        call->timed_out = true;
        call->given_up = !call->closing;
    }
    thread.detach();
    note_overrun_thread();
    return false;
}

} // namespace

// The stream callback's user data. A given-up stream keeps it (and may still call back), so it
// is never freed with the object; `target` is cleared instead and the link kept for good.
struct AudioInput::Link {
    std::atomic<AudioInput *> target;
    std::atomic<int> in_callback{0};

    explicit Link(AudioInput *t) : target(t) {}

    // No call of the object after this returns (bounded: a block handler that never returns
    // would otherwise hold it).
    void detach() {
        target.store(nullptr);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration<double>(stream_call_timeout.load());
        while (in_callback.load() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
};

namespace {

// Links of given-up streams, held to the end of the process.
void keep_for_good(AudioInput::Link *link) {
    static std::mutex m;
    // Never destroyed: such a stream may call back until the process has gone.
    static auto *kept = new std::vector<AudioInput::Link *>;
    std::lock_guard lock(m);
    kept->push_back(link);
}

void stream_callback(const float *input, unsigned long frames, void *user) noexcept {
    auto *link = static_cast<AudioInput::Link *>(user);
    link->in_callback.fetch_add(1);
    if (AudioInput *target = link->target.load())
        target->_on_stream(input, frames);
    link->in_callback.fetch_sub(1);
}

void log_given_up(const char *what) {
    log_warning(fmt::format("音声ストリームの{}が {:.0f} 秒以内に戻りません。このストリームは"
                            "閉じずに手放します（以後、デバイスの一覧は更新されません）",
                            what, stream_call_timeout.load()));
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

int abandoned_stream_count() {
    std::lock_guard lock(pa_lock());
    return state().abandoned_streams;
}

namespace portaudio {

std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(pa_lock());
    auto &s = state();
    auto old = std::move(s.backend);
    s.backend = std::move(backend);
    s.initialised = false;
    s.init_error = nullptr;
    // Streams given up belong to the back end they were opened on.
    s.open_streams -= s.abandoned_streams;
    s.abandoned_streams = 0;
    return old;
}

double set_stream_call_timeout(double seconds) {
    return stream_call_timeout.exchange(seconds);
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
        auto link = std::make_unique<Link>(this);
        stream = pa->open_stream(
            static_cast<int>(found->index), found->channels, static_cast<double>(found->default_fs),
            static_cast<unsigned long>(_block_len), stream_callback, link.get());
        state().open_streams += 1;
        _stream = stream;
        _link = link.release();
    }
    // Outside the lock: starting waits for the audio thread, and listings must go on.
    auto call = std::make_shared<StreamCall>();
    const bool returned = run_bounded(*pa, call, [pa, stream](StreamCall &c) {
        try {
            pa->start_stream(stream);
        } catch (...) {
            c.failure = std::current_exception();
        }
    });
    if (!returned) {
        // The start may still be running on the stream: it is given up, as in close.
        {
            std::lock_guard lock(pa_lock());
            _stream = nullptr;
            state().abandoned_streams += 1;
        }
        _link->detach();
        keep_for_good(std::exchange(_link, nullptr));
        log_given_up("開始");
        throw PortAudioError(-9987, "Wait timed out"); // paTimedOut
    }
    if (call->failure) {
        close();
        std::rethrow_exception(call->failure);
    }
    _stamp();
    return {fs(), channels()};
}

void AudioInput::close() {
    _close_stream();
}

void AudioInput::_close_stream() {
    void *stream = nullptr;
    Link *link = nullptr;
    std::shared_ptr<portaudio::Backend> pa;
    {
        std::lock_guard lock(pa_lock());
        if (!_stream)
            return;
        stream = std::exchange(_stream, nullptr);
        link = std::exchange(_link, nullptr);
        pa = state().backend;
    }
    auto call = std::make_shared<StreamCall>();
    const bool returned = run_bounded(*pa, call, [pa, stream, link](StreamCall &c) {
        // Closing is attempted even when stopping failed, so the stream is never leaked.
        try {
            pa->stop_stream(stream);
        } catch (...) {
        }
        {
            std::lock_guard lock(c.mutex);
            if (c.given_up)
                return; // never touched again
            c.closing = true;
        }
        std::lock_guard lock(pa_lock());
        try {
            pa->close_stream(stream);
        } catch (...) {
        }
        state().open_streams -= 1;
        // Closed, so no callback can come any more; once the waiter gave up, it may still be
        // detaching the link, which then stays.
        std::lock_guard flags(c.mutex);
        if (!c.timed_out) {
            // After a server died, the last callback's thread has ended without telling
            // PortAudio; the link's own count orders it before the delete.
            link->detach();
            delete link;
            c.link_freed = true;
        }
    });
    if (returned)
        return;
    bool given_up = false;
    bool link_alive = false;
    {
        std::lock_guard lock(call->mutex);
        given_up = call->given_up;
        link_alive = !call->link_freed;
    }
    if (link_alive) {
        link->detach();
        keep_for_good(link);
    }
    if (!given_up)
        return;
    {
        std::lock_guard lock(pa_lock());
        state().abandoned_streams += 1;
    }
    log_given_up("停止");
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

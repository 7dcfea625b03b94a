#pragma once
// Audio sources: the capture stream of an input device (PortAudio), the test-signal generator and
// the caller-fed source. All three follow one contract (AudioSource) so that the engine can hold
// any of them. Blocks are interleaved 64-bit frames × channels, 10 ms long, handed to the block
// handler as read-only views that are valid only during the call.
//
// Lock order: the engine's device lock, then the capture module's PortAudio lock (re-entrant);
// the engine lock, then a test-signal source's parameter lock. Never open or close a source while
// holding a lock that its block handler takes: closing waits for the block being delivered.
#include "brenvik/base/clock.h"
#include "brenvik/base/error.h"
#include "brenvik/base/thread.h"
#include "brenvik/numeric/block.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {

// Length of one block in ms; equal to the loudness meter's block length.
inline constexpr int BLOCK_MS = 10;

// Frames per block at fs Hz: fs × BLOCK_MS / 1000, an exact half to the even neighbour
// (48000 → 480, 44100 → 441, 22050 → 220). 0 for fs below about 50 Hz.
std::size_t block_length(std::int64_t fs);

// Receives every block on the source's delivery thread. The view must not be kept.
using BlockHandler = std::function<void(const BlockView &)>;

// An input device as listed.
struct DeviceInfo {
    std::int64_t index = 0;      // PortAudio device index (valid until the next re-scan), or the
                                 // CoreAudio device id
    std::string name;            // UTF-8, as the audio library reports it
    std::string host_api;        // e.g. "ALSA", "JACK Audio Connection Kit", "Core Audio"
    int channels = 0;            // maximum input channels, at least 1
    std::int64_t default_fs = 0; // default sample rate, Hz, truncated toward zero

    bool operator==(const DeviceInfo &) const = default;
};

// The configured input device is not listed. what(): "入力デバイスが見つかりません: NAME (API)".
class DeviceNotFound : public LookupError {
public:
    DeviceNotFound(const std::string &device_name, const std::string &host_api);
};

// An error reported by PortAudio; what() is PortAudio's own text.
class PortAudioError : public std::runtime_error {
public:
    PortAudioError(int code, const std::string &text) : std::runtime_error(text), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

// The host API whose input devices are listed and can be opened; "" (every host API) on Linux.
std::string preferred_host_api();

// Input devices in PortAudio's device order. Re-scans PortAudio (shuts it down and brings it up
// again) unless a stream is open anywhere. Any thread, any time. Throws PortAudioError.
std::vector<DeviceInfo> list_input_devices();

// Streams opened by AudioInput and not yet closed, over all objects; given-up streams included.
int open_stream_count();

// Longest wait for a stream's start or stop, in seconds.
inline constexpr double STREAM_CALL_TIMEOUT_SEC = 2.0;
// Streams given up because their start or stop did not return in time, over the process.
int abandoned_stream_count();

// The audio-source contract.
// Thread: open and close from the controlling thread (never two at once on one object);
// last_block_time, fs and channels from any thread.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    AudioSource(const AudioSource &) = delete;
    AudioSource &operator=(const AudioSource &) = delete;

    // Starts delivering blocks; returns (fs Hz, channels), also left in fs() and channels().
    // A source that needs no device ignores both texts.
    virtual std::pair<int, int> open(const std::string &device_name,
                                     const std::string &host_api) = 0;
    // Stops delivering; harmless when nothing is open. Waits for a block being delivered, unless
    // called from inside the block handler.
    virtual void close() = 0;

    int fs() const { return _fs.load(); }
    int channels() const { return _channels.load(); }
    // Seconds of the source's clock: stamped at open and before every block; 0.0 before.
    double last_block_time() const { return _last_block_time.load(); }

protected:
    AudioSource(BlockHandler on_block, MonotonicClock clock);
    void _stamp() { _last_block_time.store(_clock()); }

    BlockHandler on_block;
    MonotonicClock _clock;
    std::atomic<int> _fs{0};
    std::atomic<int> _channels{0};
    std::atomic<double> _last_block_time{0.0};
};

// The capture stream of one input device: all its input channels at its default rate, blocks of
// block_length(fs) frames. Neither copyable nor movable (the stream calls back into it); the
// destructor closes the stream.
class AudioInput : public AudioSource {
public:
    explicit AudioInput(BlockHandler on_block, MonotonicClock clock = steady_clock());
    ~AudioInput() override;

    // Finds the listed device with exactly this name and host API (the lowest index when several
    // match), opens and starts its stream. Throws DeviceNotFound (fs, channels, last_block_time
    // unchanged) or the PortAudioError of creating or starting the stream; whenever it throws,
    // no stream is held, and none is counted unless its start never returned (given up, as in
    // close). Takes the PortAudio lock, but not while the stream starts.
    std::pair<int, int> open(const std::string &device_name, const std::string &host_api) override;
    // Stops and closes the stream; errors of either are swallowed. The stop runs on a thread of
    // its own, outside the PortAudio lock, for at most STREAM_CALL_TIMEOUT_SEC: an audio server
    // that went away can hold it for minutes. A stream whose stop overruns is given up: logged
    // once, never called into again, left open and counted (so PortAudio is no longer re-scanned,
    // which would close it), and its blocks no longer reach this object. Returns within about
    // that time whatever the server does.
    void close() override;

    // Blocks whose handler threw (the stream keeps running).
    std::uint64_t callback_errors() const { return _callback_errors.load(); }

    // The stream callback: one block of interleaved 32-bit input. Never throws. Public for the
    // PortAudio trampoline and the test back end.
    void _on_stream(const float *input, unsigned long frames) noexcept;

    // What the stream calls back into; public for the PortAudio trampoline.
    struct Link;

private:
    void _close_stream();

    void *_stream = nullptr;
    Link *_link = nullptr; // the stream callback's user data; outlives a given-up stream
    std::size_t _block_len = 0;
    std::vector<double> _buffer; // block_len × channels, sized at open
    std::atomic<std::uint64_t> _callback_errors{0};
};

// A source fed by its caller: feed() cuts the samples into whole blocks and hands them on at
// once, on the caller's thread. No device, no thread, no lock.
class FakeAudioInput : public AudioInput {
public:
    explicit FakeAudioInput(BlockHandler on_block, int fs = 48000, int channels = 2,
                            MonotonicClock clock = steady_clock());

    // Returns the (fs, channels) given at construction; both texts ignored. Never fails.
    std::pair<int, int> open(const std::string &device_name = "",
                             const std::string &host_api = "") override;
    // Sets closed(); blocks fed later are still delivered.
    void close() override;
    bool closed() const { return _closed; }

    // x: frames × channels interleaved (channels 1 for mono data). Delivers every whole block of
    // block_length(fs()) frames, in order; the frames after the last whole block are dropped.
    // Values are converted unchanged (no scaling); 64-bit data are passed as views into x.
    // Throws ValueError when the block length is 0 (before any open, or fs ≤ 50 Hz), before
    // anything is called; an error of the handler passes out at once.
    void feed(const double *x, std::size_t frames, std::size_t channels);
    void feed(const float *x, std::size_t frames, std::size_t channels);
    void feed(const std::int16_t *x, std::size_t frames, std::size_t channels);
    void feed(const std::int32_t *x, std::size_t frames, std::size_t channels);
    void feed(const BlockView &x) { feed(x.data, x.frames, x.channels); }

private:
    template <class T> void _feed(const T *x, std::size_t frames, std::size_t channels);

    int _fs_given;
    int _channels_given;
    bool _closed = false;
    std::vector<double> _scratch; // one converted block
};

// ---- Pink noise ----

// Pink filter: b0..b3 and a0..a3 of a third-order IIR falling by about 3 dB per octave.
inline constexpr std::array<double, 4> PINK_B{0.049922035, -0.095993537, 0.050612699, -0.004408786};
inline constexpr std::array<double, 4> PINK_A{1.0, -2.494956002, 2.017265875, -0.5221894};

// RMS gain of the pink filter for unit white noise (0.08619015221539512), computed once per
// process from its impulse response. Thread-safe.
double pink_gain();

// Seeded white Gaussian noise through the pink filter, scaled to a long-term RMS. Blocks taken one
// after another form one stream. Not thread-safe.
class PinkNoise {
public:
    // rms linear (1.0 = full scale), not validated; no seed: seeded from the OS's entropy.
    explicit PinkNoise(double rms, std::optional<std::uint64_t> seed = std::nullopt);

    // Keeps filter state and generator position.
    void set_rms(double rms) { _scale = rms / pink_gain(); }
    double scale() const { return _scale; }

    // The next out.size() samples times `scale` when given, else times scale(). No allocation.
    void take(std::span<double> out, std::optional<double> scale = std::nullopt);
    std::vector<double> take(std::size_t n, std::optional<double> scale = std::nullopt);

private:
    std::mt19937_64 _rng;
    std::normal_distribution<double> _normal{0.0, 1.0};
    std::array<double, 3> _zi{0.0, 0.0, 0.0};
    double _scale = 0.0;
};

// ---- Test signal ----

inline constexpr int TEST_SIGNAL_FS = 48000;
inline constexpr std::array<std::string_view, 5> TEST_SIGNAL_KINDS{"sine", "sweep", "kick", "pink",
                                                                   "silence"};
inline constexpr double SWEEP_LO_HZ = 20.0;
inline constexpr double SWEEP_HI_HZ = 20000.0;
inline constexpr double KICK_HZ = 60.0;
inline constexpr double KICK_LEN_S = 0.06;
inline constexpr double KICK_DECAY_S = 0.04;
inline constexpr double KICK_FADE_S = 0.01;
inline constexpr double KICK_NOISE_DBFS = -40.0;
inline constexpr double RESYNC_BEHIND_S = 0.5;

// Construction values of a test-signal source (numbers not range-checked here).
struct TestSignalOptions {
    std::string kind = "sine";
    double freq_hz = 997.0;
    double level_dbfs = -23.0;
    double sweep_s = 10.0;
    double kick_bpm = 120.0;
    std::optional<std::uint64_t> seed{}; // none: fresh, unrepeatable noise

    bool operator==(const TestSignalOptions &) const = default;
};

// A live change; absent values keep the current ones.
struct TestSignalParams {
    std::optional<std::string> kind{};
    std::optional<double> level_dbfs{};
    std::optional<double> freq_hz{};
    std::optional<double> kick_bpm{};
};

namespace test {
struct TestSignalProbe;
}

// A generated stereo 48 kHz signal standing in for an input device, delivered from its own thread
// "brenvik-test-signal" at one 480-frame block per 10 ms.
class TestSignalInput : public AudioInput {
public:
    // Throws ValueError "テスト信号の種類が不正です: 'noise'" for an unknown kind. Starts no
    // thread. `sleep` paces the thread (default: a wait on the run's stop request).
    explicit TestSignalInput(BlockHandler on_block, TestSignalOptions options = {},
                             MonotonicClock clock = steady_clock(), SleepFn sleep = {});
    ~TestSignalInput() override;

    // Restarts the signal from its beginning and starts the thread; returns (48000, 2).
    std::pair<int, int> open(const std::string &device_name = "",
                             const std::string &host_api = "") override;
    // Stops the thread, waiting up to 2 s; from inside the handler it returns at once and the
    // thread ends after the current block.
    void close() override;

    // Validates kind, freq_hz, level_dbfs, kick_bpm in this order and changes nothing when one is
    // invalid (ValueError with the value in Python form: "テスト信号の周波数が不正です: 0.0").
    // Applies from the next rendered block. Takes the parameter lock; any thread.
    void set_params(const TestSignalParams &params);

    // Synchronous rendering for use while no thread runs. The view points into a buffer owned by
    // the source, valid until the next rendering.
    BlockView next_block();
    // n_blocks blocks stacked: (n_blocks × 480) × 2 interleaved; empty for n_blocks ≤ 0.
    std::vector<double> generate(int n_blocks);

    std::string kind() const;
    double freq_hz() const;
    double level_dbfs() const;
    double kick_bpm() const;
    double sweep_s() const { return _sweep_s; }
    std::size_t block_len() const { return _block_len; }

    // RMS of the noise source for a kind: 0.01 for "kick", else 10^(level/20).
    static double _noise_rms(std::string_view kind, double level_dbfs);

private:
    friend struct test::TestSignalProbe;
    // What one run of the generator renders into: a new one at every reset, so that a thread
    // left behind by a timed-out close never shares it with the next run.
    struct Render {
        std::int64_t pos = 0;   // next frame, counted from the reset
        double phase = 0.0;     // radians at pos, in [0, 2π) after a sine or sweep block
        double last_kick = 0.0; // frame of the latest kick onset, possibly fractional
        std::vector<double> mono, noise, out; // scratch and the frames × 2 result
    };
    struct Run;

    void _reset();
    BlockView _render(Render &state, std::size_t n);

    double _sweep_s;
    std::optional<std::uint64_t> _seed;
    SleepFn _sleep;
    std::size_t _block_len;

    mutable std::mutex _params_lock;
    std::string _kind;
    double _freq_hz;
    double _level_dbfs;
    double _kick_bpm;
    std::shared_ptr<PinkNoise> _noise;

    std::shared_ptr<Render> _state;
    std::shared_ptr<Run> _run;
    std::mutex _thread_lock; // guards _thread; held only to swap it, never while waiting
    std::unique_ptr<Worker> _thread;
};

} // namespace brenvik

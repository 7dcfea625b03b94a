/*
 * Drives an Engine in tests without audio hardware. Rig owns the clock, the device list and the
 * factories, and make() wires them into a new Engine; opening audio then has the engine call a
 * factory, which counts the call and builds a source around the engine's block handler. Tests push
 * blocks through that installed source and inspect the result through EngineProbe, which reads and
 * alters private engine state. Call make() before using any accessor or feed helper, and open
 * audio before feeding, because the helpers dereference the engine and the installed source
 * unchecked.
 */
#pragma once
// Test rig for the engine: a fake clock, caller-fed sources built by the engine's factory, a
// scripted device lister, and a probe into the engine's private state.
#include "brenvik/bpm/detect.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"
#include "support/fake_clock.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenvik::test {

inline constexpr double INF = std::numeric_limits<double>::infinity();

// The message of the E that f throws, or "(no error)".
template <class E, class F> std::string error_text(F f) {
    // Only E and types derived from it are caught; any other exception passes through to the test.
    try {
        f();
    } catch (const E &e) {
        return e.what();
    }
    return "(no error)";
}

// Members that resolve overrides or call a _locked method hold the engine's lock, while the atomic
// readers need none. The groups, detector and slots accessors hand out live state with no lock, so
// use them only while no other thread is changing the engine.
struct EngineProbe {
    static std::vector<std::unique_ptr<GroupChain>> &groups(Engine &e) { return e._groups; }
    static std::shared_ptr<AudioSource> installed(Engine &e) { return e._installed(); }
    static bool presence_enabled(Engine &e) { return e._presence_enabled; }
    static bool has_presence_thread(Engine &e) { return e._presence_thread != nullptr; }
    static bool has_detector(Engine &e) { return e._detector != nullptr; }
    static bpm::BpmDetector *detector(Engine &e) { return e._detector.get(); }
    static bool running_wanted(Engine &e) { return e._running_wanted; }
    static long long blocks_since_open(Engine &e) { return e._blocks_since_open.load(); }
    static int settle_blocks(Engine &e) { return e._settle_blocks.load(); }
    static bool input_muted(Engine &e) { return e._input_muted.load(); }
    static void set_input_muted(Engine &e, bool m) { e._input_muted.store(m); }
    static int presence_misses(Engine &e) { return e._presence_misses.load(); }
    static long long test_param_pushes(Engine &e) { return e._test_param_pushes.load(); }
    static const std::array<double, 16> &slots(Engine &e) { return e._midi_slots; }
    // Writes straight into the override store, so a test can plant a value without going through
    // the engine's public setters.
    static void set_override(Engine &e, const std::string &key, OverrideValue v) {
        std::lock_guard lock(e._lock);
        e._overrides->set(key, std::move(v));
    }
    static GroupSettings effective_group(Engine &e, int i) {
        std::lock_guard lock(e._lock);
        return e._effective_group(i);
    }
    static BarSettings effective_bars(Engine &e) {
        std::lock_guard lock(e._lock);
        return e._effective_bars();
    }
    static MeterSettings effective_meter(Engine &e) {
        std::lock_guard lock(e._lock);
        return e._effective_meter();
    }
    static std::pair<double, double> effective_beat(Engine &e) {
        std::lock_guard lock(e._lock);
        return e._effective_beat();
    }
    static bool fix_bar_order(Engine &e) {
        std::lock_guard lock(e._lock);
        return e._fix_bar_override_order_locked();
    }
    static void set_band(Engine &e, int i) {
        std::lock_guard lock(e._lock);
        // The effective settings are computed under the same lock as the change, so no other
        // override can slip in between the two.
        e._set_band_locked(i, e._effective_group(i));
    }
    static std::vector<std::pair<std::string, OverrideValue>> overrides(Engine &e) {
        std::lock_guard lock(e._lock);
        // Returned by value: the copy is made while the lock is held, and the caller can read it
        // afterwards without one.
        return e._overrides->items;
    }
    static void check_presence(Engine &e, double now) { e._check_presence(now); }
    static void auto_follow(Engine &e, double now) {
        std::lock_guard lock(e._lock);
        e._auto_follow_locked(now);
    }
    static void set_warning(Engine &e, EngineWarning w) { e._set_warning(std::move(w)); }
    // Runs f under the engine's lock. The plain auto return type drops references, so a result
    // returned by reference is copied before the lock is released.
    template <class F> static auto locked(Engine &e, F f) {
        std::lock_guard lock(e._lock);
        return f();
    }
};

// A caller-fed source whose open can be scripted to fail.
class ScriptedInput : public FakeAudioInput {
public:
    using OpenHook = std::function<void(const std::string &name, const std::string &api)>;
    ScriptedInput(BlockHandler on_block, int fs, int channels, MonotonicClock clock, OpenHook hook)
        : FakeAudioInput(std::move(on_block), fs, channels, std::move(clock)),
          _hook(std::move(hook)) {}
    std::pair<int, int> open(const std::string &name, const std::string &api) override {
        // The hook runs before the base open, so a throw leaves the fake source unopened. The
        // check is needed because calling an empty std::function throws.
        if (_hook)
            _hook(name, api);
        return FakeAudioInput::open(name, api);
    }

private:
    OpenHook _hook;
};

// Interleaved frames × channels of a sine on the given channels (0-based), silence elsewhere.
inline std::vector<double> sine_block(std::size_t frames, std::size_t channels, double fs,
                                      double freq, double amplitude, std::size_t start_frame = 0,
                                      std::vector<std::size_t> on = {0, 1}) {
    // Channels listed in `on` must be below `channels`, as the index is not checked; the default
    // pair needs at least two.
    std::vector<double> x(frames * channels, 0.0);
    for (std::size_t i = 0; i < frames; ++i) {
        // Phase follows the absolute frame number, so consecutive blocks join smoothly. At 48000
        // Hz, 480 frames of 997 Hz are 9.97 cycles, and a block restarting at phase zero would
        // click.
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * freq *
                                              static_cast<double>(start_frame + i) / fs);
        for (std::size_t c : on)
            x[i * channels + c] = v;
    }
    return x;
}

// A generator that renders on the caller's thread instead of its own.
class FakeGenerator : public TestSignalInput {
public:
    FakeGenerator(BlockHandler on_block, const TestSignalOptions &options, MonotonicClock clock)
        : TestSignalInput(std::move(on_block), options, std::move(clock)) {}
    // Sets the rate and channel count itself and starts no thread, which is why close() has
    // nothing to stop. Name and API are ignored.
    std::pair<int, int> open(const std::string &, const std::string &) override {
        _fs.store(TEST_SIGNAL_FS);
        _channels.store(2);
        _stamp();
        return {TEST_SIGNAL_FS, 2};
    }
    void close() override {}
    void deliver(int blocks) {
        for (int i = 0; i < blocks; ++i) {
            // Stamped before every block, so the handler sees a current block time. The rig's
            // clock does not move here; the caller advances it.
            _stamp();
            on_block(next_block());
        }
    }
};

// Hands any view to the handler, stamping the block time as a source does.
class RawInput : public ScriptedInput {
public:
    using ScriptedInput::ScriptedInput;
    // Takes a ready-made view, so a test can choose a block shape that differs from the opened
    // channel count.
    void deliver(const BlockView &block) {
        _stamp();
        on_block(block);
    }
};

// The factories and the lister capture `this`, so a Rig must stay at one address while its engine
// lives. Members declared above `engine` are destroyed after it, which keeps the clock and the
// device list alive during its destruction.
struct Rig {
    FakeClock clock;
    // Read when the factory builds a source, so a change to the rate or channel count takes effect
    // at the next open.
    int fs = 48000;
    int channels = 2;
    int audio_calls = 0;
    int test_calls = 0;
    // Copied into each source as it is built; assigning a new hook does not reach a source that
    // already exists.
    ScriptedInput::OpenHook open_hook;
    std::vector<DeviceInfo> devices;
    std::function<std::vector<DeviceInfo>()> lister; // overrides `devices` when set
    int lister_calls = 0;
    std::unique_ptr<Engine> engine;
    // Running frame position of the sine, kept so that its phase carries over from one feed_sine
    // call to the next.
    std::size_t fed_frames = 0;
    std::vector<TestSignalOptions> generator_options; // one per generator built
    std::function<void()> generator_hook;             // may throw at construction

    // An empty name gives settings with no device selected. The defaults must agree with desk(),
    // or the listing would not contain the chosen device.
    static Settings device_settings(const std::string &name = "Desk", int groups = 1) {
        Settings s = Settings::defaults();
        s.input.device_name = name;
        s.input.host_api = "ALSA";
        s.input.group_count = groups;
        return s;
    }

    AudioFactory audio_factory() {
        return [this](BlockHandler h, MonotonicClock c) -> std::unique_ptr<AudioSource> {
            ++audio_calls;
            // Always a RawInput, so both source() and raw() can cast the installed capture source.
            return std::make_unique<RawInput>(std::move(h), fs, channels, std::move(c), open_hook);
        };
    }

    TestSignalFactory generators() {
        return [this](BlockHandler h, MonotonicClock c,
                      const TestSignalOptions &o) -> std::unique_ptr<TestSignalInput> {
            ++test_calls;
            // Recorded before the hook can throw, so a failed construction still leaves its
            // options and its call count.
            generator_options.push_back(o);
            if (generator_hook)
                generator_hook();
            return std::make_unique<FakeGenerator>(std::move(h), o, std::move(c));
        };
    }

    // Null when the installed source is not a generator. The pointer does not own the source, so
    // it goes stale once the engine drops it.
    FakeGenerator *generator() {
        return dynamic_cast<FakeGenerator *>(EngineProbe::installed(*engine).get());
    }
    RawInput *raw() { return dynamic_cast<RawInput *>(EngineProbe::installed(*engine).get()); }

    DeviceLister device_lister() {
        return [this] {
            ++lister_calls;
            return lister ? lister() : devices;
        };
    }

    Engine &make(Settings s, bool with_lister = true, bool presence_async = false) {
        // A second call destroys the previous engine, and references to that one dangle. The
        // counters are not reset.
        engine = std::make_unique<Engine>(std::move(s), audio_factory(),
                                          with_lister ? device_lister() : DeviceLister{},
                                          presence_async, clock.clock(), generators());
        return *engine;
    }

    // A listing that holds the device of device_settings().
    static std::vector<DeviceInfo> desk(const std::string &name = "Desk") {
        return {DeviceInfo{0, name, "ALSA", 2, 48000}};
    }

    FakeAudioInput *source() {
        return dynamic_cast<FakeAudioInput *>(EngineProbe::installed(*engine).get());
    }

    // Feeds n blocks of a sine (all device channels) through the installed source, advancing
    // the clock by 10 ms per block.
    void feed_sine(int blocks, double freq = 997.0, double amplitude = 0.1) {
        // Ten milliseconds of frames: 480 at 48000 Hz.
        const std::size_t n = static_cast<std::size_t>(fs / 100);
        std::vector<std::size_t> on;
        for (int c = 0; c < channels; ++c)
            on.push_back(static_cast<std::size_t>(c));
        for (int b = 0; b < blocks; ++b) {
            auto x = sine_block(n, static_cast<std::size_t>(channels), fs, freq, amplitude,
                                fed_frames, on);
            fed_frames += n;
            clock.advance(0.01);
            source()->feed(x.data(), n, static_cast<std::size_t>(channels));
        }
    }

    void feed_silence(int blocks) {
        // Leaves fed_frames alone, so a sine fed after the silence resumes at the phase where it
        // stopped.
        const std::size_t n = static_cast<std::size_t>(fs / 100);
        std::vector<double> x(n * static_cast<std::size_t>(channels), 0.0);
        for (int b = 0; b < blocks; ++b) {
            clock.advance(0.01);
            source()->feed(x.data(), n, static_cast<std::size_t>(channels));
        }
    }
};

} // namespace brenvik::test

#pragma once
// The metering engine: owns the audio source, one processing chain per active group, the tempo
// objects, the live overrides and value slots, the shown warning and the presence thread. Nothing
// is pushed out of it; every consumer calls in.
//
// Locks, always taken in this order, never the other way round:
//
//   _device_lock  ->  _lock (the engine lock)  ->  the test-signal parameter lock (set_params)
//
//   _device_lock  serialises opening, closing and replacing the audio source and the device
//                 selection (open_audio, close_audio, report_start_error, apply_settings, the
//                 presence close).
//   _lock         guards the chains, detector, beat clock, tap history, overrides, slots,
//                 settings, settings revision and block counters. The block callback holds it
//                 for a whole block.
//   _state_mutex  a leaf: guards the warning (text, code and arguments change together) and the
//                 installed source pointer. Nothing else is taken while it is held.
//
// Streams are opened and closed under _device_lock only, never under _lock, because the capture
// callback needs _lock to finish its block. Neither lock is re-entrant: a method ending in
// _locked expects its caller to hold the engine lock and takes no lock itself. Scalars read
// across threads without the engine lock (status, mute, counters, presence state) are atomics.
//
// Times are seconds of the injected monotonic clock, which the engine shares with its sources.
#include "brenvik/base/clock.h"
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/base/thread.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/model/config.h"
#include "brenvik/model/payload.h"
#include "brenvik/numeric/block.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brenvik {

inline constexpr double EXIT_DEVICE_WAIT_SEC = 1.0;

namespace bpm {
class BeatClock;
class BpmDetector;
class TapTempo;
} // namespace bpm

namespace test {
struct EngineProbe;
} // namespace test

class GroupChain;

// Seconds unless named otherwise.
inline constexpr double WATCHDOG_SEC = 0.5;            // no block for longer: the source is stale
inline constexpr double FRAME_STALE_SEC = 0.25;        // no block for longer: frames show silence
inline constexpr double FIRST_BLOCK_GRACE_SEC = 2.5;   // allowed after an open for the first block
inline constexpr double REOPEN_SEC = 2.0;              // least time between watchdog reopens
inline constexpr double ERROR_LOG_INTERVAL_SEC = 10.0; // block errors, lister failures
inline constexpr double PRESENCE_SEC = 1.0;            // least time between two device listings
inline constexpr double PRESENCE_SEC_MAC = 0.25;
inline constexpr int PRESENCE_MISSES = 2;         // listings without the device before closing it
inline constexpr double RECOVER_SETTLE_SEC = 0.5; // silence after a reopen that brought it back
// RECOVER_SETTLE_SEC in whole blocks.
inline constexpr int RECOVER_SETTLE_BLOCKS = static_cast<int>(RECOVER_SETTLE_SEC * 1000 / BLOCK_MS);
inline constexpr double PRESENCE_STUCK_SEC = 5.0; // a listing running longer counts as hanging
inline constexpr double SILENT_LUFS = -70.0;      // lowest shown loudness; calibration floor
inline constexpr double AUTO_MIN_CONFIDENCE = 0.5;
inline constexpr double PHASE_NUDGE_LIMIT = 0.25; // beats
inline constexpr double PHASE_NUDGE_RATE = 0.3;
inline constexpr double ADOPT_MIN_CONFIDENCE = 0.2;
inline constexpr double CALIBRATE_GAIN_MIN_DB = -40.0;
inline constexpr double CALIBRATE_GAIN_MAX_DB = 40.0;

// The bar values of a chain before its first block and of frames that show silence, in the
// order of BAR_KEYS.
inline constexpr BarValues ZERO_BARS{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

// Status words.
inline constexpr std::string_view STATUS_OK = "ok";
inline constexpr std::string_view STATUS_NOSIGNAL = "nosignal";

// Warning codes (the page builds its own wording from the code and the arguments).
inline constexpr std::string_view WARN_NO_DEVICE_SELECTED = "no_device_selected";
inline constexpr std::string_view WARN_DEVICE_OPEN_FAILED = "device_open_failed";
inline constexpr std::string_view WARN_DEVICE_MISSING = "device_missing";
inline constexpr std::string_view WARN_CHANNEL_MISSING = "channel_missing";
inline constexpr std::string_view WARN_NO_SIGNAL = "no_signal";
inline constexpr std::string_view WARN_BLOCK_ERROR = "block_error";
inline constexpr std::string_view WARN_STARTUP_FAILED = "startup_failed";

// The shown warning: Japanese text, code and arguments, always replaced together. An empty code
// with an empty text means no warning.
struct EngineWarning {
    std::string text;
    std::string code;
    Json args = Json::object();

    bool operator==(const EngineWarning &) const = default;
};

// Warning records of each code, with their exact texts.
EngineWarning no_device_selected_warning();
EngineWarning device_open_failed_warning(const std::string &message);
EngineWarning device_missing_warning(const std::string &device_name);
EngineWarning no_signal_warning();
EngineWarning block_error_warning(const std::string &message);
EngineWarning startup_failed_warning(const std::string &message);

// A live override value: a number for numeric keys, a text for "group_band:N" and "test:kind".
using OverrideValue = std::variant<double, std::string>;

// Builds the live capture source, given the block handler bound to it and the engine's clock.
// Default: AudioInput.
using AudioFactory =
    std::function<std::unique_ptr<AudioSource>(BlockHandler on_block, MonotonicClock clock)>;
// Builds the test-signal generator from the effective test-signal values (kind, level, frequency
// and kick tempo with live overrides; sweep time as saved). Default: TestSignalInput.
using TestSignalFactory = std::function<std::unique_ptr<TestSignalInput>(
    BlockHandler on_block, MonotonicClock clock, const TestSignalOptions &options)>;
// Lists the input devices for the presence check (default: list_input_devices).
using DeviceLister = std::function<std::vector<DeviceInfo>()>;

AudioFactory default_audio_factory();
TestSignalFactory default_test_signal_factory();
DeviceLister default_device_lister();

class Engine {
public:
    // Keeps `settings` as its current settings; opens no audio and lists no devices. Presence
    // checks run when a device lister is given or the default capture factory is used; with
    // presence_async the thread "quorvel-presence" is started last. The beat clock takes the
    // saved tempo and beats per bar, synced to now.
    explicit Engine(Settings settings, AudioFactory audio_factory = {},
                    DeviceLister device_lister = {}, bool presence_async = false,
                    MonotonicClock clock = steady_clock(),
                    TestSignalFactory test_signal_factory = {});
    // Closes the source and stops the presence thread.
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // ---- State readers. Any thread; take no lock except where said. ----

    // A copy of the current settings, taken under the engine lock.
    Settings settings() const;
    // "ok" or "nosignal".
    std::string status() const;
    // The shown warning, one whole value.
    EngineWarning warning() const;
    // Sample rate (Hz) and channel count of the last opened source; 0 until one opens.
    int fs() const;
    int device_channels() const;
    // Whether the installed source is the test-signal generator.
    bool test_signal_on() const;
    // The live tempo of the beat clock (engine lock).
    double bpm() const;
    // The settings revision (engine lock).
    long long settings_rev() const;

    // ---- Small in-place settings setters (engine lock; no revision change). ----
    void set_ui_language(const std::string &language);
    void set_light_mode(bool light_mode);

    // ---- Audio source lifecycle. Device lock, then the engine lock for the installation. ----

    // Closes the installed source and opens the selected one (the test signal or the named
    // device), rebuilding every chain and the tempo detector. Open failures become the warning
    // and status "nosignal"; it throws only when rebuilding fails after a successful open.
    void open_audio();
    // Closes the installed source; status, warning and chains stay.
    void close_audio();
    // close_audio for the program's exit: waits at most EXIT_DEVICE_WAIT_SEC for the device
    // lock, which a stream open blocked in a frozen audio server may hold for good; then the
    // source is left open and counted as an overrun thread, so that the process ends without
    // destructors.
    void close_audio_at_exit();
    // Shows a failed start of the audio or the outputs as the "startup_failed" warning.
    void report_start_error(const std::exception &error);
    void report_start_error(const std::string &message);

    // ---- Watchdog and presence. ----

    // Called every 0.1 s by the web server's housekeeping thread: wakes the presence check,
    // shows "no_signal" when blocks stopped and reopens every REOPEN_SEC. Takes the device
    // lock (through open_audio) only when it reopens.
    void watchdog();
    // Stops the presence thread (joins with 2 s); harmless when called twice or without one.
    void stop_presence();

    // ---- Frames. Engine lock for the build; results are the caller's. ----

    // The flat payload (181 keys) with seq and the caller's time text.
    Json frame(long long seq, const std::string &now_text);
    // What a frame's copy reuses from one frame to the next, so that it allocates nothing once
    // grown. Its owner (the DataLinq sender's frame writer) uses it on one thread at a time.
    struct FrameStorage {
        FrameValues values;
        BeatNumbers beat{};
        std::string inf_text;
    };
    // The same frame's nested DataLinq text appended to out, the bytes of
    // dump_compact_json(to_nested(frame(seq, now_text))), without building the payload.
    void frame_text(FrameStorage &storage, std::string &out, long long seq,
                    const std::string &now_text);
    // The frame values and the effective target loudness (LUFS).
    std::pair<FrameValues, double> osc_frame();
    // The payload with "seq" 0 and "time" "", then "warning", "warning_code", "warning_args",
    // "device", "fs", "audio_alive", "group_count", "test_signal_on", "test_signal",
    // "test_signal_enabled", "bpm_auto", "bpm_source", "auto_start", "settings_rev", "midi".
    Json snapshot();
    // The same snapshot in two parts, without the payload's tree: the payload's reply text
    // (dump_reply_json of it) and the members after it. dump_reply_json(snapshot()) is that text
    // with its closing brace replaced by ", " and the members' text.
    struct SnapshotText {
        std::string payload;
        Json rest;
    };
    SnapshotText snapshot_text();
    // {"overrides": {key: value, ...}, "slots": [16 reals]} (engine lock).
    Json midi_state();

    // ---- Effective settings under live overrides (engine lock). ----
    TestSignalSettings effective_test_signal();
    std::string effective_test_signal_kind();

    // ---- Live overrides (engine lock after the checks; no revision change unless said). ----

    // A numeric override: value is a number or a text holding one. Clamped into the key's
    // range after the bar pair rule; returns the stored value. KeyError for a key without a
    // number range, ValueError for a value that is not a finite number.
    double set_live(const std::string &key, const Json &value);
    // A choice override ("group_band:N" or "test:kind"); returns value. KeyError, ValueError.
    std::string set_choice(const std::string &key, const std::string &value);
    // The override of a choice key, else its saved value (a group band may be "custom").
    std::string effective_choice(const std::string &key);
    // True when an override was removed. KeyError for a key that is no override key.
    bool clear_override(const std::string &key);
    void clear_overrides();
    // Moves the override into the saved settings (revision + 1) and returns its value.
    // KeyError when the key holds no override.
    Json commit_override(const std::string &key);
    // Stores the saved auto-start switch (revision + 1); returns it.
    bool set_auto_start(bool value);

    // ---- Meter control, slots, calibration. ----

    // "start", "stop" or "reset" for every chain; ValueError with the action as text otherwise.
    void control(const std::string &action);
    // Slot n from 1 to 16 gets value clamped to 0..1 (NaN stores 1.0); returns it.
    double set_midi_slot(int n, double value);
    // Sets the saved gain of group index (from 0) so that its short-term loudness meets the
    // effective target (revision + 1); returns the gain. IndexError, ValueError.
    double calibrate(int group_index);

    // ---- Tempo (engine lock after the checks; no revision change unless said). ----

    // The value as a tempo: ValueError unless a finite number (not a boolean) within 30..300.
    static double check_bpm(const Json &value);
    // A tap at now (default: the clock); the tap tempo, or nothing for the first tap of a run.
    std::optional<double> bpm_tap(std::optional<double> now = std::nullopt);
    // Beat 1 of the bar starts at now (default: the clock).
    void bpm_sync(std::optional<double> now = std::nullopt);
    // Checks, rounds to 2 decimals and sets the tempo; returns the clock's tempo.
    double bpm_set(const Json &value);
    // Takes the detector's estimate; ValueError without one or with confidence below 0.2.
    double bpm_adopt();
    // Halve or double (rounded to 2 decimals, then checked); ValueError out of range.
    double bpm_half();
    double bpm_double();
    // "bpb", "auto", "source", "pulse" or "decay" (revision + 1). ValueError.
    void bpm_configure(const std::string &action, const Json &value);

    // ---- Applying new settings (device lock, then the engine lock). ----

    // Installs s: reopens when the device, host API or test-signal key changed or no source is
    // open, otherwise rebuilds only what changed. Revision + 1. Open failures show as warning.
    void apply_settings(Settings s);

private:
    friend struct test::EngineProbe;
    struct Overrides;

    // Block path (capture thread).
    void _on_block(const BlockView &block, std::uint64_t source_id);
    void _on_block_failed(const std::string &message, const std::exception *error, double now);
    void _feed_detector_locked(double now);
    void _auto_follow_locked(double now);
    void _log_block_error_locked(const std::string &message, const std::exception *error,
                                 double now);

    // Frames (engine lock held).
    FrameValues _frame_values_locked();
    // The same values written into v, reusing its storage; with beat given, the beat values go
    // there as numbers and v.beat is left alone.
    void _fill_frame_values_locked(FrameValues &v, BeatNumbers *beat);
    Json _beat_values_locked(double now);
    void _beat_numbers_locked(double now, BeatNumbers &out);
    struct SnapshotState;
    SnapshotState _snapshot_state();
    static void _append_snapshot_rest(Json &d, const SnapshotState &st);

    // Source lifecycle.
    void _open_audio_locked();                          // device lock held
    void _close_audio_locked();                         // device lock held
    void _set_device_missing(const InputSettings &inp); // device lock held
    void _rebuild_processing_locked();
    std::unique_ptr<GroupChain> _new_group_locked(int index);
    void _update_map_warning_locked();

    // Watchdog and presence.
    bool _audio_stale(double now, double limit = WATCHDOG_SEC) const;
    bool _waiting_first_block(double now) const;
    void _kick_presence(double now);
    void _presence_loop();
    void _check_presence(double now);

    // Effective readers (engine lock held).
    GroupSettings _effective_group(int index) const;
    const std::string &_effective_band(int index) const;
    BarSettings _effective_bars() const;
    MeterSettings _effective_meter() const;
    std::pair<double, double> _effective_beat() const;
    TestSignalSettings _effective_test_signal() const;
    double _effective_number(std::string_view key, double saved) const;
    void _set_band_locked(int index, const GroupSettings &g_eff);
    bool _fix_bar_override_order_locked();
    void _apply_overrides_locked(const std::vector<std::string> &keys);
    void _push_test_params_locked(const TestSignalSettings &params);

    // Tempo (engine lock held).
    double _set_bpm_locked(double value, double now);
    double _scale_bpm(double factor);
    void _apply_bpm_locked(const BpmSettings &old_bpm, const BpmSettings &new_bpm);
    void _swap_settings_locked(Settings s);
    void _apply_in_place_locked(Settings s);

    // Shared state outside the engine lock.
    void _set_warning(EngineWarning w);
    std::string _warning_code() const;
    void _set_status(bool ok) { _status_ok.store(ok); }
    std::shared_ptr<AudioSource> _installed() const;
    void _install(std::shared_ptr<AudioSource> source, TestSignalInput *test_signal,
                  std::uint64_t id);
    void _uninstall();
    double _now() const { return _clock(); }

    bool _presence_enabled; // before the factories: it reads the arguments before they move
    MonotonicClock _clock;
    AudioFactory _audio_factory;
    TestSignalFactory _test_signal_factory;
    DeviceLister _device_lister;
    bool _presence_async;

    mutable std::mutex _lock;
    std::timed_mutex _device_lock;
    mutable std::mutex _state_mutex;

    // Under _lock.
    Settings _settings;
    std::vector<std::unique_ptr<GroupChain>> _groups;
    std::unique_ptr<bpm::BeatClock> _beat_clock;
    std::unique_ptr<bpm::TapTempo> _tap;
    std::unique_ptr<bpm::BpmDetector> _detector;
    std::unique_ptr<Overrides> _overrides;
    std::array<double, SLOT_COUNT> _midi_slots{};
    long long _settings_rev = 0;
    bool _running_wanted = false;
    std::vector<double> _silence; // sized at open; the block to process while muted
    std::vector<double> _mono;    // the detector's input, sized at open
    EngineWarning _map_warning;
    std::string _block_error;
    RateLimit _block_error_log{ERROR_LOG_INTERVAL_SEC};

    // Under _state_mutex.
    std::shared_ptr<AudioSource> _audio;
    TestSignalInput *_test_audio = nullptr; // _audio when it is the generator
    EngineWarning _warning;

    // Atomics: written by the open/close path, the watchdog and the presence check.
    std::atomic<std::uint64_t> _installed_id{0}; // 0: no source; else the id of _audio
    std::atomic<std::uint64_t> _next_source_id{1};
    std::atomic<bool> _status_ok{false};
    std::atomic<bool> _input_muted{false};
    std::atomic<int> _settle_blocks{0};
    std::atomic<long long> _blocks_since_open{0};
    std::atomic<double> _opened_at{0.0};
    std::atomic<int> _fs{0};
    std::atomic<int> _device_channels{0};
    std::atomic<double> _last_reopen{0.0};
    std::atomic<long long> _test_param_pushes{0};     // parameter changes handed to a generator
    std::pair<std::string, std::string> _missing_key; // device lock

    // Presence check.
    double presence_interval = PRESENCE_SEC;
    std::atomic<double> _presence_checked_at{0.0};
    std::pair<std::string, std::string> _presence_key; // the checking thread only
    std::atomic<int> _presence_misses{0};
    std::atomic<bool> _presence_busy{false};
    std::atomic<double> _presence_busy_since{0.0};
    std::atomic<bool> _presence_stuck_logged{false};
    RateLimit _lister_error_log{ERROR_LOG_INTERVAL_SEC};
    Event _presence_wake;
    Event _presence_stop;
    std::unique_ptr<Worker> _presence_thread;
};

} // namespace brenvik

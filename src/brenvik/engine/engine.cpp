// Engine construction, shared state and the small readers and setters.
#include "brenvik/engine/engine.h"

#include "brenvik/base/log.h"
#include "brenvik/bpm/clock.h"
#include "brenvik/bpm/detect.h"
#include "brenvik/bpm/tap.h"
#include "brenvik/engine/engine_internal.h"

#include <utility>

namespace brenvik {

// Like the builders below, pairs the Japanese text with a separate code and a JSON object of
// details, which is empty when there is nothing to add.
EngineWarning no_device_selected_warning() {
    return {"入力デバイスを選んでください（設定タブ → デバイスと系統）",
            std::string(WARN_NO_DEVICE_SELECTED), Json::object()};
}

EngineWarning device_open_failed_warning(const std::string &message) {
    return {"入力デバイスを開けません: " + message, std::string(WARN_DEVICE_OPEN_FAILED),
            Json{{"error", message}}};
}

// The device name goes into both the text and the details, so a reader of the details need not
// parse the sentence.
EngineWarning device_missing_warning(const std::string &device_name) {
    return {"入力デバイス（" + device_name + "）が見つかりません。挿し直すと自動でつなぎ直します",
            std::string(WARN_DEVICE_MISSING), Json{{"device", device_name}}};
}

EngineWarning no_signal_warning() {
    return {"音声が届いていません（デバイスが抜かれた可能性）。再接続を試みます",
            std::string(WARN_NO_SIGNAL), Json::object()};
}

EngineWarning block_error_warning(const std::string &message) {
    return {"音声処理でエラーが発生しました: " + message, std::string(WARN_BLOCK_ERROR),
            Json{{"error", message}}};
}

EngineWarning startup_failed_warning(const std::string &message) {
    return {"音声・送信を開始できませんでした: " + message, std::string(WARN_STARTUP_FAILED),
            Json{{"error", message}}};
}

// The lambda takes handler and clock by value and moves them on, so each source gets its own.
AudioFactory default_audio_factory() {
    return [](BlockHandler on_block, MonotonicClock clock) {
        return std::make_unique<AudioInput>(std::move(on_block), std::move(clock));
    };
}

TestSignalFactory default_test_signal_factory() {
    return [](BlockHandler on_block, MonotonicClock clock, const TestSignalOptions &options) {
        return std::make_unique<TestSignalInput>(std::move(on_block), options, std::move(clock));
    };
}

DeviceLister default_device_lister() {
    return [] { return list_input_devices(); };
}

// Presence checking is on when a device lister is given or no audio factory is; an audio factory
// alone turns it off. That test reads the parameters before other initialisers move from them, so
// _presence_enabled has to be declared ahead of _audio_factory and _device_lister.
Engine::Engine(Settings settings, AudioFactory audio_factory, DeviceLister device_lister,
               bool presence_async, MonotonicClock clock, TestSignalFactory test_signal_factory)
    : _presence_enabled(static_cast<bool>(device_lister) || !audio_factory),
      _clock(clock ? std::move(clock) : steady_clock()),
      _audio_factory(audio_factory ? std::move(audio_factory) : default_audio_factory()),
      _test_signal_factory(test_signal_factory ? std::move(test_signal_factory)
                                               : default_test_signal_factory()),
      _device_lister(device_lister ? std::move(device_lister) : default_device_lister()),
      _presence_async(presence_async), _settings(std::move(settings)),
      _overrides(std::make_unique<Overrides>()) {
    // Reads the member, since the settings parameter has already been moved from.
    _running_wanted = _settings.meter.auto_start;
    _beat_clock = std::make_unique<bpm::BeatClock>(_settings.bpm.bpm, _settings.bpm.beats_per_bar);
    _beat_clock->sync(_now());
    _tap = std::make_unique<bpm::TapTempo>();
    // Last: the thread reads every field from its first moment.
    if (_presence_async) {
        // The worker's lambda holds a bare this, so the thread has to end before the engine's
        // fields go; the destructor calls stop_presence() for that.
        _presence_thread = std::make_unique<Worker>("quorvel-presence",
                                                    [this](const Event &) { _presence_loop(); });
        _presence_thread->start();
    }
}

// An exception leaving a destructor would end the process, so a failed close is logged instead.
// stop_presence() stands after the handler and therefore runs whether or not closing worked.
Engine::~Engine() {
    try {
        close_audio();
    } catch (...) {
        log_current_exception("音声入力を閉じられませんでした");
    }
    stop_presence();
}

// Returns a copy made under the lock, so the caller holds a consistent snapshot that later setters
// don't change.
Settings Engine::settings() const {
    std::lock_guard lock(_lock);
    return _settings;
}

std::string Engine::status() const {
    return std::string(_status_ok.load() ? STATUS_OK : STATUS_NOSIGNAL);
}

// The warning and the installed source are guarded by _state_mutex rather than _lock, so reading
// them does not wait for work done under _lock.
EngineWarning Engine::warning() const {
    std::lock_guard lock(_state_mutex);
    return _warning;
}

int Engine::fs() const {
    return _fs.load();
}
int Engine::device_channels() const {
    return _device_channels.load();
}

bool Engine::test_signal_on() const {
    std::lock_guard lock(_state_mutex);
    return _test_audio != nullptr;
}

double Engine::bpm() const {
    std::lock_guard lock(_lock);
    return _beat_clock->bpm();
}

long long Engine::settings_rev() const {
    std::lock_guard lock(_lock);
    return _settings_rev;
}

// Changes only the settings held in memory; _settings_rev stays as it is.
void Engine::set_ui_language(const std::string &language) {
    std::lock_guard lock(_lock);
    _settings.ui.language = language;
}

void Engine::set_light_mode(bool light_mode) {
    std::lock_guard lock(_lock);
    _settings.ui.light_mode = light_mode;
}

void Engine::_set_warning(EngineWarning w) {
    std::lock_guard lock(_state_mutex);
    _warning = std::move(w);
}

std::string Engine::_warning_code() const {
    std::lock_guard lock(_state_mutex);
    return _warning.code;
}

// The returned shared_ptr keeps the source alive for the caller even if _uninstall() runs in the
// meantime.
std::shared_ptr<AudioSource> Engine::_installed() const {
    std::lock_guard lock(_state_mutex);
    return _audio;
}

// Source, test pointer and id change under one hold of the lock, so readers that take it see all
// three or none. test_signal carries no ownership and is valid only as long as its source lives.
// An id of 0 stands for nothing installed, as _uninstall() stores it. A source still held in
// _audio would be released under the lock here, so _uninstall() belongs before a replacement.
void Engine::_install(std::shared_ptr<AudioSource> source, TestSignalInput *test_signal,
                      std::uint64_t id) {
    std::lock_guard lock(_state_mutex);
    _audio = std::move(source);
    _test_audio = test_signal;
    _installed_id.store(id);
}

void Engine::_uninstall() {
    std::shared_ptr<AudioSource> gone;
    {
        std::lock_guard lock(_state_mutex);
        _installed_id.store(0);
        _test_audio = nullptr;
        // Moving leaves _audio null. If a caller of _installed() still holds the source, it is
        // destroyed only when that caller lets go.
        gone = std::move(_audio);
    }
    // The source is released outside the leaf lock; its destructor may join a thread.
}

// ---- Override store ----

const OverrideValue *Engine::Overrides::find(std::string_view key) const {
    // A linear search in insertion order. The result points into items, so use it before the next
    // set() or erase().
    for (const auto &[k, v] : items)
        if (k == key)
            return &v;
    return nullptr;
}

// An override stored as text counts as absent here: the result is empty, not an error or a
// conversion.
std::optional<double> Engine::Overrides::number(std::string_view key) const {
    const OverrideValue *v = find(key);
    if (v == nullptr || !std::holds_alternative<double>(*v))
        return std::nullopt;
    return std::get<double>(*v);
}

// Points into the store like find(), and is null both for a missing key and for a numeric value.
const std::string *Engine::Overrides::text(std::string_view key) const {
    const OverrideValue *v = find(key);
    if (v == nullptr || !std::holds_alternative<std::string>(*v))
        return nullptr;
    return &std::get<std::string>(*v);
}

// Keeps keys unique: a known key gets the new value in its old position, even if the value changes
// from number to text, and a new key goes to the end.
void Engine::Overrides::set(const std::string &key, OverrideValue value) {
    for (auto &[k, v] : items) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    items.emplace_back(key, std::move(value));
}

bool Engine::Overrides::erase(std::string_view key) {
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->first == key) {
            // Erasing invalidates the iterator, so the loop has to end here; with unique keys
            // there is no second match to look for.
            items.erase(it);
            return true;
        }
    }
    return false;
}

Json override_json(const OverrideValue &v) {
    if (std::holds_alternative<double>(v))
        return Json(std::get<double>(v));
    // Whatever is not a double is taken as a string, so a further alternative in OverrideValue
    // needs its own branch or std::get throws.
    return Json(std::get<std::string>(v));
}

Json midi_state_json(const std::vector<std::pair<std::string, OverrideValue>> &overrides,
                     const std::array<double, SLOT_COUNT> &slots) {
    // Starting from an explicit object makes an empty override list come out as {} instead of
    // null.
    Json o = Json::object();
    for (const auto &[k, v] : overrides)
        o[k] = override_json(v);
    // Slots keep their array order, so a value's index in the list is its slot index.
    Json list = Json::array();
    for (double s : slots)
        list.push_back(s);
    return Json{{"overrides", std::move(o)}, {"slots", std::move(list)}};
}

} // namespace brenvik

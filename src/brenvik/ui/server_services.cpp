// The server on the real services: the live state and the four settings operations that the
// routes and the MIDI service share.
#include "brenvik/base/error.h"
#include "brenvik/base/file.h"
#include "brenvik/base/text.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config.h"
#include "brenvik/model/config_store.h"
#include "brenvik/osc/api.h"
#include "brenvik/ui/identity.h"
#include "brenvik/ui/server.h"

namespace brenvik::ui {

// The engine and the store are kept as pointers and must outlive the server. An empty
// devices_provider falls back to list_input_devices; midi and osc may be null, which the state and
// the OSC routes allow for.
UIServer::UIServer(Engine &engine_, SenderLink sender_, ConfigStore &store_,
                   std::filesystem::path static_dir, std::function<void()> on_quit_,
                   UIServerOptions options)
    : engine(&engine_), sender(std::move(sender_)), store(&store_), on_quit(std::move(on_quit_)),
      devices_provider(options.devices_provider ? std::move(options.devices_provider)
                                                : DevicesProvider(list_input_devices)),
      midi(options.midi), osc(options.osc), _identity(make_identity(store_.root())),
      _static_dir(std::move(static_dir)), _port(options.port), _limits(options.limits) {
    // Each hook captures this, so the server must stay at one address for as long as the hooks can
    // be called.
    _hooks.watchdog = [this] { engine->watchdog(); };
    _hooks.light_mode = [this] { return engine->settings().ui.light_mode; };
    _hooks.state = [this] { return state(); };
    _hooks.state_text = [this] { return state_text(); };
    _hooks.get = [this](Handler &h, const std::string &p) { return _get_route(h, p); };
    _hooks.post = [this](Handler &h, const std::string &p, const Json &body) {
        return _post_route(h, p, body);
    };
    _hooks.put_settings = [this](Handler &h, const Json &body) { _put_settings(h, body); };
}

Json UIServer::state() {
    Json s = engine->snapshot();
    _add_state_members(s);
    return s;
}

// The same state as state(), but the engine's payload arrives as finished text and only the
// smaller remainder is built and dumped as JSON here.
std::string UIServer::state_text() {
    Engine::SnapshotText parts = engine->snapshot_text();
    _add_state_members(parts.rest);
    std::string text = std::move(parts.payload);
    const std::string rest = dump_reply_json(parts.rest);
    // Both are one-line objects: the payload's members, then the rest's, in one pair of braces.
    text.pop_back();
    // {"a": 1} and {"b": 2} become {"a": 1, "b": 2}: the first has lost its closing brace, and the
    // second is copied from index 1, past its opening one. The rest is never empty, as
    // _add_state_members has filled it; an empty payload would leave a stray comma.
    text += ", ";
    text.append(rest, 1, std::string::npos);
    return text;
}

// Shared by state() and state_text(), so a member added here shows up in both. A link without a
// status function reports a default SenderStatus.
void UIServer::_add_state_members(Json &s) {
    Json block = Json::object();
    SenderStatus st = sender.status ? sender.status() : SenderStatus{};
    block["connected"] = st.connected;
    block["actual_rate"] = round_to(st.actual_rate, 1);
    block["rate_hz"] = st.rate_hz;
    block["sent_count"] = st.sent_count;
    block["last_error"] = st.last_error;
    block["last_error_code"] = st.last_error_code;
    block["last_error_args"] = st.last_error_args;
    s["sender"] = std::move(block);
    s["ui_port"] = port();
    s["light_mode"] = engine->settings().ui.light_mode;

    // After the engine's snapshot, under the service's own lock; never nested in the engine's.
    Json &block_midi = s["midi"];
    // Indexing creates a null when the engine gave no midi member, and a null is replaced by an
    // object. An object from the engine is kept, and the brief's members are laid over it.
    if (!block_midi.is_object())
        block_midi = Json::object();
    if (midi) {
        Json brief = midi->brief();
        for (auto &[k, v] : brief.items())
            block_midi[k] = std::move(v);
    } else {
        for (const auto &[k, v] : NO_MIDI_BRIEF.items())
            block_midi[k] = v;
    }
    s["osc"] = osc ? osc->brief() : NO_OSC_BRIEF;
}

// Called both with and without _settings_lock held, so that mutex must be recursive. The settings
// are read under the lock, which keeps a slower save from writing older settings over newer ones.
// Any failure is logged and leaves as SaveFailed.
void UIServer::save_live() {
    std::lock_guard lock(_settings_lock);
    try {
        store->save_state(engine->settings());
    } catch (const std::exception &e) {
        log_exception_repeated("設定を保存できませんでした", e);
        throw SaveFailed("設定を保存できませんでした: " + file_error_text(e));
    }
}

// The caller holds _settings_lock. The test signal in d is ignored: it comes from the pointer, or
// from the live settings when that is null. Light mode also stays as it is live; the /api/ui route
// changes it.
std::string UIServer::_apply_settings_locked(const Json &d, const TestSignalSettings *test_signal) {
    Settings s = Settings::from_dict(d);
    Settings live = engine->settings();
    s.test_signal = test_signal ? *test_signal : live.test_signal;
    s.ui.light_mode = live.ui.light_mode;
    // Parsing is done by now, so a body that from_dict rejects has changed nothing. Saving comes
    // last: if it fails, the engine and the sender already run on the new settings.
    engine->apply_settings(s);
    if (sender.set_rate)
        sender.set_rate(s.output.rate_hz);
    if (sender.set_target)
        sender.set_target(s.output.host, s.output.port);
    if (sender.set_framing)
        sender.set_framing(s.output.som, s.output.eom);
    save_live();
    return engine->warning().text;
}

std::string UIServer::apply_settings(const Json &d, const TestSignalSettings *test_signal) {
    std::lock_guard lock(_settings_lock);
    return _apply_settings_locked(d, test_signal);
}

// A preset leaves the running tempo, its automatic mode and the on/off state of the test signal
// alone. One stored with the signal on, loaded while it is off, brings its other signal fields but
// does not switch it on.
std::string UIServer::load_preset(const std::string &name) {
    std::lock_guard lock(_settings_lock);
    Settings preset = store->load_preset(name);
    Settings live = engine->settings();
    preset.bpm.bpm = live.bpm.bpm;
    preset.bpm.auto_ = live.bpm.auto_;
    TestSignalSettings ts = preset.test_signal;
    ts.enabled = live.test_signal.enabled;
    // Done only after the preset has been read, so an unknown name leaves the overrides in place.
    engine->clear_overrides();
    return _apply_settings_locked(preset.to_dict(), &ts);
}

// When the engine throws for the group, the call ends before the save.
double UIServer::calibrate(int group_index) {
    std::lock_guard lock(_settings_lock);
    double gain = engine->calibrate(group_index);
    save_live();
    return gain;
}

// The fields are checked before anything is applied. The live settings then take the common path,
// with the new test signal passed by pointer because the one inside the dict would be ignored.
std::string UIServer::set_test_signal(const Json &fields) {
    std::lock_guard lock(_settings_lock);
    Settings live = engine->settings();
    TestSignalSettings ts = check_test_signal(fields, live.test_signal);
    return _apply_settings_locked(live.to_dict(), &ts);
}

} // namespace brenvik::ui

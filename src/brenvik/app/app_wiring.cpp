/*
 * Assembles the program's objects and ties them together with references, raw pointers and
 * closures. build_app fills one AppObjects in dependency order, then describes starting and
 * stopping as closures in AppParts and hands both to the App, which is made last. Earlier objects
 * that need the App or its web server call through a shared AppHolder, filled in at the very end.
 * OSC events flow from a receiver into the MIDI service, whose operations in turn reach the web
 * server through that holder.
 */
#include "brenvik/app/app_wiring.h"

#include "brenvik/app/platform.h"
#include "brenvik/base/error.h"
#include "brenvik/base/log.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/model/config_store.h"
#include "brenvik/osc/api.h"
#include "brenvik/outputs/datalinq.h"
#include "brenvik/ui/server.h"

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// Reaches the App, built last, from the objects built before it.
struct AppHolder {
    // Weak, because closures inside the App's own objects share this holder; a strong pointer
    // would form a cycle and keep the App from being destroyed.
    std::weak_ptr<App> app;
    ui::UIServer *server = nullptr; // the App's web server, set with app
    std::shared_ptr<App> get() const {
        auto a = app.lock();
        if (!a)
            throw KeyError("app");
        return a;
    }
    // The App's web server, while the App lives.
    ui::UIServer &ui() const {
        (void)get();
        // Reached only after get() has found the App alive; before build_app fills the holder,
        // get() throws KeyError, so the null pointer is not dereferenced.
        return *server;
    }
};

} // namespace

// Returns a Ports object even without a back end, so callers need no null check and read the
// reason instead. The cases are: nothing chosen gives "not_configured", "auto" with a failed probe
// gives the probe's reason, and a ready back end gives "".
std::pair<std::shared_ptr<midi::Ports>, std::string>
_midi_ports(const MidiBackendChoice &midi_backend) {
    std::shared_ptr<midi::Backend> backend;
    std::string reason;
    if (std::holds_alternative<std::monostate>(midi_backend)) {
        reason = "not_configured";
    } else if (const auto *text = std::get_if<std::string>(&midi_backend)) {
        if (*text != "auto")
            throw ValueError("MIDI back end: " + *text);
        midi::ProbeResult probe = midi::probe_backend();
        if (probe.layer) {
            backend = midi::make_backend(std::move(probe.layer));
        } else {
            reason = probe.reason;
            log_warning("MIDI のライブラリを読み込めません（MIDI の機能だけ止めます）: " + reason);
        }
    } else {
        backend = std::get<std::shared_ptr<midi::Backend>>(midi_backend);
        // A null pointer held in the variant counts as no back end, just like std::monostate.
        if (!backend)
            reason = "not_configured";
    }
    return {std::make_shared<midi::Ports>(std::move(backend)), std::move(reason)};
}

BuiltApp build_app(const fs::path &root, BuildOptions options) {
    auto objects = std::make_shared<AppObjects>();
    objects->store = std::make_shared<ConfigStore>(root);
    Settings settings = objects->store->load_state();
    // Changes the loaded copy before the engine receives it, so a test signal saved as enabled
    // does not come back at start. Nothing is written to the store here.
    settings.test_signal.enabled = false;

    objects->engine =
        std::make_shared<Engine>(settings, std::move(options.audio_factory), DeviceLister{}, true);
    // The closures below capture raw pointers like this one. They stay valid because AppObjects
    // owns both sides and destroys its members in reverse order of declaration: the engine is
    // declared before the sender, the MIDI service and the web server, so it outlives them.
    Engine *engine = objects->engine.get();

    const OutputSettings &out = settings.output;
    // Host, port, rate and the two message codes are passed once, from the settings loaded at
    // build time. The loudness target, tempo and beats are closures instead, so each call reads
    // the engine's current settings.
    objects->sender = std::make_shared<outputs::DataLinqSender>(
        // The writer, and so the sender, owns the frame's storage.
        outputs::FrameTextWriter(
            [engine, storage = Engine::FrameStorage{}](std::string &out, long long seq,
                                                       const std::string &now) mutable {
                engine->frame_text(storage, out, seq, now);
            }),
        out.host, out.port, out.rate_hz, out.som, out.eom,
        [engine] { return engine->settings().meter.target_lufs; },
        [engine] {
            // One copy supplies both values, so tempo and beats per bar come from the same
            // settings.
            const auto s = engine->settings();
            return std::pair<double, int>(s.bpm.bpm, s.bpm.beats_per_bar);
        });

    // Still empty here. The closures below copy the shared pointer, not its contents, so they see
    // the App once it is set at the end.
    auto holder = std::make_shared<AppHolder>();
    auto [ports, midi_reason] = _midi_ports(options.midi_backend);
    objects->ports = std::move(ports);
    objects->ops.load_preset = [holder](const std::string &name) {
        holder->ui().load_preset(name);
    };
    // Through the web server's settings lock, like every other "state.json" write.
    objects->ops.save_state = [holder] { holder->ui().save_live(); };
    objects->ops.calibrate = [holder](int group_index) { holder->ui().calibrate(group_index); };
    objects->ops.set_test_signal = [holder](const Json &fields) {
        holder->ui().set_test_signal(fields);
    };
    objects->midi_store = std::make_shared<midi::MidiStore>(root);
    ConfigStore *config_store = objects->store.get();
    objects->midi = std::make_shared<midi::MidiService>(
        *objects->engine, *objects->midi_store, *objects->ports, objects->ops,
        [config_store] { return config_store->list_presets(); }, steady_clock(),
        std::move(midi_reason));
    midi::MidiService *service = objects->midi.get();

    objects->osc_store = std::make_shared<osc::OscStore>(root);
    osc::OscConfig osc_cfg = objects->osc_store->load();
    osc::EngineLink osc_link;
    osc_link.osc_frame = [engine] { return engine->osc_frame(); };
    osc_link.group_count = [engine] { return engine->settings().input.group_count; };
    // osc_cfg is copied here because the OscApi below takes it over by move; moving it already at
    // this point would leave the API with an emptied configuration.
    objects->osc_output = std::make_shared<osc::OscOutput>(std::move(osc_link), osc_cfg);
    // Every receiver hands its events to the MIDI service, which counts what it refuses.
    osc::ReceiverFactory receiver_factory = [bind_host = options.osc_bind_host, service](
                                                int port, const std::vector<std::string> &allow) {
        // The bind address is copied into the factory, since options does not outlive build_app
        // while receivers can be made much later.
        return std::make_unique<osc::Receiver>(
            bind_host, port, allow,
            [service](const midi::MidiEvent &ev) { service->enqueue_osc(ev); });
    };
    objects->osc = std::make_shared<osc::OscApi>(*objects->osc_store, std::move(osc_cfg),
                                                 *objects->osc_output, std::move(receiver_factory),
                                                 [service] { return service->osc_dropped(); });

    ui::UIServerOptions ui_options;
    ui_options.midi = objects->midi.get();
    ui_options.devices_provider = std::move(options.devices_provider);
    ui_options.port = options.ui_port.value_or(ui::DEFAULT_UI_PORT);
    ui_options.osc = objects->osc.get();
    objects->ui = std::make_shared<ui::UIServer>(
        *objects->engine, *objects->sender, *objects->store, static_dir(options.static_base),
        [holder] {
            // The local shared_ptr keeps the App alive until its shutdown returns. It is taken
            // outside the try, so a missing App is reported to the caller as KeyError.
            const auto app = holder->get();
            // A failure is logged by the shutdown itself, before the process may end.
            try {
                app->shutdown();
            } catch (...) {
            }
        },
        std::move(ui_options));

    // These closures own nothing; they point into objects, which is why the App is given objects
    // along with them. No step runs here: the order of starting and stopping is up to the App, not
    // to the order of these assignments.
    AppParts parts;
    parts.root = objects->store->root();
    auto *sender = objects->sender.get();
    auto *server = objects->ui.get();
    parts.open_audio = [engine] { engine->open_audio(); };
    parts.start_sender = [sender] { sender->start(); };
    parts.report_start_error = [engine](const std::exception &e) { engine->report_start_error(e); };
    parts.start_ui = [server] { server->start(); };
    parts.ui_port = [server] { return server->port(); };
    parts.stop_ui = [server] { server->stop(); };
    parts.start_midi = [service] { service->start(); };
    parts.stop_midi = [service] { service->stop(); };
    parts.stop_sender = [sender] { sender->stop(true); };
    parts.close_audio = [engine] { engine->close_audio_at_exit(); };
    parts.stop_presence = [engine] { engine->stop_presence(); };
    auto *osc_api = objects->osc.get();
    // The web port is an argument because it is known only when the App runs this step; the port
    // asked for in ui_options need not be the one to pass.
    parts.start_osc = [osc_api](int web_port) { osc_api->start(web_port); };
    parts.stop_osc_receiver = [osc_api] { osc_api->stop_receiver(); };
    parts.stop_osc_output = [osc_api] { osc_api->stop_output(true); };
    parts.close_monitor_windows = platform::close_monitor_windows_on_quit;

    auto app = std::make_shared<App>(std::move(parts), objects);
    // From here on the operations and the web server's shutdown callback can reach the App. Both
    // fields must be set, since ui() tests the App pointer and then dereferences server unchecked.
    holder->app = app;
    holder->server = server;
    return {app, objects};
}

} // namespace brenvik

#include "brenvik/app/app_wiring.h"

#include "brenvik/app/platform.h"
#include "brenvik/base/error.h"
#include "brenvik/model/config_store.h"
#include "brenvik/osc/api.h"
#include "brenvik/outputs/datalinq.h"
#include "brenvik/ui/server.h"

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// Reaches the App, built last, from the objects built before it.
struct AppHolder {
    std::weak_ptr<App> app;
    std::shared_ptr<App> get() const {
        auto a = app.lock();
        if (!a)
            throw KeyError("app");
        return a;
    }
};

} // namespace

BuiltApp build_app(const fs::path &root, BuildOptions options) {
    auto objects = std::make_shared<AppObjects>();
    objects->store = std::make_shared<ConfigStore>(root);
    Settings settings = objects->store->load_state();
    settings.test_signal.enabled = false;

    objects->engine =
        std::make_shared<Engine>(settings, std::move(options.audio_factory), DeviceLister{}, true);
    Engine *engine = objects->engine.get();

    const OutputSettings &out = settings.output;
    objects->sender = std::make_shared<outputs::DataLinqSender>(
        outputs::FrameTextWriter([engine](std::string &out, long long seq, const std::string &now) {
            engine->frame_text(out, seq, now);
        }),
        out.host, out.port, out.rate_hz, out.som, out.eom,
        [engine] { return engine->settings().meter.target_lufs; },
        [engine] {
            const auto s = engine->settings();
            return std::pair<double, int>(s.bpm.bpm, s.bpm.beats_per_bar);
        });

    objects->osc_store = std::make_shared<osc::OscStore>(root);
    osc::OscConfig osc_cfg = objects->osc_store->load();
    osc::EngineLink osc_link;
    osc_link.osc_frame = [engine] { return engine->osc_frame(); };
    osc_link.group_count = [engine] { return engine->settings().input.group_count; };
    objects->osc_output = std::make_shared<osc::OscOutput>(std::move(osc_link), osc_cfg);
    // Until a MIDI service takes incoming OSC events, they are discarded and none is dropped.
    osc::ReceiverFactory receiver_factory =
        [bind_host = options.osc_bind_host](int port, const std::vector<std::string> &allow) {
            return std::make_unique<osc::Receiver>(bind_host, port, allow,
                                                   [](const midi::MidiEvent &) {});
        };
    objects->osc =
        std::make_shared<osc::OscApi>(*objects->osc_store, std::move(osc_cfg), *objects->osc_output,
                                      std::move(receiver_factory), [] { return 0LL; });

    auto holder = std::make_shared<AppHolder>();
    ui::UIServerOptions ui_options;
    ui_options.devices_provider = std::move(options.devices_provider);
    ui_options.port = options.ui_port.value_or(ui::DEFAULT_UI_PORT);
    ui_options.osc = objects->osc.get();
    objects->ui = std::make_shared<ui::UIServer>(
        *objects->engine, *objects->sender, *objects->store, static_dir(options.static_base),
        [holder] {
            const auto app = holder->get();
            // A failure is logged by the shutdown itself, before the process may end.
            try {
                app->shutdown();
            } catch (...) {
            }
        },
        std::move(ui_options));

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
    parts.stop_sender = [sender] { sender->stop(true); };
    parts.close_audio = [engine] { engine->close_audio(); };
    parts.stop_presence = [engine] { engine->stop_presence(); };
    auto *osc_api = objects->osc.get();
    parts.start_osc = [osc_api](int web_port) { osc_api->start(web_port); };
    parts.stop_osc_receiver = [osc_api] { osc_api->stop_receiver(); };
    parts.stop_osc_output = [osc_api] { osc_api->stop_output(true); };
    parts.close_monitor_windows = platform::close_monitor_windows_on_quit;

    auto app = std::make_shared<App>(std::move(parts), objects);
    holder->app = app;
    return {app, objects};
}

} // namespace brenvik

/*
 * Builds the whole application with build_app on a temporary data folder and checks that engine,
 * MIDI service, OSC interface, web interface and App are joined correctly. The BuildOptions
 * replace what depends on the machine, such as the port, the device list and the MIDI back end.
 * Some tests inspect the built objects without starting anything. The others call start, use the
 * port that the App reports for HTTP requests, and end with a quit request or shutdown.
 */
#include "brenvik/app/app_startup.h"
#include "brenvik/app/app_wiring.h"
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/model/config_store.h"
#include "brenvik/osc/api.h"
#include "brenvik/ui/server.h"
#include "http_client.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

using namespace brenvik;
namespace fs = std::filesystem;

namespace {

// Far from the program's own 8830 range, so a running instance is never disturbed.
constexpr int TEST_UI_PORT = 18830;

// With an empty device list and no MIDI back end set, the hardware of the machine plays no part.
// The page's files come from the source tree, so nothing has to be installed.
BuildOptions test_options() {
    BuildOptions o;
    o.ui_port = TEST_UI_PORT;
    o.devices_provider = [] { return std::vector<DeviceInfo>{}; };
    o.static_base = fs::path(BRENVIK_SOURCE_DIR) / "src";
    return o;
}

} // namespace

TEST(BuildApp, LoadsTheSettingsWithTheTestSignalOff) {
    test::TempDir dir;
    Settings saved;
    saved.test_signal.enabled = true;
    // The target proves that the file was really loaded; without it, a test signal that is off
    // could simply be the default.
    saved.meter.target_lufs = -18.0;
    ConfigStore(dir.path()).save_state(saved);

    test::LogCapture logs;
    BuiltApp built = build_app(dir.path(), test_options());
    EXPECT_FALSE(built.objects->engine->settings().test_signal.enabled);
    EXPECT_EQ(built.objects->engine->settings().meter.target_lufs, -18.0);
    EXPECT_EQ(built.app->parts().root, dir.path());
    EXPECT_EQ(built.objects->ui->static_dir(),
              fs::path(BRENVIK_SOURCE_DIR) / "src/brenvik/ui/static");
    EXPECT_EQ(built.app->ui_port(), TEST_UI_PORT) << "nothing is bound before start";
}

TEST(BuildApp, AnUnusableDataFolderFailsTheBuild) {
    test::TempDir dir;
    // A regular file in the place of the parent folder makes creating the data folder impossible.
    test::write_file(dir / "file", "");
    EXPECT_THROW(build_app(dir / "file" / "Quorvel", test_options()), fs::filesystem_error);
}

// Start, the live state without MIDI and with OSC, and the page's quit request reaching the App.
TEST(BuildApp, RunsWithoutMidiAndQuitsFromThePage) {
    test::TempDir dir;
    test::LogCapture logs;
    // Kept for the process: the quit request's own thread may still be inside the shutdown
    // when the done event is seen here.
    static auto *kept = new std::vector<BuiltApp>();
    kept->push_back(build_app(dir.path(), test_options()));
    // Nothing is added to the vector after this in the test, so the reference stays valid.
    BuiltApp &built = kept->back();
    built.app->start();
    const int port = built.app->ui_port();
    // The App may end up on a higher port than the one asked for, so requests go to the port it
    // reports.
    ASSERT_GE(port, TEST_UI_PORT);
    EXPECT_EQ(read_ui_port(dir.path()), port);

    auto [code, body] = test::http(port, "GET", "/api/state");
    ASSERT_EQ(code, 200) << body;
    const auto state = nlohmann::ordered_json::parse(body);
    // Written out and parsed again, the brief has the same JSON type as the reply. Only its own
    // keys are compared, because the state's midi object also carries keys from the engine.
    const auto no_midi = nlohmann::ordered_json::parse(dump_reply_json(ui::NO_MIDI_BRIEF));
    for (const auto &[key, value] : no_midi.items())
        EXPECT_EQ(state["midi"][key], value) << key;
    // ordered_json compares objects with the order of their keys, so this checks the order as well
    // as the values.
    EXPECT_EQ(state["osc"],
              nlohmann::ordered_json::parse(dump_reply_json(built.objects->osc->brief())));
    EXPECT_EQ(state["osc"]["receive"]["status"]["status"], "off");

    auto [quit_code, quit_body] = test::http(port, "POST", "/api/quit", "{}");
    EXPECT_EQ(quit_code, 200) << quit_body;
    // The quit request is answered while the shutdown continues on another thread, so the port
    // file may be checked only after this wait.
    EXPECT_TRUE(built.app->wait_finished(10.0));
    EXPECT_FALSE(fs::exists(dir / "port.txt"));
    EXPECT_EQ(logs.count("終了します"), 1u);
}

TEST(BuildApp, WithoutAMidiBackEndTheServiceIsNotConfigured) {
    test::TempDir dir;
    test::LogCapture logs;
    BuiltApp built = build_app(dir.path(), test_options());
    // The service exists even without a back end, so its users need no null check; midi_available
    // and reason tell that nothing is behind it.
    ASSERT_NE(built.objects->midi, nullptr);
    EXPECT_FALSE(built.objects->midi->midi_available());
    EXPECT_EQ(built.objects->midi->reason(), "not_configured");
    // The web interface must refer to this very service, not to a second one with a state of its
    // own.
    EXPECT_EQ(built.objects->ui->midi, built.objects->midi.get());
    EXPECT_TRUE(built.app->parts().start_midi && built.app->parts().stop_midi);
    // Running without a configured back end is a normal choice, so it leaves no MIDI line in the
    // log, unlike an automatic choice that fails.
    EXPECT_EQ(logs.count("MIDI"), 0u);
}

TEST(BuildApp, AutoWithoutAUsableLibraryWarnsOnceWithTheReason) {
    test::TempDir dir;
    test::LogCapture logs;
    // An API name that does not exist makes the automatic choice fail whether or not the machine
    // has a MIDI library.
    test::ScopedEnv api("QUORVEL_MIDI_API", "none-such");
    BuildOptions o = test_options();
    o.midi_backend = std::string("auto");
    BuiltApp built = build_app(dir.path(), std::move(o));
    const std::string prefix = "MIDI のライブラリを読み込めません（MIDI の機能だけ止めます）: ";
    ASSERT_EQ(logs.count(prefix), 1u);
    const std::string reason = built.objects->midi->reason();
    EXPECT_FALSE(reason.empty());
    // The first count shows that there is one such warning in total, this one that it ends in the
    // same reason the service reports.
    EXPECT_EQ(logs.count(prefix + reason), 1u);
    EXPECT_FALSE(built.objects->midi->midi_available());
}

// The service over a fake back end: its brief in the state after the engine's two keys, its
// ports opened by App.start, and the application operations reaching the built App's server.
TEST(BuildApp, WithAFakeBackEndTheStateCarriesTheServicesBrief) {
    test::TempDir dir;
    test::LogCapture logs;
    auto backend = std::make_shared<midi::FakeBackend>(std::vector<std::string>{"Pad"});
    BuildOptions o = test_options();
    // midi_backend takes either a string or a back end, so the pointer is converted to the base
    // type to select the second.
    o.midi_backend = std::shared_ptr<midi::Backend>(backend);
    BuiltApp built = build_app(dir.path(), std::move(o));
    AppObjects &obj = *built.objects;
    EXPECT_TRUE(obj.midi->midi_available());
    EXPECT_EQ(obj.midi->reason(), "");

    built.app->start();
    const Json state = obj.ui->state();
    std::vector<std::string> keys;
    for (const auto &[k, v] : state["midi"].items())
        keys.push_back(k);
    // The vector comparison checks the order of the keys, not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"overrides", "slots", "available", "reason", "learn",
                                              "devices", "clock", "last", "hot"}));
    EXPECT_EQ(state["midi"]["available"], true);
    // The fake back end offers one port, "Pad", and start has opened it.
    ASSERT_EQ(state["midi"]["devices"].size(), 1u);
    EXPECT_EQ(state["midi"]["devices"][0]["status"], "open");
    EXPECT_TRUE(obj.midi->running());

    // The App's web server answers: a group past the last one is its IndexError.
    EXPECT_THROW(obj.ops.calibrate(50), IndexError);
    obj.engine->set_light_mode(true);
    // With any earlier state file gone, the value read back must come from a file written after
    // this point.
    fs::remove(dir / "state.json");
    obj.ops.save_state();
    EXPECT_TRUE(ConfigStore(dir.path()).load_state().ui.light_mode);
    // An unknown preset reaches the caller of the operation as a KeyError instead of passing
    // silently.
    EXPECT_THROW(obj.ops.load_preset("none such"), KeyError);

    built.app->shutdown();
    EXPECT_FALSE(obj.midi->running());
    EXPECT_EQ(obj.ui->state()["midi"]["devices"][0]["status"], "open")
        << "closing keeps the statuses";
}

TEST(BuildApp, OscApiGetsTheWebPortAndEachReceiveStartBuildsANewReceiver) {
    test::TempDir dir;
    test::LogCapture logs;
    BuildOptions options = test_options();
    options.osc_bind_host = "127.0.0.1";
    BuiltApp built = build_app(dir.path(), options);
    built.app->start();
    const int port = built.app->ui_port();
    osc::OscApi &api = *built.objects->osc;

    // Asks to receive OSC on the number the web server already uses. The refusal, tied to the
    // field "port", shows that the OSC interface has been told the web port.
    auto [code, body] = test::http(port, "POST", "/api/osc/receive",
                                   R"({"enabled": true, "port": )" + std::to_string(port) + "}");
    EXPECT_EQ(code, 400) << body;
    EXPECT_EQ(nlohmann::ordered_json::parse(body)["field"], "port");
    // A refused request must leave no receiver behind.
    EXPECT_EQ(api.receiver(), nullptr);

    const int rx = test::free_udp_port();
    std::tie(code, body) = test::http(port, "POST", "/api/osc/receive",
                                      R"({"enabled": true, "port": )" + std::to_string(rx) + "}");
    ASSERT_EQ(code, 200) << body;
    ASSERT_NE(api.receiver(), nullptr);
    EXPECT_EQ(api.receiver()->bind_host(), "127.0.0.1");
    EXPECT_EQ(api.receiver()->status(), "listening");
    test::send_osc_probe(rx);
    // The datagram is handled on the receiver's side at its own pace, so the sender has to poll
    // for its effect.
    ASSERT_TRUE(test::eventually([&] { return api.receiver()->last_source() == "127.0.0.1"; }));
    // The receiver's sink is the MIDI service, whose worker records the message.
    midi::MidiService &service = *built.objects->midi;
    // A second wait is needed because the message passes through the service's queue, so the brief
    // may change later than the receiver's last_source.
    ASSERT_TRUE(test::eventually([&] {
        const Json last = service.brief()["last"];
        return last.is_object() && last["kind"] == "osc" && last["address"] == "/probe";
    }));
    std::tie(code, body) = test::http(port, "GET", "/api/state");
    EXPECT_EQ(nlohmann::ordered_json::parse(body)["osc"]["receive"]["status"]["dropped"],
              service.osc_dropped());

    // Switching off has to close the socket, or the next start could not bind the same port.
    std::tie(code, body) = test::http(port, "POST", "/api/osc/receive", R"({"enabled": false})");
    EXPECT_EQ(code, 200) << body;
    // No port is given this time: the one accepted earlier is remembered, as the probe sent to rx
    // confirms.
    std::tie(code, body) = test::http(port, "POST", "/api/osc/receive", R"({"enabled": true})");
    EXPECT_EQ(code, 200) << body;
    ASSERT_NE(api.receiver(), nullptr);
    EXPECT_EQ(api.receiver()->status(), "listening") << "the port of the first one is free again";
    EXPECT_EQ(api.receiver()->last_source(), "") << "a new receiver, not the first one again";
    test::send_osc_probe(rx);
    EXPECT_TRUE(test::eventually([&] { return api.receiver()->last_source() == "127.0.0.1"; }));

    // Shutdown also removes the receiver, though no request has switched it off.
    built.app->shutdown();
    EXPECT_EQ(api.receiver(), nullptr);
    std::tie(code, body) = test::http(port, "GET", "/api/state");
    // Code 0 stands for no HTTP answer at all, as opposed to an error reply from a live server.
    EXPECT_EQ(code, 0) << "the web server is stopped";
}

// Nothing drains the queue before App.start: OSC events past the limit are refused and counted,
// and the OSC status reports the service's count.
TEST(BuildApp, TheOscStatusReportsTheEventsTheMidiServiceRefused) {
    test::TempDir dir;
    test::LogCapture logs;
    BuiltApp built = build_app(dir.path(), test_options());
    midi::MidiService &service = *built.objects->midi;
    // The first OSC_QUEUE_MAX events fill the queue and the remaining 3 are refused. The count is
    // exact only because start is not called; a running worker would make room in between.
    for (int i = 0; i < midi::OSC_QUEUE_MAX + 3; ++i) {
        midi::MidiEvent ev;
        ev.kind = midi::EventKind::osc;
        ev.port = "127.0.0.1";
        ev.address = "/probe";
        service.enqueue_osc(std::move(ev));
    }
    EXPECT_EQ(service.osc_dropped(), 3);
    // The count travels from the service through the OSC status into the state, and this path
    // works before start too.
    EXPECT_EQ(built.objects->ui->state()["osc"]["receive"]["status"]["dropped"], 3);
}

#include "brenvik/app/app_startup.h"
#include "brenvik/app/app_wiring.h"
#include "brenvik/base/json.h"
#include "brenvik/engine/engine.h"
#include "brenvik/model/config_store.h"
#include "brenvik/ui/server.h"
#include "http_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brenvik;
namespace fs = std::filesystem;

namespace {

// Far from the program's own 8830 range, so a running instance is never disturbed.
constexpr int TEST_UI_PORT = 18830;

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
    test::write_file(dir / "file", "");
    EXPECT_THROW(build_app(dir / "file" / "Quorvel", test_options()), fs::filesystem_error);
}

// Start, the live state without MIDI and OSC, and the page's quit request reaching the App.
TEST(BuildApp, RunsWithoutMidiAndOscAndQuitsFromThePage) {
    test::TempDir dir;
    test::LogCapture logs;
    // Kept for the process: the quit request's own thread may still be inside the shutdown
    // when the done event is seen here.
    static auto *kept = new std::vector<BuiltApp>();
    kept->push_back(build_app(dir.path(), test_options()));
    BuiltApp &built = kept->back();
    built.app->start();
    const int port = built.app->ui_port();
    ASSERT_GE(port, TEST_UI_PORT);
    EXPECT_EQ(read_ui_port(dir.path()), port);

    auto [code, body] = test::http(port, "GET", "/api/state");
    ASSERT_EQ(code, 200) << body;
    const auto state = nlohmann::ordered_json::parse(body);
    const auto no_midi = nlohmann::ordered_json::parse(dump_reply_json(ui::NO_MIDI_BRIEF));
    const auto no_osc = nlohmann::ordered_json::parse(dump_reply_json(ui::NO_OSC_BRIEF));
    for (const auto &[key, value] : no_midi.items())
        EXPECT_EQ(state["midi"][key], value) << key;
    EXPECT_EQ(state["osc"], no_osc);

    auto [quit_code, quit_body] = test::http(port, "POST", "/api/quit", "{}");
    EXPECT_EQ(quit_code, 200) << quit_body;
    EXPECT_TRUE(built.app->wait_finished(10.0));
    EXPECT_FALSE(fs::exists(dir / "port.txt"));
    EXPECT_EQ(logs.count("終了します"), 1u);
}

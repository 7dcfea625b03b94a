#pragma once
// build_app: builds every long-lived object once, in a fixed order, hands each the others it
// needs, and returns the App that starts and stops them. Main thread only.
#include "brenvik/app/app.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brenvik {

class ConfigStore;
namespace outputs {
class DataLinqSender;
}
namespace osc {
class OscApi;
class OscOutput;
class OscStore;
} // namespace osc
namespace ui {
class UIServer;
}

// Stand-ins for the real audio source, device listing and web port; main leaves them empty.
struct BuildOptions {
    AudioFactory audio_factory;                                // empty: the engine's default
    std::function<std::vector<DeviceInfo>()> devices_provider; // empty: list_input_devices
    std::optional<int> ui_port;                                // empty: DEFAULT_UI_PORT
    std::optional<std::filesystem::path> static_base;          // empty: beside the executable
    std::string osc_bind_host = "0.0.0.0"; // the OSC receiver's address (all IPv4 interfaces)
};

// The objects behind an App, alive as long as it is.
struct AppObjects {
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<outputs::DataLinqSender> sender;
    // Before the web server, which reaches the OSC API until it is destroyed.
    std::shared_ptr<osc::OscStore> osc_store;
    std::shared_ptr<osc::OscOutput> osc_output;
    std::shared_ptr<osc::OscApi> osc;
    std::shared_ptr<ui::UIServer> ui;
};

// What build_app returns: the App and its objects.
struct BuiltApp {
    std::shared_ptr<App> app;
    std::shared_ptr<AppObjects> objects;
};

// Builds the store, settings (test signal off), engine (its presence thread starts), DataLinq
// sender, the OSC store with its loaded configuration, sender and control API (receivers bound to
// osc_bind_host, made only when receiving starts), and web server, then the App; starts nothing
// else. This build has no MIDI service: the state carries its empty brief, and incoming OSC
// events are discarded. Throws what a constructor or loader throws; whatever was built by then is
// stopped and destroyed on the way out.
BuiltApp build_app(const std::filesystem::path &root, BuildOptions options = {});

} // namespace brenvik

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
namespace ui {
class UIServer;
}

// Stand-ins for the real audio source, device listing and web port; main leaves them empty.
struct BuildOptions {
    AudioFactory audio_factory;                                // empty: the engine's default
    std::function<std::vector<DeviceInfo>()> devices_provider; // empty: list_input_devices
    std::optional<int> ui_port;                                // empty: DEFAULT_UI_PORT
    std::optional<std::filesystem::path> static_base;          // empty: beside the executable
};

// The objects behind an App, alive as long as it is.
struct AppObjects {
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<outputs::DataLinqSender> sender;
    std::shared_ptr<ui::UIServer> ui;
};

// What build_app returns: the App and its objects.
struct BuiltApp {
    std::shared_ptr<App> app;
    std::shared_ptr<AppObjects> objects;
};

// Builds the store, settings (test signal off), engine (its presence thread starts), DataLinq
// sender and web server, then the App; starts nothing else. This build has no MIDI service and
// no OSC API: the state carries their empty briefs. Throws what a constructor or loader throws;
// whatever was built by then is stopped and destroyed on the way out.
BuiltApp build_app(const std::filesystem::path &root, BuildOptions options = {});

} // namespace brenvik

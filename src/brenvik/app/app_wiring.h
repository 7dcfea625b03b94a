#pragma once
// build_app: builds every long-lived object once, in a fixed order, hands each the others it
// needs, and returns the App that starts and stops them. Main thread only.
#include "brenvik/app/app.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi_service/service.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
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

// How the MIDI input ports get their back end: none (MIDI "not_configured"), the text "auto"
// (the RtMidi library, when it loads), or a ready back end.
using MidiBackendChoice = std::variant<std::monostate, std::string, std::shared_ptr<midi::Backend>>;

// Stand-ins for the real audio source, device listing, web port and MIDI back end; main leaves
// them empty except the MIDI back end, which it sets to "auto".
struct BuildOptions {
    AudioFactory audio_factory;                                // empty: the engine's default
    std::function<std::vector<DeviceInfo>()> devices_provider; // empty: list_input_devices
    std::optional<int> ui_port;                                // empty: DEFAULT_UI_PORT
    std::optional<std::filesystem::path> static_base;          // empty: beside the executable
    MidiBackendChoice midi_backend;
    std::string osc_bind_host = "0.0.0.0"; // the OSC receiver's address (all IPv4 interfaces)
};

// The objects behind an App, alive as long as it is. Declared so that each is destroyed before
// what it refers to: the web server first, then the MIDI service, its ports and store.
struct AppObjects {
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<outputs::DataLinqSender> sender;
    std::shared_ptr<midi::MidiStore> midi_store;
    std::shared_ptr<midi::Ports> ports;
    // The operations handed to the MIDI service; each reaches the App's web server.
    midi::AppOps ops;
    std::shared_ptr<midi::MidiService> midi;
    // Before the web server, which reaches the OSC API until it is destroyed.
    std::shared_ptr<osc::OscStore> osc_store;
    std::shared_ptr<osc::OscOutput> osc_output;
    std::shared_ptr<osc::OscApi> osc;
    std::shared_ptr<ui::UIServer> ui;
};

// The MIDI input ports for a back-end choice and the reason MIDI is unavailable ("" when a back
// end is present). "auto" without a usable library logs one warning with the probe's reason.
// ValueError for a text other than "auto".
std::pair<std::shared_ptr<midi::Ports>, std::string>
_midi_ports(const MidiBackendChoice &midi_backend);

// What build_app returns: the App and its objects.
struct BuiltApp {
    std::shared_ptr<App> app;
    std::shared_ptr<AppObjects> objects;
};

// Builds the store, settings (test signal off), engine (its presence thread starts), DataLinq
// sender, the MIDI ports and service, the OSC store with its loaded configuration, sender and
// control API (receivers bound to osc_bind_host, made only when receiving starts, handing their
// events to the MIDI service), and web server, then the App; starts nothing else. Throws what a
// constructor or loader throws; whatever was built by then is stopped and destroyed on the way
// out.
BuiltApp build_app(const std::filesystem::path &root, BuildOptions options = {});

} // namespace brenvik

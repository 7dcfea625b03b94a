#pragma once
// A web server with a MIDI service over the fake back end, on a real engine and settings store,
// for the fuzz targets of the MIDI routes. Built once per process, in a fresh data folder.
#include "brenvik/base/log.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config_store.h"
#include "brenvik/ui/server.h"
#include "fuzz/fuzz_folder.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brenvik::fuzz {

struct MidiRig {
    std::filesystem::path root;
    ConfigStore store;
    Engine engine;
    midi::MidiStore midi_store;
    midi::Ports ports;
    midi::MidiService service;
    ui::UIServer server;
    ui::HttpRoutes routes;

    static ui::UIServerOptions options(midi::MidiService &s) {
        ui::UIServerOptions o;
        o.midi = &s;
        return o;
    }

    explicit MidiRig(std::filesystem::path dir)
        : root(std::move(dir)), store(root),
          engine(Settings::defaults(),
                 [](BlockHandler on_block, MonotonicClock clock) {
                     return std::make_unique<FakeAudioInput>(std::move(on_block), 48000, 2, clock);
                 }),
          midi_store(root),
          ports(std::make_shared<midi::FakeBackend>(std::vector<std::string>{"Pad", "Keys 20:0"})),
          service(engine, midi_store, ports, midi::AppOps{},
                  [this] { return store.list_presets(); }),
          server(engine, ui::SenderLink{}, store, root / "static", {}, options(service)),
          routes(server._make_handler()) {
        service.load();
    }
};

inline MidiRig &midi_rig() {
    static MidiRig *r = [] {
        set_log_sink([](LogLevel, std::string_view, std::string_view) {});
        return new MidiRig(fresh_folder());
    }();
    return *r;
}

} // namespace brenvik::fuzz

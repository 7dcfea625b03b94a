// links: brenvik_ui
// The MIDI POST routes: bodies from the own page through the server's route table, against a
// real engine, settings store and MIDI service over the fake back end. The first input byte picks
// the path; the rest is the body. Every request gets a reply; a JSON reply is readable JSON.
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config_store.h"
#include "brenvik/ui/server.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_support.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

using namespace brenvik;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> PATHS{"/api/midi/override", "/api/midi/learn",
                                                "/api/midi/mappings", "/api/midi/devices",
                                                "/api/midi/ports"};

struct Rig {
    fs::path root;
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

    explicit Rig(fs::path dir)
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

Rig &rig() {
    static Rig *r = [] {
        set_log_sink([](LogLevel, std::string_view, std::string_view) {});
        return new Rig(fuzz::fresh_folder());
    }();
    return *r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 100000)
        return -1;
    Rig &r = rig();
    const std::string_view path = PATHS[data[0] % PATHS.size()];
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string host = "127.0.0.1:" + std::to_string(r.server.port());
    const std::string request = "POST " + std::string(path) + " HTTP/1.0\r\nHost: " + host +
                                "\r\nContent-Type: application/json\r\nOrigin: http://" + host +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    const std::string reply = fuzz::serve_once(request, r.routes);
    if (!reply.starts_with("HTTP/1.0 "))
        std::abort();
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos)
        std::abort();
    if (reply.find("application/json") < head_end)
        parse_json(std::string_view(reply).substr(head_end + 4));
    // A waiting learn would refuse every later one; drop it so that runs stay alike.
    r.service.cancel_learn();
    return 0;
}

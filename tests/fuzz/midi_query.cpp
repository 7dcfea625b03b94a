// links: brenvik_ui
// The query form of GET "/api/midi": the form reader on its own, then the whole request through
// the server's route table against a real engine, settings store and MIDI service over the fake
// back end, so that the devices switch and the page's assembly run as well.
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config_store.h"
#include "brenvik/ui/server.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

using namespace brenvik;
namespace fs = std::filesystem;

namespace {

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
          routes(server._make_handler()) {}
};

Rig &rig() {
    static Rig *r = [] {
        set_log_sink([](LogLevel, std::string_view, std::string_view) {});
        char pattern[] = "/tmp/brenvik-fuzz-XXXXXX";
        return new Rig(::mkdtemp(pattern));
    }();
    return *r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 4096)
        return -1;
    const std::string query(reinterpret_cast<const char *>(data), size);

    bool devices = false;
    for (const auto &[name, value] : ui::parse_form(query)) {
        // Decoded texts are always UTF-8, and an empty value never reaches the caller.
        if (!is_valid_utf8(name) || !is_valid_utf8(value) || value.empty())
            std::abort();
        devices = devices || (name == "devices" && value == "1");
    }
    if (devices != ui::devices_requested(query))
        std::abort();

    Rig &r = rig();
    const std::string request = "GET /api/midi?" + query +
                                " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(r.server.port()) +
                                "\r\n\r\n";
    const std::string reply = fuzz::serve_once(request, r.routes);
    if (!reply.starts_with("HTTP/1.0 "))
        std::abort();
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos)
        std::abort();
    if (reply.find("application/json") < head_end)
        parse_json(std::string_view(reply).substr(head_end + 4));
    return 0;
}

// links: brenvik_ui
// The JSON body reader and each route's checks of its arguments: POST and PUT requests from the
// own page through the server's route table, against a real engine and settings store; and GET
// targets, which must never reach a file outside the page's folder.
#include "brenvik/engine/engine.h"
#include "brenvik/model/config_store.h"
#include "brenvik/ui/server.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_support.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace brenvik;
namespace fs = std::filesystem;

namespace {

// The first input byte picks one; the rest is the body, or for GET the request target.
constexpr std::array<std::string_view, 13> PATHS{"/api/calibrate",
                                                 "/api/bpm",
                                                 "/api/test_signal",
                                                 "/api/ui",
                                                 "/api/control",
                                                 "/api/presets",
                                                 "/api/presets/load",
                                                 "/api/presets/delete",
                                                 "/api/nope",
                                                 "PUT /api/settings",
                                                 "/api/midi/learn",
                                                 "/api/osc/config",
                                                 "GET"};

constexpr std::string_view SECRET = "secret-beside-the-page";

void write(const fs::path &p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

ui::UIServerOptions options() {
    ui::UIServerOptions o;
    o.devices_provider = [] { return std::vector<DeviceInfo>{{1, "Desk", "ALSA", 2, 48000}}; };
    return o;
}

struct Rig {
    fs::path root;
    ConfigStore store;
    Engine engine;
    ui::UIServer server;
    ui::HttpRoutes routes;

    explicit Rig(fs::path dir)
        : root(std::move(dir)), store(root),
          engine(Settings::defaults(),
                 [](BlockHandler on_block, MonotonicClock clock) {
                     return std::make_unique<FakeAudioInput>(std::move(on_block), 48000, 2, clock);
                 }),
          server(engine, ui::SenderLink{}, store, root / "static", {}, options()),
          routes(server._make_handler()) {
        fs::create_directories(root / "static" / "sub");
        write(root / "static" / "index.html", "<html><body class=\"x\">page</body></html>");
        write(root / "static" / "sub" / "app.js", "1;");
        write(root / "secret.txt", SECRET);
    }
};

Rig &rig() {
    static Rig *r = [] {
        // Records of refused saves would flood the output.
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
    std::string_view path = PATHS[data[0] % PATHS.size()];
    std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (path == "/api/test_signal") {
        // A running test signal is a real-time thread; the checks are the same either way.
        try {
            Json v = parse_json(body);
            if (v.is_object() && v.contains("enabled")) {
                v["enabled"] = false;
                body = dump_reply_json(v);
            }
        } catch (const std::exception &) {
        }
    }
    std::string method = "POST";
    if (path == "GET") {
        // An event stream runs until the server stops; the rest of the GET routes answer.
        const std::string target = body.substr(0, body.find('?'));
        if (target == "/events")
            return -1;
        const std::string host = "127.0.0.1:" + std::to_string(r.server.port());
        const std::string reply =
            fuzz::serve_once("GET " + body + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n", r.routes);
        if (reply.find(SECRET) != std::string::npos)
            std::abort();
        return 0;
    }
    if (path.starts_with("PUT ")) {
        method = "PUT";
        path.remove_prefix(4);
    }
    const std::string request = fuzz::json_request(method, path, r.server.port(), body);
    const std::string reply = fuzz::serve_once(request, r.routes);
    fuzz::check_reply(reply);
    // Presets and saved state start afresh, so that runs stay alike and listings short.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(r.store.presets_dir(), ec))
        fs::remove_all(e.path(), ec);
    return 0;
}

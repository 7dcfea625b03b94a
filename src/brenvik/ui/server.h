#pragma once
// The monitor web server: finds a free port on 127.0.0.1, serves the monitor page, its JSON API
// and the live event stream over the HTTP/1.0 layer, and runs the housekeeping tick that drives
// the engine's watchdog.
//
// Threads: start/stop on the caller's thread; one serving thread; one thread per request (an
// event stream keeps its thread until it ends); one housekeeping thread. The server takes no lock
// of its own: the services it calls lock themselves. stop() does not wait for request threads;
// the destructor cuts the connections still open and waits briefly for their threads.
#include "brenvik/audio_input.h"
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/base/thread.h"
#include "brenvik/ui/http.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {
class Engine;
class ConfigStore;
namespace outputs {
class DataLinqSender;
}
namespace midi {
class MidiService;
}
namespace osc {
class OscApi;
}
} // namespace brenvik

namespace brenvik::ui {

inline constexpr int DEFAULT_UI_PORT = 8830;
inline constexpr int PORT_TRIES = 20;                // the first port included
inline constexpr double HOUSEKEEPING_INTERVAL = 0.1; // s between two watchdog calls
inline constexpr double SSE_INTERVAL = 1.0 / 30.0;   // s between two events of a stream
inline constexpr double PROBE_TIMEOUT = 0.3;         // s per address of the port probe
inline constexpr double SERVE_POLL = 0.5;            // s: the serving loop's wait slice
inline constexpr double THREAD_JOIN_SEC = 2.0;

inline constexpr std::size_t MAX_BODY_BYTES = 524288;    // largest request body read
inline constexpr std::size_t DRAIN_CHUNK = 65536;        // one read while draining
inline constexpr std::size_t DRAIN_MAX_BYTES = 16777216; // most drained from a refused body

inline constexpr std::array<std::string_view, 6> BPM_ACTIONS{"tap",  "sync",   "adopt",
                                                             "half", "double", "set"};
inline constexpr std::array<std::string_view, 5> BPM_CONFIG_ACTIONS{"bpb", "auto", "source",
                                                                    "pulse", "decay"};

// The MIDI and OSC briefs of a server without a MIDI service or an OSC API; same keys and
// nesting as the services' own briefs. Copy before changing.
extern const Json NO_MIDI_BRIEF;
extern const Json NO_OSC_BRIEF;

// Refusal texts of the request frame.
inline constexpr std::string_view TEXT_FOREIGN = "この画面以外からの操作は受け付けません";
inline constexpr std::string_view TEXT_BAD_JSON = "JSON が読めません";
inline constexpr std::string_view TEXT_TOO_LARGE = "本文が大きすぎます";
inline constexpr std::string_view TEXT_NOT_OBJECT = "JSON はオブジェクトで送ってください";

// The declared body length is above MAX_BODY_BYTES; nothing of the body has been read.
class TooLarge : public std::runtime_error {
public:
    explicit TooLarge(long long length)
        : std::runtime_error("request body too large"), _length(length) {}
    long long length() const { return _length; }

private:
    long long _length;
};

// True when some program accepts TCP connections on port at 127.0.0.1 or at ::1 (0.3 s each).
bool someone_listening(int port);

// The media type of a file name by its extension; "application/octet-stream" without one.
std::string media_type(const std::filesystem::path &name);

// The "Content-Length" value as the frame reads it: absent, empty, not a whole number or
// negative gives 0; a number too large for 64 bits saturates.
long long parse_content_length(const std::optional<std::string> &value);

// Whether the relative part of a static path stays inside its folder by its text alone: not
// absolute, and no ".." climbing above the folder.
bool relative_path_inside(std::string_view rel);

class UIServer;

// One request on one connection, bound to its server. Built by the routes the server hands to
// the HTTP layer; keeps nothing between requests. The underscore members are the frame's helpers
// that the route files share.
class Handler {
public:
    Handler(HttpExchange &ex, UIServer &server) : _ex(ex), _server(server) {}

    void do_GET();
    void do_HEAD();
    void do_POST();
    void do_PUT();

    // JSON reply: compact ", " / ": " text, UTF-8, Content-Length in bytes, "no-store".
    void _json(int code, const Json &obj);
    // The standard error page (404, 501).
    void _not_found() { _ex.send_error(404); }
    long long _content_length() const;
    // The request body as a JSON object ({} without a body). Throws TooLarge, ValueError.
    Json _body();
    void _discard_body();
    void _too_large();
    bool _from_own_page() const;
    // True when it has answered 403.
    bool _reject_foreign();
    // GET and HEAD: a Host naming another host than the own ones is refused with 403.
    bool _reject_foreign_host();
    void _file(const std::filesystem::path &path, const std::string &rel, bool head_only = false,
               bool light = false);
    void _sse();

    HttpExchange &exchange() { return _ex; }
    UIServer &server() { return _server; }
    // The route path: the target up to its first "?".
    std::string route_path() const;
    // The target's query, after the first "?" and before any "#"; "" without one.
    std::string query() const;

private:
    bool _own_host(const std::string &host_lower) const;

    HttpExchange &_ex;
    UIServer &_server;
};

// What the request frame reaches of the services. The service constructor fills these from the
// engine, the stores and the routes; a frame-only server takes them as given.
struct ServerHooks {
    std::function<void()> watchdog;
    std::function<bool()> light_mode;
    std::function<Json()> state;
    // GET route paths other than "/" and "/static/...": true when answered, false for 404.
    std::function<bool(Handler &, const std::string &p)> get;
    // POST after the own-page check and the body read: true when answered, false for 404.
    std::function<bool(Handler &, const std::string &p, const Json &body)> post;
    // PUT "/api/settings" with the body; a ValueError is answered 400 by the frame.
    std::function<void(Handler &, const Json &body)> put_settings;
};

using DevicesProvider = std::function<std::vector<DeviceInfo>()>;

struct UIServerOptions {
    DevicesProvider devices_provider; // empty: list_input_devices
    int port = DEFAULT_UI_PORT;
    midi::MidiService *midi = nullptr;
    osc::OscApi *osc = nullptr;
};

class UIServer {
public:
    // Stores the services; binds nothing and starts no thread. The services must outlive the
    // server.
    UIServer(Engine &engine, outputs::DataLinqSender &sender, ConfigStore &store,
             std::filesystem::path static_dir, std::function<void()> on_quit,
             UIServerOptions options = {});
    // A server of the frame alone, with the services given as hooks.
    UIServer(ServerHooks hooks, std::filesystem::path static_dir, int port = DEFAULT_UI_PORT);
    ~UIServer();
    UIServer(const UIServer &) = delete;
    UIServer &operator=(const UIServer &) = delete;

    // Binds 127.0.0.1 on the first of PORT_TRIES ports from port on which nobody answers
    // (probed on 127.0.0.1 and ::1) and starts the serving and housekeeping threads.
    // Throws OsError "監視画面のポートが空いていません: " + the last reason; port() then still
    // reads the first port tried.
    void start();
    // Stops the housekeeping tick, the event streams and the server; joins its two threads with
    // 2 s each. Harmless without a start or after a failed one.
    void stop();

    // Before start: the first port to try; after a successful start: the bound port.
    int port() const { return _port.load(); }
    const std::filesystem::path &static_dir() const { return _static_dir; }
    bool running() const { return _httpd != nullptr; }
    // Connections whose request thread still runs (event streams included).
    std::size_t open_connections() const { return _connections->count(); }
    const Event &stop_event() const { return _stop; }
    const ServerHooks &hooks() const { return _hooks; }

    // The housekeeping loop; one step is the guarded watchdog call.
    void _housekeeping();
    void _housekeeping_step();
    HttpRoutes _make_handler();

    // The services; null in a frame-only server.
    Engine *engine = nullptr;
    outputs::DataLinqSender *sender = nullptr;
    ConfigStore *store = nullptr;
    midi::MidiService *midi = nullptr;
    osc::OscApi *osc = nullptr;
    std::function<void()> on_quit;
    DevicesProvider devices_provider;

private:
    ServerHooks _hooks;
    std::filesystem::path _static_dir;
    std::atomic<int> _port;
    std::shared_ptr<HttpServer> _httpd; // shared with the serving thread
    std::shared_ptr<Connections> _connections = std::make_shared<Connections>();
    Event _stop;
    std::vector<std::unique_ptr<Worker>> _threads;
    RateLimit _watchdog_log{10.0};
};

} // namespace brenvik::ui

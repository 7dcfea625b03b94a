#pragma once
// The monitor web server: finds a free port on 127.0.0.1, serves the monitor page, its JSON API
// and the live event stream over the HTTP/1.0 layer, and runs the housekeeping tick that drives
// the engine's watchdog.
//
// Threads: start/stop on the caller's thread; one serving thread; one thread per request (an
// event stream keeps its thread, waiting, until it ends); one housekeeping thread; one writer
// that sends the events of every open stream. The services lock
// themselves; the server's one lock (_settings_lock) serialises the settings operations with their
// "state.json" writes and is taken before any engine or store lock. stop() does not wait for
// request threads; the destructor cuts the connections still open and waits briefly for them.
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/base/thread.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/ui/event_feed.h"
#include "brenvik/ui/http.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {
class Engine;
class ConfigStore;
struct TestSignalSettings;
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

// A URL-encoded form (a query) as (name, value) pairs in order: parameters split at "&", name
// and value at the first "=", "+" read as a blank, then percent escapes decoded (a malformed
// escape stays as written, bytes that are no UTF-8 become U+FFFD). A parameter without "=" or
// with an empty value is left out.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// The devices switch of "/api/midi": some parameter named exactly "devices" has the value "1".
bool devices_requested(std::string_view query);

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
    Handler(HttpExchange &ex, UIServer &server);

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
    // "/" and "/static/...": sends the file and returns true; false for any other path.
    bool _page(const std::string &p, bool head_only);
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
    // dump_reply_json(state()), written more cheaply; when set, the event stream sends it.
    std::function<std::string()> state_text;
    // GET route paths other than "/" and "/static/...": true when answered, false for 404.
    std::function<bool(Handler &, const std::string &p)> get;
    // POST after the own-page check and the body read: true when answered, false for 404.
    std::function<bool(Handler &, const std::string &p, const Json &body)> post;
    // PUT "/api/settings" with the body; a ValueError is answered 400 by the frame.
    std::function<void(Handler &, const Json &body)> put_settings;
};

using DevicesProvider = std::function<std::vector<DeviceInfo>()>;

// The DataLinq output's status fields, read one after another without its lock.
struct SenderStatus {
    bool connected = false;
    double actual_rate = 0.0; // frames per second, measured
    double rate_hz = 0.0;
    long long sent_count = 0;
    std::string last_error;
    std::string last_error_code;
    Json last_error_args = Json::object();
};

// What the server uses of the DataLinq output: its status and its retargeting.
struct SenderLink {
    std::function<SenderStatus()> status;
    std::function<void(double rate_hz)> set_rate;
    std::function<void(const std::string &host, int port)> set_target;
    std::function<void(const std::string &som, const std::string &eom)> set_framing;
};

// The link to a real DataLinq output, which must outlive it.
SenderLink sender_link(outputs::DataLinqSender &sender);

struct UIServerOptions {
    DevicesProvider devices_provider; // empty: list_input_devices
    int port = DEFAULT_UI_PORT;
    midi::MidiService *midi = nullptr; // none: the server runs without MIDI
    osc::OscApi *osc = nullptr;        // none: NO_OSC_BRIEF in the state, 404 for "/api/osc..."
    ConnectionLimits limits;           // what one client may hold; tests shorten them
};

// "state.json" could not be written; what() is the text shown to the user.
class SaveFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UIServer {
public:
    // Stores the services; binds nothing and starts no thread. The services must outlive the
    // server.
    UIServer(Engine &engine, outputs::DataLinqSender &sender, ConfigStore &store,
             std::filesystem::path static_dir, std::function<void()> on_quit,
             UIServerOptions options = {});
    // The same with the DataLinq output reached through a link (tests give a fake one).
    UIServer(Engine &engine, SenderLink sender, ConfigStore &store,
             std::filesystem::path static_dir, std::function<void()> on_quit,
             UIServerOptions options = {});
    // A server of the frame alone, with the services given as hooks.
    UIServer(ServerHooks hooks, std::filesystem::path static_dir, int port = DEFAULT_UI_PORT,
             ConnectionLimits limits = {});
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
    std::size_t open_streams() const { return _connections->streams(); }
    const Event &stop_event() const { return _stop; }
    // The live state's events, shared by every open stream.
    EventFeed &events() { return _events; }
    const ServerHooks &hooks() const { return _hooks; }
    // This run's identity as its reply header carries it (make_identity).
    const std::string &identity() const { return _identity; }

    // ---- Services; any request thread, and the MIDI service's threads through AppOps. ----

    // The live state: the engine's snapshot with the MIDI brief in its "midi" map, then
    // "sender", "ui_port", "light_mode" and "osc". A new object every call.
    Json state();
    // dump_reply_json(state()), byte for byte, without the payload's tree.
    std::string state_text();
    // Settings from the page: tolerant read of d, the live test signal (or *test_signal) and the
    // live light mode kept; applied to the engine and the DataLinq output, then saved. Returns
    // the engine's warning text. Throws SaveFailed when "state.json" cannot be written (the
    // settings stay applied).
    std::string apply_settings(const Json &d, const TestSignalSettings *test_signal = nullptr);
    // A preset keeping the live tempo, auto-detection and test-signal switch; every live
    // override dropped. KeyError when no preset has that name; SaveFailed.
    std::string load_preset(const std::string &name);
    // Group index from 0 → the new gain (dB), saved. IndexError, ValueError (silent), SaveFailed.
    double calibrate(int group_index);
    // Changed test-signal fields, checked, applied with the live settings and saved. ValueError,
    // SaveFailed.
    std::string set_test_signal(const Json &fields);
    // Writes the live settings to "state.json". SaveFailed.
    void save_live();
    // The MIDI page's data: "overrides", "slots", the MIDI brief's keys, "mappings" (each row
    // with "key", "label_key", "label_args") and "params" (each row with "osc_address" and
    // "osc_arg"). devices: first rescan the MIDI ports. Takes no lock of the server; errors of
    // the services (port scan, preset listing) pass to the caller.
    Json midi_snapshot(bool devices = false);

    // The housekeeping loop; one step is the guarded watchdog call.
    void _housekeeping();
    void _housekeeping_step();
    HttpRoutes _make_handler();

    // The services; null in a frame-only server.
    Engine *engine = nullptr;
    SenderLink sender;
    ConfigStore *store = nullptr;
    std::function<void()> on_quit;
    DevicesProvider devices_provider;
    midi::MidiService *midi = nullptr;
    osc::OscApi *osc = nullptr;

private:
    bool _get_route(Handler &h, const std::string &p);
    bool _post_route(Handler &h, const std::string &p, const Json &body);
    // POST "/api/midi/...": true when answered, false for the 404 page.
    bool _midi_post(Handler &h, const std::string &p, const Json &body);
    void _bpm(Handler &h, const Json &body);
    void _put_settings(Handler &h, const Json &body);
    // GET "/api/osc" and POST "/api/osc/..." (server_osc.cpp); false: the 404 page.
    bool _osc_get(Handler &h);
    void _osc_post(Handler &h, const std::string &p, const Json &body);
    std::string _apply_settings_locked(const Json &d, const TestSignalSettings *test_signal);
    // What state() adds to the engine's snapshot, added to s.
    void _add_state_members(Json &s);
    // One event of the stream: "data: ", the live state's text, two line feeds.
    std::string _event_text();

    // Serialises the settings operations and their "state.json" writes, so that the file
    // always holds what the engine runs.
    std::recursive_mutex _settings_lock;
    ServerHooks _hooks;
    std::string _identity;
    std::filesystem::path _static_dir;
    std::atomic<int> _port;
    std::shared_ptr<HttpServer> _httpd; // shared with the serving thread
    ConnectionLimits _limits;
    std::shared_ptr<Connections> _connections = std::make_shared<Connections>();
    Event _stop;
    // One writer for every open stream; built only while one is open.
    EventFeed _events{SSE_INTERVAL, [this] { return _event_text(); }};
    std::vector<std::unique_ptr<Worker>> _threads;
    RateLimit _watchdog_log{10.0};
};

} // namespace brenvik::ui

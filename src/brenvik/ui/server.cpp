/*
 * Brings the monitor server up and down and supplies the routes and event text that its threads
 * use. start() settles on a port before it launches any thread, so a failed bind leaves nothing to
 * join. Each request then gets its own Handler on its connection's thread, while the housekeeping
 * tick runs beside them until _stop is set. Request threads are tracked in _connections, which
 * outlives the HttpServer, so the destructor can still cut them after stop() has dropped it.
 */
#include "brenvik/ui/server.h"
#include "brenvik/ui/identity.h"

#include "brenvik/base/clock.h"

namespace brenvik::ui {

bool someone_listening(int port) {
    for (const char *host : {"127.0.0.1", "::1"})
        if (tcp_connects(host, port, PROBE_TIMEOUT))
            return true;
    return false;
}

UIServer::UIServer(ServerHooks hooks, std::filesystem::path static_dir, int port,
                   ConnectionLimits limits)
    : _hooks(std::move(hooks)), _identity(make_identity({})), _static_dir(std::move(static_dir)),
      _port(port), _limits(limits) {}

UIServer::~UIServer() {
    stop();
    // Request threads reach this object; cut what is still open and let them finish.
    if (!_connections->close_all(THREAD_JOIN_SEC))
        log_warning("監視画面の接続が終わりません");
}

HttpRoutes UIServer::_make_handler() {
    HttpRoutes routes;
    routes.get = [this](HttpExchange &ex) { Handler(ex, *this).do_GET(); };
    routes.head = [this](HttpExchange &ex) { Handler(ex, *this).do_HEAD(); };
    routes.post = [this](HttpExchange &ex) { Handler(ex, *this).do_POST(); };
    routes.put = [this](HttpExchange &ex) { Handler(ex, *this).do_PUT(); };
    return routes;
}

void UIServer::start() {
    ignore_sigpipe();
    HttpRoutes routes = _make_handler();
    const int first = _port.load();
    std::optional<OsError> last;
    // From 8830 this tries 8830 to 8849; from 65530 it ends at 65535 after six ports.
    for (int p = first; p < first + PORT_TRIES && p <= 65535; ++p) {
        if (someone_listening(p)) {
            last.emplace(std::make_error_code(std::errc::address_in_use),
                         std::to_string(p) + " は別のアプリが使っています");
            continue;
        }
        // A port taken between the probe and the bind throws here, and the loop goes on to the
        // next.
        try {
            _httpd = std::make_shared<HttpServer>("127.0.0.1", p, routes, _connections, _limits);
            _port.store(_httpd->port());
            break;
        } catch (const OsError &e) {
            last = e;
        }
    }
    if (!_httpd) {
        // last is empty only when no port was tried, as with a first port above 65535.
        std::error_code code =
            last ? last->code() : std::make_error_code(std::errc::address_not_available);
        throw OsError(code, std::string("監視画面のポートが空いていません: ") +
                                (last ? last->what() : ""));
    }
    // Must come before the housekeeping thread starts: after an earlier stop() the flag is still
    // set and the tick would end at once.
    _stop.clear();
    // The serving thread keeps the server alive: a stop may come before its loop has begun.
    auto serving = std::make_unique<Worker>(
        "quorvel-web", [httpd = _httpd](const Event &) { httpd->serve_forever(SERVE_POLL); });
    serving->start();
    _threads.push_back(std::move(serving));
    auto housekeeping =
        std::make_unique<Worker>("quorvel-web-tick", [this](const Event &) { _housekeeping(); });
    housekeeping->start();
    _threads.push_back(std::move(housekeeping));
    _events.start();
}

std::string UIServer::_event_text() {
    return "data: " + (_hooks.state_text ? _hooks.state_text() : dump_reply_json(_hooks.state())) +
           "\n\n";
}

void UIServer::stop() {
    _stop.set();
    _events.stop();
    // Null without a successful start. The accept loop must have ended before its listening socket
    // is closed.
    if (_httpd) {
        _httpd->shutdown();
        _httpd->server_close();
        _httpd.reset();
    }
    for (auto &t : _threads)
        t->stop(THREAD_JOIN_SEC);
    _threads.clear();
}

void UIServer::_housekeeping() {
    while (!_stop.is_set()) {
        _housekeeping_step();
        if (_stop.wait_for(HOUSEKEEPING_INTERVAL))
            break;
    }
}

void UIServer::_housekeeping_step() {
    log_held_counts();
    if (!_hooks.watchdog)
        return;
    // A failing watchdog must not end the tick: the engine would never reopen a lost device.
    try {
        _hooks.watchdog();
    } catch (const std::exception &e) {
        // The tick runs about ten times a second, so a lasting fault would flood the log without
        // this limit.
        if (_watchdog_log.allow(monotonic_now()))
            log_exception("監視処理でエラーが発生しました", e);
    } catch (...) {
        if (_watchdog_log.allow(monotonic_now()))
            log_error("監視処理でエラーが発生しました");
    }
}

} // namespace brenvik::ui

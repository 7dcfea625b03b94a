// The request frame: JSON replies, body reading with its limit, the own-page check and the
// choice of route by method and path.
#include "brenvik/base/error.h"
#include "brenvik/ui/identity.h"
#include "brenvik/ui/server.h"

#include <climits>

namespace brenvik::ui {

namespace {

// Takes a request from its first check to its reply. GET and HEAD are judged by their Host header;
// POST and PUT must also pass the content type and Origin checks, before their body is read. The
// path then picks a page file, the event stream or a hook of the server, and a get or post hook
// that returns false leads to the not-found reply. _body reports a bad body by throwing, and
// do_POST and do_PUT turn that into a 413 or 400.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

Json refusal(std::string_view text) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = std::string(text);
    return j;
}

} // namespace

// Missing, malformed and negative values all give 0, which _body treats as an empty body. The
// result is never below zero.
long long parse_content_length(const std::optional<std::string> &value) {
    if (!value)
        return 0;
    std::string_view s = *value;
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return 0;
    long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return 0;
        int d = c - '0';
        // Tests before multiplying, so the sum cannot overflow. With n at 922337203685477580, a
        // digit 7 still fits and gives LLONG_MAX exactly, while an 8 sticks at LLONG_MAX. A huge
        // length therefore stays huge instead of wrapping to a small or negative one.
        n = n > (LLONG_MAX - d) / 10 ? LLONG_MAX : n * 10 + d;
    }
    return negative ? 0 : n;
}

Handler::Handler(HttpExchange &ex, UIServer &server) : _ex(ex), _server(server) {
    // Every reply names who answers, so a page never takes another program's data as its own.
    _ex.set_fixed_header({IDENTITY_HEADER, server.identity()});
}

std::string Handler::route_path() const {
    const std::string &t = _ex.target();
    // Without a "?" find gives npos, and substr then returns the whole target.
    return t.substr(0, t.find('?'));
}

std::string Handler::query() const {
    const std::string &t = _ex.target();
    std::size_t q = t.find('?');
    if (q == std::string::npos)
        return "";
    std::string rest = t.substr(q + 1);
    // Cuts off a fragment: "/x?a=1#b" gives "a=1".
    return rest.substr(0, rest.find('#'));
}

void Handler::_json(int code, const Json &obj) {
    std::string body = dump_reply_json(obj);
    _ex.reply(code, "application/json; charset=utf-8", body, {{"Cache-Control", "no-store"}},
              _ex.method() == "HEAD");
}

long long Handler::_content_length() const {
    return parse_content_length(_ex.header("Content-Length"));
}

Json Handler::_body() {
    long long n = _content_length();
    // Judges the declared length before anything is read or allocated. request_read has not been
    // called when this throws, and _too_large drains what the client still sends.
    if (n > static_cast<long long>(MAX_BODY_BYTES))
        throw TooLarge(n);
    if (n == 0) {
        _ex.request_read();
        return Json::object();
    }
    std::string raw = _ex.read_exact(static_cast<std::size_t>(n));
    _ex.request_read();
    Json v = parse_json(raw);
    // Valid JSON of another kind, such as an array, fails like broken JSON, so hooks can rely on
    // getting an object.
    if (!v.is_object())
        throw ValueError(std::string(TEXT_NOT_OBJECT));
    return v;
}

void Handler::_discard_body() {
    // Caps the bytes read here, since the declared length may be as large as LLONG_MAX.
    long long left = std::min<long long>(_content_length(), DRAIN_MAX_BYTES);
    std::string buf(DRAIN_CHUNK, '\0');
    try {
        while (left > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<long long>(DRAIN_CHUNK, left));
            std::size_t got = _ex.read_some(buf.data(), want);
            // Zero bytes means the input has ended; without this break, left would stay the same
            // and the loop would never finish.
            if (got == 0)
                break;
            left -= static_cast<long long>(got);
        }
    } catch (const std::system_error &) {
        // The client went away while we drained: nothing left to do.
    }
}

void Handler::_too_large() {
    Json j = refusal(TEXT_TOO_LARGE);
    j["code"] = "too_large";
    _json(413, j);
    // The reply must leave before the draining starts. Closing a connection with unread input can
    // reset it, and the client could then lose the 413.
    _ex.flush();
    _discard_body();
}

// The port is part of the match: on port 8000, "localhost:8000" passes, but "localhost" and
// "localhost:8001" do not. Callers must pass lower-case text.
bool Handler::_own_host(const std::string &host_lower) const {
    std::string port = std::to_string(_server.port());
    return host_lower == "127.0.0.1:" + port || host_lower == "localhost:" + port;
}

bool Handler::_from_own_page() const {
    std::string type = ascii_lower(_ex.header("Content-Type").value_or(""));
    // An HTML form cannot send this type, and a browser asks first before a script of another
    // origin may. The prefix test lets "; charset=utf-8" follow.
    if (!type.starts_with("application/json"))
        return false;
    if (!_own_host(ascii_lower(_ex.header("Host").value_or(""))))
        return false;
    // Clients other than browsers often send no Origin, so its absence is accepted once type and
    // host have passed.
    auto origin = _ex.header("Origin");
    if (!origin)
        return true;
    std::string o = ascii_lower(*origin);
    if (!o.starts_with("http://"))
        return false;
    return _own_host(o.substr(7));
}

bool Handler::_reject_foreign() {
    if (_from_own_page())
        return false;
    _json(403, refusal(TEXT_FOREIGN));
    return true;
}

bool Handler::_reject_foreign_host() {
    // A page of another site whose name was rebound to 127.0.0.1 sends its own name as Host.
    auto host = _ex.header("Host");
    // A missing Host is let through here, whereas _from_own_page turns it into an empty string and
    // refuses it.
    if (!host || _own_host(ascii_lower(*host)))
        return false;
    _json(403, refusal(TEXT_FOREIGN));
    return true;
}

void Handler::do_GET() {
    _ex.request_read();
    if (_reject_foreign_host())
        return;
    std::string p = route_path();
    if (_page(p, false))
        return;
    const auto &hooks = _server.hooks();
    // Without a state hook this path is not special and goes on to the get hook like others.
    if (p == "/events" && hooks.state)
        return _sse();
    if (hooks.get && hooks.get(*this, p))
        return;
    _not_found();
}

void Handler::do_HEAD() {
    _ex.request_read();
    if (_reject_foreign_host())
        return;
    // HEAD covers the page files alone; get hooks and the event stream are not consulted.
    if (!_page(route_path(), true))
        _not_found();
}

// Returns true once _file has replied, even with not-found, so the caller must not reply again.
bool Handler::_page(const std::string &p, bool head_only) {
    if (p == "/") {
        const auto &hooks = _server.hooks();
        const bool light = hooks.light_mode && hooks.light_mode();
        _file(_server.static_dir() / "index.html", "index.html", head_only, light);
        return true;
    }
    if (p.starts_with("/static/")) {
        // 8 is the length of "/static/": "/static/css/a.css" leaves "css/a.css".
        const std::string rel = p.substr(8);
        _file(_server.static_dir() / rel, rel, head_only);
        return true;
    }
    return false;
}

void Handler::do_POST() {
    if (_reject_foreign())
        return;
    std::string p = route_path();
    Json body;
    try {
        body = _body();
    } catch (const TooLarge &) {
        return _too_large();
    } catch (const ValueError &) {
        return _json(400, refusal(TEXT_BAD_JSON));
    }
    const auto &hooks = _server.hooks();
    if (hooks.post && hooks.post(*this, p, body))
        return;
    _not_found();
}

void Handler::do_PUT() {
    if (_reject_foreign())
        return;
    if (route_path() != "/api/settings" || !_server.hooks().put_settings)
        return _not_found();
    // The hook runs inside the try as well, so a ValueError it throws over a setting also becomes
    // a 400 with its own text.
    try {
        Json body = _body();
        _server.hooks().put_settings(*this, body);
    } catch (const TooLarge &) {
        _too_large();
    } catch (const ValueError &e) {
        _json(400, refusal(e.what()));
    }
}

void Handler::_sse() {
    // Streams have slots of their own: open pages never shut the API out, nor the other way.
    if (!_ex.begin_stream())
        return _ex.send_busy();
    _ex.send_response(200);
    _ex.send_header("Content-Type", "text/event-stream; charset=utf-8");
    _ex.send_header("Cache-Control", "no-store");
    _ex.end_headers();
    // serve works on the bare descriptor, so the headers must be out before the first event is
    // written.
    _ex.flush();
    // The writer sends the events; this request thread only waits for the stream's end.
    _server.events().serve(_ex.fd());
}

} // namespace brenvik::ui

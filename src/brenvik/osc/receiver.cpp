/*
 * Takes UDP datagrams from allowed senders, decodes them as OSC and hands each message to a sink
 * as an event. Core holds what the serving thread uses and is owned jointly by the Receiver and
 * the worker's closure, so a thread that outlasts stop still has valid state. start publishes the
 * listener in Core and gives the thread a weak reference; serve then passes each datagram to
 * handle, which filters, decodes and calls on_message. stop takes the listener out of Core, which
 * is how a repeated stop and a late failure of an old thread are told apart from the current run.
 */
#include "brenvik/osc/receiver.h"

#include "brenvik/base/text.h"
#include "brenvik/base/thread.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

namespace brenvik::osc {

namespace {
constexpr int WINDOWS_ADDRESS_IN_USE = 10048;
// The server the calling thread serves, if it is a serving thread: tells a stop from the sink
// without touching the worker that start may still be setting up.
thread_local const UdpListener *serving = nullptr;
} // namespace

FirstArg first_arg(const std::vector<OscArg> &args) {
    if (args.empty())
        return std::monostate{};
    const OscArg &a = args.front();
    if (const auto *b = std::get_if<bool>(&a))
        return *b ? 1.0 : 0.0;
    if (const auto *i = std::get_if<std::int64_t>(&a))
        return static_cast<double>(*i);
    if (const auto *d = std::get_if<double>(&a))
        return *d;
    if (const auto *s = std::get_if<std::string>(&a))
        return *s;
    // Other argument types end up here; the event still goes out, with neither number nor text.
    return std::monostate{};
}

// allow, sink and clock are const and are read without the lock. The status fields, counters and
// server are shared between threads and need it.
struct Receiver::Core {
    Core(std::set<std::string> allow, OscSink sink, MonotonicClock clock)
        : allow(std::move(allow)), sink(std::move(sink)), clock(std::move(clock)) {}

    const std::set<std::string> allow;
    const OscSink sink;
    const MonotonicClock clock;

    mutable std::mutex lock; // nothing else is called while it is held
    std::string status = "off";
    std::string error;
    std::string last_source;
    std::optional<double> last_time;
    long long filtered = 0;
    long long invalid = 0;
    // The open server; the serving thread compares it with its own on its failure path.
    std::shared_ptr<UdpListener> server;

    // Serving thread only.
    RateLimit error_limit{HANDLE_ERROR_EVERY_SEC};

    void count(long long Core::*counter) {
        std::lock_guard g(lock);
        ++(this->*counter);
    }

    // Moves the address out of m, so a decoded message can be handed on only once. At most one of
    // number and text is set.
    void on_message(const std::string &sender, DecodedMessage &m) {
        FirstArg arg = first_arg(m.args);
        std::optional<double> number;
        std::optional<std::string> text;
        if (auto *d = std::get_if<double>(&arg))
            number = *d;
        else if (auto *s = std::get_if<std::string>(&arg))
            text = std::move(*s);
        const midi::MidiEvent event(midi::EventKind::osc, 0, 0, 0, sender, clock(),
                                    std::move(m.address), number, std::move(text));
        {
            // Recorded before the sink runs, so a message whose sink throws still shows as the
            // last one. The lock is released first because the sink may call stop or a reader,
            // which take this same non-recursive mutex.
            std::lock_guard g(lock);
            last_source = sender;
            last_time = event.time;
        }
        sink(event);
    }

    // The allow-list before any decoding; then the whole datagram must decode.
    void handle(std::string_view datagram, const std::string &sender,
                std::vector<DecodedMessage> &messages) {
        if (!allow.empty() && !allow.contains(sender)) {
            count(&Core::filtered);
            return;
        }
        if (!decode_packet(datagram, messages)) {
            count(&Core::invalid);
            return;
        }
        // The try encloses the loop: if the second of three messages throws, the third is not
        // handed on, and serve carries on with the next datagram.
        try {
            for (DecodedMessage &m : messages)
                on_message(sender, m);
        } catch (...) {
            // One sender could fill the log: at most one line per interval.
            if (error_limit.allow(clock()))
                log_current_exception(fmt::format(
                    "OSC: 受け口の処理でエラー（送り元 {}。このメッセージは捨てます）", sender));
        }
    }

    // The loop holds the only other reference to its server: if a stop gives up waiting, the
    // socket closes as the loop ends, never under a poll of this thread. A stop that came first
    // leaves nothing to serve.
    void serve(const std::weak_ptr<UdpListener> &weak) {
        const std::shared_ptr<UdpListener> srv = weak.lock();
        if (!srv)
            return;
        std::vector<char> buf(MAX_DATAGRAM);
        std::vector<DecodedMessage> messages;
        std::string sender;
        // Must be set before the first sink call, or a stop made from the sink would not recognise
        // its own thread and would try to join it.
        serving = srv.get();
        try {
            while (!srv->shutdown_requested()) {
                // The second shutdown test keeps a datagram that arrives together with a stop from
                // being handled.
                if (!srv->wait(POLL_SEC) || srv->shutdown_requested())
                    continue;
                if (const auto n = srv->receive(buf, sender))
                    handle(std::string_view(buf.data(), *n), sender, messages);
            }
        } catch (const std::exception &e) {
            log_exception("OSC: 受け口のスレッドが止まりました", e);
            std::lock_guard g(lock);
            // After a stop, server is null or belongs to a newer run, so an old thread's failure
            // does not overwrite that status. server is left in place, which means start does
            // nothing until stop has cleared it.
            if (server == srv) {
                status = "error";
                error = describe(e);
            }
        }
    }
};

Receiver::Receiver(std::string bind_host, int port, const std::vector<std::string> &allow,
                   OscSink sink, MonotonicClock clock)
    : _bind_host(std::move(bind_host)), _port(port),
      _core(std::make_shared<Core>(std::set<std::string>(allow.begin(), allow.end()),
                                   std::move(sink), std::move(clock))) {}

Receiver::~Receiver() {
    stop();
}

void Receiver::start() {
    {
        // Checked under the lock but acted on after its release, which relies on the caller not
        // running start and stop at once.
        std::lock_guard g(_core->lock);
        if (_core->server)
            return;
    }
    if (_thread) {
        // An earlier run stopped from its own sink: its loop ends after that datagram.
        _thread->stop(JOIN_SEC);
        _thread.reset();
    }
    std::shared_ptr<UdpListener> srv;
    try {
        srv = std::make_shared<UdpListener>(_bind_host, _port);
    } catch (const std::system_error &e) {
        const int code = e.code().value();
        {
            std::lock_guard g(_core->lock);
            // The error code may be an errno value or the Windows socket number, so both are
            // compared.
            _core->status =
                code == EADDRINUSE || code == WINDOWS_ADDRESS_IN_USE ? "in_use" : "error";
            _core->error = e.code().message();
        }
        log_warning(
            fmt::format("OSC: 受け口を開けません（{}:{}）: {}", _bind_host, _port, e.what()));
        // No server was published, so a later start tries the bind again.
        return;
    }
    // The closure must not capture this, since the thread can outlast the Receiver. A strong
    // reference to the listener here would keep the socket open for as long as the Worker object
    // exists.
    _thread = std::make_unique<Worker>("quorvel-osc-in", [core = _core, weak = std::weak_ptr(srv)](
                                                             const Event &) { core->serve(weak); });
    {
        // Published before the thread starts: a failure in serve then finds its own server here,
        // and "listening" cannot overwrite the "error" it sets.
        std::lock_guard g(_core->lock);
        _core->server = srv;
        _core->status = "listening";
        _core->error.clear();
    }
    _thread->start();
    log_info(fmt::format("OSC: 受け口を開きました（{}:{}）", _bind_host, _port));
}

void Receiver::stop() {
    std::shared_ptr<UdpListener> srv;
    {
        std::lock_guard g(_core->lock);
        // The exchange makes a repeated call harmless: it finds null and returns after setting the
        // status to "off".
        srv = std::exchange(_core->server, nullptr);
        _core->status = "off";
        _core->error.clear();
    }
    if (!srv)
        return;
    // Comes before the join, since the loop ends only once it sees the shutdown request.
    srv->shutdown();
    // A thread cannot join itself. _thread stays set in this case, and the next start waits for
    // it.
    if (serving == srv.get())
        return; // from the sink: the loop ends after this datagram
    // Moved to a local, so _thread is empty whether or not the join succeeds and a later start
    // does not wait for the same thread again.
    const std::unique_ptr<Worker> thread = std::move(_thread);
    if (thread && !thread->stop(JOIN_SEC))
        log_warning(fmt::format(
            "OSC: 受け口の停止を {:.0f} 秒待っても終わりませんでした（そのまま閉じます）",
            JOIN_SEC));
}

// All fields are read under one lock, so they describe the same moment.
Json Receiver::brief(double now) const {
    std::lock_guard g(_core->lock);
    Json b = Json::object();
    b["status"] = _core->status;
    b["port"] = _port;
    b["last_source"] = _core->last_source;
    // now may have been read just before the last message came in: 10.0 against 10.2 gives 0.0,
    // not -0.2. A reading of 10.0 against 7.46 gives 2.5.
    if (_core->last_time)
        b["last_age_s"] = round_to(std::max(0.0, now - *_core->last_time), 1);
    else
        b["last_age_s"] = nullptr;
    b["filtered"] = _core->filtered;
    b["invalid"] = _core->invalid;
    b["error"] = _core->error;
    return b;
}

std::pair<std::string, std::string> Receiver::status_error() const {
    std::lock_guard g(_core->lock);
    return {_core->status, _core->error};
}

int Receiver::bound_port() const {
    std::lock_guard g(_core->lock);
    return _core->server ? _core->server->port() : 0;
}

long long Receiver::filtered() const {
    std::lock_guard g(_core->lock);
    return _core->filtered;
}

long long Receiver::invalid() const {
    std::lock_guard g(_core->lock);
    return _core->invalid;
}

std::pair<std::string, std::optional<double>> Receiver::last() const {
    std::lock_guard g(_core->lock);
    return {_core->last_source, _core->last_time};
}

OscWarningFilter::OscWarningFilter(MonotonicClock clock) : _clock(std::move(clock)) {}

bool OscWarningFilter::filter(const LogRecord &record) {
    // Other records return before touching _limit, so they do not use up the interval of the
    // limited message.
    if (record.logger != ROOT_LOGGER || !record.message.starts_with("Unhandled parameter type"))
        return true;
    return _limit.allow(_clock());
}

} // namespace brenvik::osc

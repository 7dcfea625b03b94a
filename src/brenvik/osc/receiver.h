#pragma once
// The OSC receiver: one UDP port, a sender allow-list, and one control event per incoming
// message handed to a sink. It interprets no address; the sink's owner does.
//
// Threads: the caller's thread runs the constructor, start, stop, brief and the readers (the
// control API calls them under its own lock, which is taken before the receiver's); the serving
// thread "quorvel-osc-in" reads datagrams, counts refusals and calls the sink with no lock held.
// start and stop must not run at the same time on one receiver: the caller serialises them.
#include "brenvik/base/clock.h"
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/midi/mapping.h"
#include "brenvik/osc/wire.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brenvik {
class Worker;
}

namespace brenvik::osc {

inline constexpr double POLL_SEC = 0.5;        // longest idle wait of the serve loop
inline constexpr double JOIN_SEC = 2.0;        // longest wait of stop for the loop to end
inline constexpr double WARN_EVERY_SEC = 60.0; // OscWarningFilter's limit
inline constexpr double HANDLE_ERROR_EVERY_SEC = 10.0;

inline constexpr std::array<std::string_view, 4> RECEIVER_STATUSES{"off", "listening", "in_use",
                                                                   "error"};

// One number (a flag as 1.0 or 0.0, an integer or real as a real), one text, or nothing.
using FirstArg = std::variant<std::monostate, double, std::string>;

// The value an incoming event carries: the first argument's, when it is a flag, a number or a
// text; nothing for no argument or any other type. Later arguments are never looked at.
FirstArg first_arg(const std::vector<OscArg> &args);

// Receives every event; called on the serving thread with no lock of the receiver held. What it
// throws is logged (at most once per 10 s) and ends that datagram's handling.
using OscSink = std::function<void(const midi::MidiEvent &event)>;

class Receiver {
public:
    // bind_host: an IPv4 text; allow: IPv4 texts compared exactly (empty: every sender). No
    // socket, no thread; status "off". clock stamps events and paces the error line.
    Receiver(std::string bind_host, int port, const std::vector<std::string> &allow, OscSink sink,
             MonotonicClock clock = steady_clock());
    // Stops as stop() does.
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // Binds the socket (no address reuse) and starts "quorvel-osc-in": status "listening". A
    // failed bind gives "in_use" (the port is held) or "error" with the OS text, a warning line
    // and no thread. While a server is open (listening, or its loop failed), does nothing.
    // Never throws for the socket.
    void start();
    // Status "off", error empty, in every case. Wakes the loop and waits for its end at most
    // JOIN_SEC (longer: a warning, and the thread is left to end and close the socket). Called
    // on the serving thread (from the sink) it returns at once and the loop ends after the
    // current datagram.
    void stop();

    // {"status", "port", "last_source", "last_age_s" (null before the first message, else
    // max(0, now - last_time) to a tenth), "filtered", "invalid", "error"}. now: seconds of a
    // clock like the receiver's.
    Json brief(double now) const;

    const std::string &bind_host() const { return _bind_host; }
    int port() const { return _port; }
    // The port the open server is bound to (the OS's pick for port 0), or 0 when none is open.
    int bound_port() const;
    // The status word and its error text, read together.
    std::pair<std::string, std::string> status_error() const;
    std::string status() const { return status_error().first; }
    std::string error() const { return status_error().second; }
    // Datagrams refused by the allow-list, and those of accepted senders that were no complete
    // OSC message or bundle. Never reset.
    long long filtered() const;
    long long invalid() const;
    // The sender and clock reading of the last message handed on, read together.
    std::pair<std::string, std::optional<double>> last() const;
    std::string last_source() const { return last().first; }
    std::optional<double> last_time() const { return last().second; }

    // What the serving thread shares; outlives the receiver while a thread left behind runs.
    struct Core;

private:
    std::string _bind_host;
    int _port;
    std::shared_ptr<Core> _core;
    std::unique_ptr<Worker> _thread;
};

// A log filter for the file sink: a record of the "root" logger whose message begins
// "Unhandled parameter type" passes at most once per WARN_EVERY_SEC (a held-back one does not
// move that point); every other record passes. Thread-safe.
class OscWarningFilter {
public:
    explicit OscWarningFilter(MonotonicClock clock = steady_clock());
    bool filter(const LogRecord &record);

private:
    MonotonicClock _clock;
    RateLimit _limit{WARN_EVERY_SEC};
};

} // namespace brenvik::osc

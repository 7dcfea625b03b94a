#pragma once
// The DataLinq sender: one JSON object per frame over TCP, between configurable start and end
// bytes, 10 to 60 times per second, on its own thread "datalinq-sender". It reconnects by itself
// (at most once per second), never reads from the connection and never logs: its failures show
// only in the status attributes.
#include "brenvik/base/clock.h"
#include "brenvik/base/json.h"
#include "brenvik/base/thread.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brenvik::outputs {

// Start and end bytes by framing name, in the settings reader's order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SOM_CHOICES = {{
    {"none", ""},
    {"stx", "\x02"},
    {"soh", "\x01"},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> EOM_CHOICES = {{
    {"null", std::string_view("\0", 1)},
    {"etx", "\x03"},
    {"lf", "\n"},
    {"cr", "\r"},
    {"crlf", "\r\n"},
    {"eot", "\x04"},
}};

inline constexpr double RATE_MIN = 10.0;           // frames per second
inline constexpr double RATE_MAX = 60.0;           // frames per second
inline constexpr double RECONNECT_SEC = 1.0;       // after a failure, to the next attempt
inline constexpr double SEND_TIMEOUT_SEC = 0.2;    // for one whole frame
inline constexpr double CONNECT_TIMEOUT_SEC = 0.3; // for one connection attempt

// The last failure as one consistent set: Japanese text, code and arguments.
struct DataLinqError {
    std::string last_error;
    std::string last_error_code; // "", "connect_failed", "stalled", "disconnected", "frame_error"
    Json last_error_args = Json::object();
    bool operator==(const DataLinqError &) const = default;
};

// What a connection does; tests replace parts of it.
struct DataLinqSeams {
    // Schedule clock, seconds. Default: the steady clock.
    MonotonicClock clock;
    // The loop's pause. Default: a wait on the stop event, so that stop is noticed at once.
    SleepFn sleep;
    // Time text of each frame. Default: now_text.
    std::function<std::string()> time_text;
    // Send buffer size asked for on each new connection (SO_SNDBUF); 0 keeps the system's.
    int send_buffer_bytes = 0;
    // Called on the sending thread before each connection attempt.
    std::function<void(const std::string &host, int port)> on_connect;
};

// Appends the nested text of the current frame to out, a buffer the sender reuses from frame to
// frame (it holds the start bytes already). A throw counts as a frame error, as a failing
// provider does.
struct FrameTextWriter {
    using Fn = std::function<void(std::string &out, long long seq, const std::string &now_text)>;
    explicit FrameTextWriter(Fn fn) : write(std::move(fn)) {}
    Fn write;
};

class DataLinqSender {
public:
    // (sequence number, time text) -> the flat payload of the current frame.
    using FrameProvider = std::function<Json(long long seq, const std::string &now_text)>;
    // The target loudness (LUFS) of the offline frame.
    using TargetProvider = std::function<double()>;
    // The tempo (BPM) and beats per bar of the offline frame.
    using BpmProvider = std::function<std::pair<double, int>()>;

    // host: a numeric IPv4 or IPv6 address, never looked up by name. rate_hz is clamped as by
    // set_rate. Starts nothing. Throws KeyError for a framing name not in the tables.
    // Defaults: target -24.0, tempo (120.0, 4).
    DataLinqSender(FrameProvider frame_provider, std::string host, int port, double rate_hz,
                   std::string_view som = "none", std::string_view eom = "null",
                   TargetProvider target_provider = {}, BpmProvider bpm_provider = {},
                   DataLinqSeams seams = {});
    // The same with frames written by a writer instead of nested from a flat payload.
    DataLinqSender(FrameTextWriter frame_writer, std::string host, int port, double rate_hz,
                   std::string_view som = "none", std::string_view eom = "null",
                   TargetProvider target_provider = {}, BpmProvider bpm_provider = {},
                   DataLinqSeams seams = {});
    // Stops the thread without an offline frame.
    ~DataLinqSender();
    DataLinqSender(const DataLinqSender &) = delete;
    DataLinqSender &operator=(const DataLinqSender &) = delete;

    // Starts "datalinq-sender" with a fresh schedule; seq, counts and status carry on.
    void start();
    // Ends the thread (2 s join), then, when send_offline and connected, sends one "offline"
    // frame with the framing in use and closes the connection. Harmless when repeated. A socket
    // error of the offline frame is ignored; a failing provider propagates (after the close).
    // If the thread overruns the join, it keeps its connection and closes it when it ends.
    void stop(bool send_offline = true);

    // Clamped to [RATE_MIN, RATE_MAX], NaN gives RATE_MIN; used from the loop's next pass.
    // Any thread, no lock.
    void set_rate(double rate_hz);
    // A different pair makes the next send tick drop the connection and connect to it.
    void set_target(const std::string &host, int port);
    // Throws KeyError (nothing changed) for a name not in the tables; a different pair waits
    // for the next send tick, which reconnects and sends with the new bytes.
    void set_framing(std::string_view som, std::string_view eom);

    // Status attributes; any thread.
    bool connected() const;
    double actual_rate() const;
    double rate_hz() const;
    long long sent_count() const;
    long long seq() const;
    DataLinqError error() const; // one consistent set
    std::string last_error() const { return error().last_error; }
    std::string last_error_code() const { return error().last_error_code; }
    Json last_error_args() const { return error().last_error_args; }
    std::pair<std::string, int> target() const;

    // One pass of the send loop on the caller's thread, for tests that drive a fake clock
    // instead of start(). Returns the pause before the next pass: 0.0 after a send tick; without
    // a connection, the time to the next connection attempt.
    double step();

private:
    struct Core;
    std::shared_ptr<Core> _core;
    std::unique_ptr<Worker> _thread;
};

} // namespace brenvik::outputs

#pragma once
// The event text of the live state and its one writer: the state is built at most once per tick,
// only while some "/events" stream is open, and one thread ("quorvel-web-sse") owns every open
// stream's socket and hands each the same bytes with non-blocking sends, so that an open stream
// costs no thread. A stream that cannot take an event whole goes on with it when its socket has
// room, then skips to the newest event instead of queueing the ones it missed, so that each stream
// holds at most one event; a stream whose pending event makes no progress for the stall time ends.
// Thread-safe.
#include "brenvik/base/clock.h"
#include "brenvik/base/thread.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brenvik::ui {

// Seconds a stream's pending event may make no progress before the stream ends.
inline constexpr double STREAM_STALL_S = 10.0;

class EventFeed {
public:
    // The text of one event, whole ("data: ...\n\n"). A throw ends every stream waiting for it.
    using Build = std::function<std::string()>;
    // Called once when a stream has ended, with the build's error or null (stopped, stalled, or
    // the page went away); the writer never touches the socket again, and this closes it. Runs on
    // the writer, or on the thread of stop() or serve(); no lock of the feed is held.
    using OnEnd = std::function<void(std::exception_ptr)>;

    // interval_s: seconds between two builds (one tick); stall_s: how long a pending event may
    // make no progress before its stream ends. Starts nothing.
    EventFeed(double interval_s, Build build, MonotonicClock clock = steady_clock(),
              double stall_s = STREAM_STALL_S);
    // Stops the writer as stop() does.
    ~EventFeed();
    EventFeed(const EventFeed &) = delete;
    EventFeed &operator=(const EventFeed &) = delete;

    // Starts the writer thread; harmless when it runs.
    void start();
    // Ends every stream, those added later too, and joins the writer (2 s). A stream ends within
    // one tick of the call.
    void stop();

    // Hands the connected socket fd (the reply head already sent) to the writer and returns at
    // once; on_end runs when the stream has ended: after stop, a stall, an OS error on the socket
    // (the page went away) or a failing build. After stop, it runs at once, before this returns.
    void serve(int fd, OnEnd on_end);

    // ---- For tests on a fake clock, without start(). ----

    // A stream on fd that step() feeds; ended() tells when it has ended, error() why (null when
    // quietly).
    class Stream;
    std::shared_ptr<Stream> add(int fd, OnEnd on_end = {});
    // One pass of the writer on the caller's thread: builds the event when a tick is due and some
    // stream is open, and sends what every stream can take without blocking. Returns the seconds
    // until the next tick, or a negative value when no stream is open.
    double step();
    // Builds so far.
    std::uint64_t builds() const;

private:
    struct Core;
    std::shared_ptr<Core> _core;
    std::unique_ptr<Worker> _thread;
};

class EventFeed::Stream {
public:
    bool ended() const;
    std::exception_ptr error() const;

private:
    friend struct EventFeed::Core;
    Stream(int fd, OnEnd on_end) : _fd(fd), _on_end(std::move(on_end)) {}
    void _end(std::exception_ptr error);

    const int _fd;
    // The writer's own.
    std::shared_ptr<const std::string> _text; // the event being sent
    std::size_t _sent = 0;                    // bytes of _text sent
    std::uint64_t _number = 0;                // of _text; 0 before the first
    double _progress_at = 0.0; // clock time of the last byte sent or of the event's start
    mutable std::mutex _mutex;
    bool _ended = false;
    std::exception_ptr _error;
    OnEnd _on_end;
};

} // namespace brenvik::ui

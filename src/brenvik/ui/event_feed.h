#pragma once
// The event text of the live state and its one writer: the state is built at most once per tick,
// only while some "/events" stream is open, and one thread ("quorvel-web-sse") hands every open
// stream the same bytes with non-blocking sends. A stream that cannot take an event whole goes on
// with it when its socket has room, then skips to the newest event instead of queueing the ones
// it missed, so that each stream holds at most one event. Thread-safe.
#include "brenvik/base/clock.h"
#include "brenvik/base/thread.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brenvik::ui {

class EventFeed {
public:
    // The text of one event, whole ("data: ...\n\n"). A throw ends every stream waiting for it.
    using Build = std::function<std::string()>;

    // interval_s: seconds between two builds (one tick). Starts nothing.
    EventFeed(double interval_s, Build build, MonotonicClock clock = steady_clock());
    // Stops the writer as stop() does.
    ~EventFeed();
    EventFeed(const EventFeed &) = delete;
    EventFeed &operator=(const EventFeed &) = delete;

    // Starts the writer thread; harmless when it runs.
    void start();
    // Ends every stream, those added later too, and joins the writer (2 s). A stream ends within
    // one tick of the call.
    void stop();

    // Hands the connected socket fd (the reply head already sent) to the writer and waits on the
    // calling thread until its stream has ended: after stop, or after an OS error on the socket
    // (the page went away), quietly; a failing build is rethrown here. The writer never touches fd
    // once this has returned; the caller keeps and closes it. Returns at once after stop.
    void serve(int fd);

    // ---- For tests on a fake clock, without start(). ----

    // A stream on fd that step() feeds; ended() tells when it has ended, error() why (null when
    // quietly).
    class Stream;
    std::shared_ptr<Stream> add(int fd);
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
    // Waits until the stream has ended.
    void wait() const;

private:
    friend struct EventFeed::Core;
    explicit Stream(int fd) : _fd(fd) {}
    void _end(std::exception_ptr error);

    const int _fd;
    // The writer's own.
    std::shared_ptr<const std::string> _text; // the event being sent
    std::size_t _sent = 0;                    // bytes of _text sent
    std::uint64_t _number = 0;                // of _text; 0 before the first
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    bool _ended = false;
    std::exception_ptr _error;
};

} // namespace brenvik::ui

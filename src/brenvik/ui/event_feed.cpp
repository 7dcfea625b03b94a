#include "brenvik/ui/event_feed.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik::ui {

bool EventFeed::Stream::ended() const {
    std::lock_guard lock(_mutex);
    return _ended;
}

std::exception_ptr EventFeed::Stream::error() const {
    std::lock_guard lock(_mutex);
    return _error;
}

void EventFeed::Stream::_end(std::exception_ptr error) {
    OnEnd on_end;
    {
        std::lock_guard lock(_mutex);
        if (_ended)
            return;
        _ended = true;
        _error = error;
        on_end.swap(_on_end);
    }
    if (on_end)
        on_end(std::move(error));
}

// Shared with the writer thread, so that a writer that overran the join in stop keeps valid
// state until it ends.
struct EventFeed::Core {
    const double interval;
    const Build build;
    const MonotonicClock clock;
    const double stall;
    // Wakes the writer's poll for a new stream or the stop.
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    std::mutex lock; // guards added and stopped
    std::vector<std::shared_ptr<Stream>> added;
    bool stopped = false;

    // The writer's own (step's caller).
    std::vector<std::shared_ptr<Stream>> streams;
    std::shared_ptr<const std::string> text;
    std::uint64_t number = 0; // of text
    double built_at = -std::numeric_limits<double>::infinity();
    std::vector<pollfd> polls;
    std::atomic<std::uint64_t> builds{0};

    Core(double interval_s, Build b, MonotonicClock c, double stall_s)
        : interval(interval_s), build(std::move(b)), clock(std::move(c)), stall(stall_s) {}
    ~Core() {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    std::shared_ptr<Stream> add(int fd, OnEnd on_end) {
        std::shared_ptr<Stream> s(new Stream(fd, std::move(on_end)));
        {
            std::lock_guard g(lock);
            if (!stopped) {
                added.push_back(s);
                wake();
                return s;
            }
        }
        s->_end(nullptr);
        return s;
    }

    // Sends what the stream's socket takes without blocking: the rest of its event, then the
    // newest one if it has not had it. False on an OS error.
    bool pump(Stream &s, double now) {
        for (;;) {
            if (!s._text || s._sent == s._text->size()) {
                if (s._number == number)
                    return true;
                s._text = text;
                s._sent = 0;
                s._number = number;
                s._progress_at = now;
            }
            const ssize_t n = ::send(s._fd, s._text->data() + s._sent, s._text->size() - s._sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                s._sent += static_cast<std::size_t>(n);
                s._progress_at = now;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            return false;
        }
    }

    static bool pending(const Stream &s) { return s._text && s._sent < s._text->size(); }

    double step() {
        {
            std::lock_guard g(lock);
            for (auto &s : added)
                streams.push_back(std::move(s));
            added.clear();
        }
        if (streams.empty())
            return -1.0;
        const double now = clock();
        if (now >= built_at + interval) {
            try {
                text = std::make_shared<const std::string>(build());
            } catch (...) {
                const std::exception_ptr e = std::current_exception();
                for (auto &s : streams)
                    s->_end(e);
                streams.clear();
                return -1.0;
            }
            built_at = now;
            ++number;
            ++builds;
        }
        std::vector<std::shared_ptr<Stream>> ended;
        std::erase_if(streams, [&](std::shared_ptr<Stream> &s) {
            // A page that went away, or one that stopped reading: the stream ends quietly.
            if (pump(*s, now) && !(pending(*s) && now - s->_progress_at >= stall))
                return false;
            ended.push_back(std::move(s));
            return true;
        });
        for (auto &s : ended)
            s->_end(nullptr);
        if (streams.empty())
            return -1.0;
        return std::max(0.0, built_at + interval - clock());
    }

    // Waits for the next tick, a socket with room for a pending event, a new stream or the stop.
    void wait(double pause) {
        polls.clear();
        polls.push_back({wake_fd, POLLIN, 0});
        for (const auto &s : streams)
            if (pending(*s))
                polls.push_back({s->_fd, POLLOUT, 0});
        // To the nanosecond: whole milliseconds would stretch every tick to 34 ms.
        timespec ts{};
        if (pause >= 0.0) {
            ts.tv_sec = static_cast<time_t>(pause);
            ts.tv_nsec = static_cast<long>((pause - static_cast<double>(ts.tv_sec)) * 1e9);
        }
        if (::ppoll(polls.data(), polls.size(), pause < 0.0 ? nullptr : &ts, nullptr) > 0 &&
            (polls[0].revents & POLLIN)) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
        }
    }

    bool is_stopped() {
        std::lock_guard g(lock);
        return stopped;
    }

    // Every stream ends, and every one added from now on.
    void end_all() {
        std::vector<std::shared_ptr<Stream>> left;
        {
            std::lock_guard g(lock);
            stopped = true;
            left.swap(added);
        }
        for (auto &s : streams)
            s->_end(nullptr);
        streams.clear();
        for (auto &s : left)
            s->_end(nullptr);
    }

    void run(const Event &stop) {
        while (!stop.is_set() && !is_stopped())
            wait(step());
        end_all();
    }
};

EventFeed::EventFeed(double interval_s, Build build, MonotonicClock clock, double stall_s)
    : _core(std::make_shared<Core>(interval_s, std::move(build), std::move(clock), stall_s)),
      _thread(std::make_unique<Worker>("quorvel-web-sse",
                                       [core = _core](const Event &stop) { core->run(stop); })) {}

EventFeed::~EventFeed() {
    stop();
}

void EventFeed::start() {
    if (_thread->running())
        return;
    {
        std::lock_guard g(_core->lock);
        _core->stopped = false;
    }
    _thread->start();
}

void EventFeed::stop() {
    {
        std::lock_guard g(_core->lock);
        _core->stopped = true;
    }
    _core->wake();
    // A writer that overran the join still owns its streams and ends them itself.
    if (_thread->stop(2.0))
        _core->end_all();
}

void EventFeed::serve(int fd, OnEnd on_end) {
    _core->add(fd, std::move(on_end));
}

std::shared_ptr<EventFeed::Stream> EventFeed::add(int fd, OnEnd on_end) {
    return _core->add(fd, std::move(on_end));
}

double EventFeed::step() {
    return _core->step();
}

std::uint64_t EventFeed::builds() const {
    return _core->builds.load();
}

} // namespace brenvik::ui

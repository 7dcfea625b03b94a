#include "brenvik/ui/event_feed.h"

namespace brenvik::ui {

EventFeed::EventFeed(double interval_s, MonotonicClock clock)
    : _interval(interval_s), _clock(std::move(clock)) {}

std::shared_ptr<const std::string> EventFeed::next(std::uint64_t &seen, const Event &stop,
                                                   const Build &build) {
    std::unique_lock lock(_mutex);
    for (;;) {
        if (stop.is_set())
            return nullptr;
        if (_building) {
            // Builds are short and always end; the stop is checked again after it.
            _built.wait(lock, [this] { return !_building; });
            continue;
        }
        const double now = _clock();
        if (now >= _built_at + _interval) {
            _building = true;
            lock.unlock();
            std::shared_ptr<const std::string> text;
            try {
                text = std::make_shared<const std::string>(build());
            } catch (...) {
                lock.lock();
                _building = false;
                _built.notify_all();
                throw;
            }
            lock.lock();
            _text = text;
            _built_at = now;
            ++_number;
            _building = false;
            _built.notify_all();
            seen = _number;
            return text;
        }
        if (_number > seen) {
            seen = _number;
            return _text;
        }
        const double wait = _built_at + _interval - now;
        lock.unlock();
        stop.wait_for(wait);
        lock.lock();
    }
}

std::uint64_t EventFeed::builds() const {
    std::lock_guard lock(_mutex);
    return _number;
}

} // namespace brenvik::ui

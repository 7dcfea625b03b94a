#include "brenvik/base/thread.h"

#include "brenvik/base/log.h"

#include <atomic>
#include <chrono>
#include <pthread.h>

namespace brenvik {

void Event::set() {
    {
        std::lock_guard lock(_mutex);
        _flag = true;
    }
    _cv.notify_all();
}

void Event::clear() {
    std::lock_guard lock(_mutex);
    _flag = false;
}

bool Event::is_set() const {
    std::lock_guard lock(_mutex);
    return _flag;
}

bool Event::wait_for(double timeout_s) const {
    std::unique_lock lock(_mutex);
    if (timeout_s > 0)
        _cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return _flag; });
    return _flag;
}

void Event::wait() const {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [this] { return _flag; });
}

namespace {
std::atomic<int> overruns{0};
}

int overrun_thread_count() {
    return overruns.load();
}

void note_overrun_thread() {
    ++overruns;
}

void set_current_thread_name(const std::string &name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

int hold_cancellation() {
    int held = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &held);
    return held;
}

void restore_cancellation(int held) {
    // No local here: a cancel acting in the call unwinds this frame without its clean-up, which
    // would leave its stack poisoned under AddressSanitizer (glibc takes a null old state).
    pthread_setcancelstate(held, nullptr);
}

Worker::Worker(std::string name, Body body) : _name(std::move(name)), _body(std::move(body)) {}

Worker::~Worker() {
    // A thread detached by an earlier stop has had its wait; a second one would double it.
    if (_thread.joinable())
        stop();
}

void Worker::start() {
    if (running())
        return;
    if (_thread.joinable())
        _thread.join();
    auto shared = std::make_shared<Shared>();
    _shared = shared;
    _thread = std::thread([shared, body = _body, name = _name] {
        set_current_thread_name(name);
        try {
            body(shared->stop);
        } catch (const std::exception &e) {
            log_exception("スレッドが異常終了しました: " + name, e);
        } catch (...) {
            log(LogLevel::error, "スレッドが異常終了しました: " + name);
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->done = true;
        }
        shared->done_cv.notify_all();
    });
    _id = _thread.get_id();
}

bool Worker::stop(double timeout_s) {
    if (!_shared)
        return true;
    auto shared = _shared;
    shared->stop.set();
    if (!_thread.joinable()) {
        // Detached by an earlier stop: ended only once its body has returned.
        std::unique_lock lock(shared->mutex);
        return shared->done_cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                        [&] { return shared->done; });
    }
    if (_thread.get_id() == std::this_thread::get_id()) {
        // A body stopping its own worker: it ends when it returns.
        _thread.detach();
        return false;
    }
    bool done;
    {
        std::unique_lock lock(shared->mutex);
        done = shared->done_cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                        [&] { return shared->done; });
    }
    if (done) {
        _thread.join();
        return true;
    }
    _thread.detach();
    note_overrun_thread();
    return false;
}

void Worker::request_stop() {
    if (_shared)
        _shared->stop.set();
}

bool Worker::running() const {
    if (!_shared)
        return false;
    std::lock_guard lock(_shared->mutex);
    return !_shared->done;
}

bool Worker::is_current() const {
    return _thread.joinable() && std::this_thread::get_id() == _id;
}

} // namespace brenvik

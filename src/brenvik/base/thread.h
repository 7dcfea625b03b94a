#pragma once
// Events and named worker threads. Loops wait on their stop event; they never sleep-poll.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brenvik {

// A flag that threads can wait for. All members are thread-safe.
class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits up to timeout seconds (negative: no wait); returns is_set() at the end.
    bool wait_for(double timeout_s) const;
    // Waits without a time-out.
    void wait() const;

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    bool _flag = false;
};

// How many threads were left running because a stop's join timed out, process-wide. Worker
// counts its own; code with threads of its own calls note_overrun_thread when it gives one up.
// A process with such a thread must not run destructors at exit.
int overrun_thread_count();
void note_overrun_thread();

// Linux keeps at most 15 bytes of a thread name; the full name stays in logs and status.
void set_current_thread_name(const std::string &name);

// Holds off the calling thread's cancellation until restore_cancellation(held). For callbacks on
// a library's threads that it may cancel asynchronously (JACK cancels a client's threads when it
// frees a dead client): C++ frames must never be unwound from an arbitrary instruction, and a
// noexcept frame on the way ends the process. A cancel that came meanwhile acts in the restore,
// so call it last, with nothing left to destroy, from a frame that is not noexcept.
int hold_cancellation();
void restore_cancellation(int held);

// A named thread running body(stop_event) once. stop() sets the event and joins with a
// time-out; a body that overruns is detached and keeps its shared state (the event) alive.
// Not copyable; the destructor stops with the default time-out.
class Worker {
public:
    using Body = std::function<void(const Event &stop)>;

    Worker(std::string name, Body body);
    // Stops a running thread as stop() does; returns at once when an earlier stop has already
    // given up on it.
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Starts the thread; a second start while running does nothing.
    void start();
    // Sets the stop event and waits up to timeout_s for the body to return. True when the
    // thread ended (or never ran); false when it was detached still running.
    bool stop(double timeout_s = 2.0);
    // Sets the stop event without waiting, so that an owner whose body also sleeps on a wake-up
    // of its own can set that one after it and then join with stop().
    void request_stop();
    // True while the body runs.
    bool running() const;
    // True when called from this worker's own thread.
    bool is_current() const;
    const std::string &name() const { return _name; }

private:
    struct Shared {
        Event stop;
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    std::string _name;
    Body _body;
    std::shared_ptr<Shared> _shared;
    std::thread _thread;
    std::thread::id _id;
};

} // namespace brenvik

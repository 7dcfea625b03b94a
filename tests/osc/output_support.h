/*
 * Lets a test build an OscOutput over in-memory parts, choose what the engine reports and how
 * sending fails, then read back the messages and the private state. link() and factory() hand out
 * lambdas that capture this, so FakeEngine and FakeNet must outlive the sender built from them.
 * Both copy or move a scripted callback out under their mutex and run it unlocked, so a callback
 * may block, throw or use the same fake again.
 */
#pragma once
// Fakes for the OSC sender's tests: a recording client factory with scripted failures, a fake
// engine link, and a probe into the sender's states.
#include "brenvik/osc/output.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace brenvik::osc {

struct OscOutputProbe {
    // Returns the sender's own state, not a copy, so writes through it change what the next tick
    // sees. No lock is taken here: another thread must not be ticking meanwhile. An unknown id
    // throws instead of dereferencing null.
    static DestinationState &state(OscOutput &o, const std::string &id) {
        DestinationState *st = o._state_locked(id);
        if (!st)
            throw std::out_of_range("no state " + id);
        return *st;
    }
    static std::vector<std::string> ids(OscOutput &o) {
        std::vector<std::string> out;
        for (const auto &entry : o._states)
            out.push_back(entry.first);
        return out;
    }
    // The caller supplies the time, so tests can place failures to the tenth of a second without
    // moving a clock.
    static void fail(OscOutput &o, DestinationState &st, const std::system_error &e, double now) {
        o._fail(st, e, now);
    }
    static void crash(OscOutput &o, DestinationState &st, const std::exception &e, double now) {
        o._crash(st, e, now);
    }
    // next_at goes by reference, so the caller carries the loop's schedule from one step to the
    // next.
    static double loop_step(OscOutput &o, double &next_at) { return o._loop_step(next_at); }
    static std::uint64_t gen(OscOutput &o) {
        std::lock_guard lock(o._life_lock);
        return o._gen;
    }
    static bool stopped(OscOutput &o) {
        std::lock_guard lock(o._life_lock);
        return o._stopped;
    }
    // The returned copy shares ownership, so the Worker stays alive after the lock is released
    // even if the sender drops its own pointer.
    static std::shared_ptr<Worker> worker(OscOutput &o) {
        std::lock_guard lock(o._life_lock);
        return o._thread;
    }
    static int loops_running(OscOutput &o) { return o._loops_running.load(); }
    static bool sleeping(OscOutput &o) { return o._sleeping.load(); }
    // The lock is held for as long as the caller keeps the returned object. Calling publish on the
    // same thread meanwhile would lock a non-recursive mutex twice.
    static std::unique_lock<std::mutex> hold_config(OscOutput &o) {
        return std::unique_lock<std::mutex>(o._cfg_lock);
    }
    // fail and crash change only the state; brief() shows the change after this call.
    static void publish(OscOutput &o) {
        std::lock_guard lock(o._cfg_lock);
        o._publish_brief_locked();
    }
};

namespace fake {

inline std::system_error socket_error(int code) {
    return std::system_error(code, std::generic_category(), "send");
}

// Every client made by its factory records into one shared log. A scripted action, taken per
// send in order, may throw instead of sending.
struct FakeNet {
    // Address and value are copied, because an OutMessage merely points at them.
    struct Sent {
        int client; // 1 for the first client made
        std::string host;
        int port;
        std::string address;
        OscValue value;
    };

    std::mutex mutex;
    std::vector<Sent> sent;
    int made = 0;
    // Counts calls of close(), not destroyed clients.
    int closed = 0;
    int batches = 0;        // batch calls that delivered their every message
    int batch_messages = 0; // messages handed to the client, delivered or not
    std::deque<std::function<void()>> send_script;   // one per send; empty: deliver
    std::deque<std::function<void()>> create_script; // one per client made; empty: make

    // The scripts are filled without the mutex, so fill them while no other thread is sending.
    void fail_sends(int code, int times = 1) {
        for (int i = 0; i < times; ++i)
            send_script.push_back([code] { throw socket_error(code); });
    }
    // Needed only to put successes ahead of a failure: deliver(2) followed by fail_sends(code)
    // passes two messages and fails the third.
    void deliver(int times = 1) {
        for (int i = 0; i < times; ++i)
            send_script.push_back([] {});
    }

    // Leaves the log empty, so two calls never return the same message; made and closed keep
    // counting.
    std::vector<Sent> take() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }

    ClientFactory factory();
};

class FakeClient final : public OscClient {
public:
    FakeClient(FakeNet &net, int id, std::string host, int port)
        : _net(net), _id(id), _host(std::move(host)), _port(port) {}
    // Takes one scripted action per message, in order, as a socket takes one datagram each.
    void send_batch(std::span<const OutMessage> msgs, std::size_t &sent) override {
        // Holds the number delivered so far even when an action throws. With two deliveries and
        // then a failure the caller finds 2 here and knows the third message is the one that
        // failed.
        sent = 0;
        for (const OutMessage &m : msgs) {
            std::function<void()> action;
            {
                std::lock_guard lock(_net.mutex);
                ++_net.batch_messages;
                if (!_net.send_script.empty()) {
                    action = std::move(_net.send_script.front());
                    _net.send_script.pop_front();
                }
            }
            // A throw here leaves the loop before the message is recorded: later messages take no
            // action from the script, and the batch is not counted below.
            if (action)
                action();
            std::lock_guard lock(_net.mutex);
            _net.sent.push_back({_id, _host, _port, *m.address, *m.value});
            ++sent;
        }
        std::lock_guard lock(_net.mutex);
        ++_net.batches;
    }
    void close() override {
        std::lock_guard lock(_net.mutex);
        ++_net.closed;
    }

private:
    FakeNet &_net;
    int _id;
    std::string _host;
    int _port;
};

inline ClientFactory FakeNet::factory() {
    return [this](const std::string &host, int port) -> std::unique_ptr<OscClient> {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex);
            if (!create_script.empty()) {
                action = std::move(create_script.front());
                create_script.pop_front();
            }
        }
        if (action)
            action();
        // The id is taken only after the scripted action returned. If the first creation throws,
        // the next client made still gets id 1.
        std::lock_guard lock(mutex);
        return std::make_unique<FakeClient>(*this, ++made, host, port);
    };
}

// The engine link over a frame the test sets.
struct FakeEngine {
    std::mutex mutex;
    FrameValues fv;
    double target = -23.0;
    int saved_groups = 1;
    std::function<void()> on_frame; // runs inside osc_frame (a latch, a failure)

    EngineLink link() {
        return {[this] {
                    std::function<void()> hook;
                    {
                        std::lock_guard lock(mutex);
                        hook = on_frame;
                    }
                    if (hook)
                        hook();
                    // The frame is copied after the hook has run, so what the hook changes is
                    // already in the frame returned.
                    std::lock_guard lock(mutex);
                    return std::pair<FrameValues, double>(fv, target);
                },
                [this] {
                    std::lock_guard lock(mutex);
                    return saved_groups;
                }};
    }
    // n active groups with distinct levels.
    void set_groups(int n) {
        std::lock_guard lock(mutex);
        // Rebuilds the groups from nothing, so edits a test made to a single group are lost; n = 0
        // leaves none active.
        fv.groups.clear();
        for (int g = 1; g <= n; ++g) {
            GroupValues v;
            v.name = "G" + std::to_string(g);
            // Group 1 gets m -21, s -22 and i -23; each further group lies 1 lower.
            v.m = -20.0 - g;
            v.s = -21.0 - g;
            v.i = -22.0 - g;
            v.tp = -3.0;
            v.tpmax = -1.0;
            fv.groups.push_back(v);
        }
    }
    // n counts from 1: slot 1 is midi[0]. Zero would wrap to a huge index.
    void set_slot(int n, double v) {
        std::lock_guard lock(mutex);
        fv.midi[static_cast<std::size_t>(n - 1)] = v;
    }
};

inline Destination destination(std::string id, std::string host = "127.0.0.1", int port = 9000,
                               bool enabled = true) {
    Destination d;
    d.id = std::move(id);
    d.host = std::move(host);
    d.port = port;
    d.enabled = enabled;
    return d;
}

// Unnamed fields such as out_min, out_max and text keep Route's defaults; tests set them on the
// result.
inline Route route(std::string key, std::string address, std::string send = "change",
                   std::string type = "float", std::string trigger = "pulse") {
    Route r;
    r.key = std::move(key);
    r.address = std::move(address);
    r.send = std::move(send);
    r.type = std::move(type);
    r.trigger = std::move(trigger);
    return r;
}

inline OscConfig config_of(std::vector<Destination> dests) {
    OscConfig c;
    c.destinations = std::move(dests);
    return c;
}

} // namespace fake
} // namespace brenvik::osc

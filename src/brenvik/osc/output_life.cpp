#include "brenvik/base/log.h"
#include "brenvik/osc/output.h"

#include <algorithm>

namespace brenvik::osc {

OscOutput::~OscOutput() {
    try {
        stop(false);
    } catch (const std::exception &e) {
        log_exception("OSC の送信の停止でエラー", e);
    }
}

void OscOutput::start() {
    Lock lock(_life_lock);
    if (_thread && _thread->running())
        return;
    ++_gen;
    _stopped = false;
    // Each run has its own event: a worker that outlives its join still sees its own stop.
    _thread =
        std::make_shared<Worker>("quorvel-osc-out", [this](const Event &stop) { _loop(stop); });
    _thread->start();
}

void OscOutput::_loop(const Event &stop) {
    ++_loops_running;
    double next_at = _clock();
    while (!stop.is_set()) {
        const double wait = _loop_step(next_at);
        if (wait == SLEEP) {
            // Woken by a configuration change or by stop, which sets this run's event first.
            _sleeping = true;
            _wake.wait();
            _wake.clear();
            _sleeping = false;
        } else if (wait > 0.0) {
            stop.wait_for(wait);
        }
    }
    --_loops_running;
}

double OscOutput::_loop_step(double &next_at) {
    const double now = _clock();
    if (now < next_at)
        return std::min(next_at - now, 0.02);
    next_at = next_slot(next_at, now, TICK_SEC);
    try {
        tick(now);
    } catch (const std::exception &e) {
        if (_loop_log.allow(now))
            log_exception("OSC の送信でエラー（この刻みは飛ばして続けます）", e);
        return 0.0;
    } catch (...) {
        if (_loop_log.allow(now))
            log_error("OSC の送信でエラー（この刻みは飛ばして続けます）");
        return 0.0;
    }
    return _all_off ? SLEEP : 0.0;
}

void OscOutput::stop(bool send_offline) {
    std::uint64_t gen = 0;
    std::shared_ptr<Worker> worker; // kept to the end, so that it is never destroyed under a lock
    {
        Lock lock(_life_lock);
        gen = _gen;
        worker = _thread;
    }
    // Sets the run's event, wakes a sleeping loop, joins unless called from the worker itself.
    if (worker) {
        worker->request_stop();
        _wake.set();
        worker->stop(STOP_JOIN_SEC);
    }
    {
        Lock lock(_life_lock);
        if (_gen != gen)
            return; // a start came in: the new run stays untouched
        _thread.reset();
    }
    Lock cfg(_cfg_lock); // waits for a tick still running after the join timed out
    Lock life(_life_lock);
    if (_gen != gen)
        return;
    if (send_offline && !_stopped)
        _send_offline_locked();
    _stopped = true;
    for (auto &entry : _states) {
        entry.second->close();
        entry.second->idle = true;
    }
    _publish_brief_locked();
}

void OscOutput::_send_offline_locked() {
    const int groups =
        _last_groups ? *_last_groups : (_engine.group_count ? _engine.group_count() : 1);
    for (const Destination &dest : _cfg.destinations) {
        if (!dest.enabled || !dest.send_all || dest.host.empty())
            continue;
        DestinationState *st = _state_locked(dest.id);
        if (!st)
            continue;
        try {
            if (!st->client)
                st->client = _client_factory(dest.host, dest.port);
            for (const auto &[address, value] : offline_messages(dest.prefix, groups))
                st->client->send(address, value);
        } catch (const std::system_error &) {
            // The peer is gone or refuses: its remaining offline messages are dropped.
        } catch (const std::exception &e) {
            log_exception("OSC の送り先 " + dest.id + " への停止の通知でエラー", e);
        }
    }
}

} // namespace brenvik::osc

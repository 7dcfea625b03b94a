/*
 * Carries out one step of OSC output: it samples the engine once, flattens the frame, then builds,
 * sends and records a list of messages for each destination. Trigger routes are examined on every
 * tick, while the other routes and the full key set go out only in slots paced by the
 * destination's rate. Control runs from tick through _triggers and _tick_destination to _send and
 * _commit, under _cfg_lock throughout, so the message buffers can be reused between ticks. A value
 * counts as sent only once _commit finds it marked delivered, so an undelivered change still
 * differs from the record and is picked up by a later slot.
 */
#include "brenvik/base/error.h"
#include "brenvik/osc/output.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace brenvik::osc {

namespace {

// The flat value of route j; KeyError for a key OSC cannot send.
const OscValue &flat_value(const FlatMap &flat, const DestinationState &st, std::size_t j) {
    // route_slots runs parallel to dest.routes, so j must index both; _triggers compares their
    // sizes before either caller gets here.
    const std::size_t i = st.route_slots[j].key;
    if (i >= OSC_KEY_COUNT)
        throw KeyError(st.dest.routes[j].key);
    return flat[i];
}

// A trigger samples a text as 0.0.
double trigger_sample(const OscValue &v) {
    if (const auto *d = std::get_if<double>(&v))
        return *d;
    // Integers are widened so that a flag held as 0 or 1 can cross the 0.5 threshold in _triggers.
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*i);
    return 0.0;
}

// Keys with this ending still go out for groups that are not active; the other keys of such groups
// are skipped by _send_all_messages.
bool ends_with_on(std::string_view key) {
    return key.ends_with("_on");
}

// An empty object already in place is kept: making a new one costs an allocation every tick.
void clear_error_args(Json &args) {
    if (!args.is_object() || !args.empty())
        args = Json::object();
}

} // namespace

void OscOutput::tick(double now) {
    Lock lock(_cfg_lock);
    const OscConfig &cfg = _cfg;
    const auto [fv, target] = _engine.osc_frame();
    const FlatMap flat = flatten(fv, target, _now_text());
    const int groups = static_cast<int>(fv.groups.size());
    // Kept for _send_offline_locked, which then need not ask the engine for the group count during
    // a stop.
    _last_groups = groups;
    // Starts true, so an empty destination list also counts as all off and lets the loop sleep.
    bool all_off = true;
    for (const Destination &dest : cfg.destinations) {
        all_off = all_off && !dest.enabled;
        DestinationState *st = _state_locked(dest.id);
        // Thrown outside the try: _crash needs a state to write to, so a missing one ends the
        // whole tick.
        if (!st)
            throw KeyError(dest.id);
        // Caught per destination, so an error in one does not keep the following ones from their
        // tick.
        try {
            // Runs before the enabled check, so while ticks go on a disabled destination keeps its
            // trigger levels current and a rise during that time is not reported later.
            const std::vector<const Route *> rising = _triggers(*st, dest, flat);
            _tick_destination(*st, dest, flat, groups, rising, now);
        } catch (const std::exception &e) {
            _crash(*st, e, now);
        }
    }
    _publish_changed_locked();
    _all_off = all_off;
}

// Finds the trigger routes whose value went from below 0.5 to 0.5 or above since the last call:
// 0.2 to 0.5 is a rise, 0.5 to 0.9 is not. The returned pointers lead into dest.routes and hold
// only while the configuration stays locked.
std::vector<const Route *> OscOutput::_triggers(DestinationState &st, const Destination &dest,
                                                const FlatMap &flat) {
    std::vector<const Route *> rising;
    // Both init marks are used up by this one call. It records the present levels as a baseline
    // without reporting a rise, so a level that is already high does not fire.
    const bool init_all = st.trig_init_all;
    st.trig_init_all = false;
    std::unordered_set<Route> init_rows;
    if (!st.trig_init_routes.empty())
        init_rows = std::exchange(st.trig_init_routes, {});
    // Only the sizes are compared, so swapping a route without changing the count does not rebuild
    // the slots here.
    if (st.route_slots.size() != dest.routes.size())
        st.cache_routes();
    for (std::size_t j = 0; j < dest.routes.size(); ++j) {
        const Route &r = dest.routes[j];
        if (r.send != "trigger")
            continue;
        const double v = trigger_sample(flat_value(flat, st, j));
        // The map is keyed by the route's value, so identical trigger routes share an entry: the
        // first takes the rise, and its twin then finds prev equal to v and stays quiet.
        const auto [it, first] = st.trig_prev.try_emplace(r, v);
        const double prev = it->second;
        it->second = v;
        if (init_all || first || init_rows.contains(r))
            continue;
        if (prev < 0.5 && 0.5 <= v)
            rising.push_back(&r);
    }
    return rising;
}

void OscOutput::_tick_destination(DestinationState &st, const Destination &dest,
                                  const FlatMap &flat, int groups,
                                  const std::vector<const Route *> &rising, double now) {
    // Pending releases are dropped here, and next_send_at follows now so that the first tick after
    // enabling is already due.
    if (!dest.enabled) {
        st.status = "off";
        st.error_code.clear();
        clear_error_args(st.error_args);
        st.pulse_due.clear();
        st.next_send_at = now;
        st.idle = true;
        return;
    }
    if (dest.host.empty()) {
        st.status = "error";
        st.error_code = "host_missing";
        clear_error_args(st.error_args);
        st.idle = true;
        return;
    }
    if (!st.client) {
        // While waiting to reconnect, this tick's rises are lost, but pulse_due is left alone, so
        // a release still owed can go out later.
        if (st.reconnect_at && now < *st.reconnect_at) {
            st.idle = true;
            return;
        }
        try {
            st.client = _client_factory(dest.host, dest.port);
        } catch (const std::system_error &e) {
            _fail(st, e, now);
            st.idle = true;
            return;
        }
        st.reconnect_at.reset();
    }
    // The statistics window restarts after a pause; otherwise the idle time would be averaged into
    // the rates.
    if (st.idle) {
        st.idle = false;
        st.ticks = 0;
        st.messages = 0;
        st.win_start = now;
        st.ticks_per_s = 0.0;
        st.messages_per_s = 0.0;
    }

    std::vector<Message> &msgs = _msgs;
    msgs.clear();
    // Gates only the paced part below; releases and presses go out on whichever tick they arise.
    const bool due = now >= st.next_send_at;
    // The releases leave pulse_due before it is replaced; the messages point into this copy.
    const std::vector<Route> releases = std::exchange(st.pulse_due, {});
    // Releases are queued ahead of new presses. Rec::pulse lets _commit queue a release again if
    // it was not delivered, whereas a press is marked Rec::none and is not retried.
    for (const Route &r : releases)
        msgs.push_back({&r.address, edge_value(r, false), Rec::pulse, 0, &r});
    std::vector<Route> next_due;
    for (const Route *r : rising) {
        msgs.push_back({&r->address, edge_value(*r, true), Rec::none, 0, nullptr});
        if (r->trigger == "pulse" && !is_trigger_only(r->type))
            next_due.push_back(*r);
    }

    std::optional<int> groups_commit;
    // Declared outside the block because the messages point into this map until _send returns.
    std::shared_ptr<const AddressMap> addr;
    if (due) {
        // Records check nothing: a rate outside 1..60 must not stop the grid or divide by zero.
        const int rate = std::clamp(dest.rate, RATE_MIN, RATE_MAX);
        st.next_send_at = next_due_slot(st.next_send_at, now, 1.0 / rate);
        ++st.ticks;
        if (dest.send_all) {
            addr = address_map(dest.prefix);
            _send_all_messages(st, dest, flat, groups, *addr, msgs);
            groups_commit = groups;
        }
        for (std::size_t j = 0; j < dest.routes.size(); ++j) {
            const Route &r = dest.routes[j];
            if (r.send == "trigger")
                continue;
            DestinationState::RouteSlot &slot = st.route_slots[j];
            OscValue v = convert(r, slot.spec, flat_value(flat, st, j));
            if (!slot.sent) {
                // Identical routes share one entry; another one may have made it.
                const auto it = st.route_sent.find(r);
                if (it != st.route_sent.end())
                    slot.sent = &it->second;
            }
            // The comparison uses the converted value against the last delivered one, so a change
            // that failed to go out is tried again in the next slot if it still differs.
            if (r.send == "always" || !slot.sent || !same(*slot.sent, v))
                msgs.push_back({&r.address, std::move(v), Rec::route, 0, &r, j});
        }
    }
    // Must precede _send: _commit appends undelivered releases to pulse_due, and assigning
    // afterwards would wipe them out.
    st.pulse_due = std::move(next_due);
    _send(st, msgs, now, due, groups_commit);

    if (now - st.win_start >= STATS_SEC) {
        // ticks counts due slots, not calls. For example, 60 slots and 300 messages over a span of
        // 2.0 s give 30 and 150 per second.
        const double span = now - st.win_start;
        st.ticks_per_s = static_cast<double>(st.ticks) / span;
        st.messages_per_s = static_cast<double>(st.messages) / span;
        st.ticks = 0;
        st.messages = 0;
        st.win_start = now;
    }
}

// Queues changed keys first, then a rolling portion of all keys, so a receiver that missed a
// datagram gets the value again without a change.
void OscOutput::_send_all_messages(DestinationState &st, const Destination &dest,
                                   const FlatMap &flat, int groups, const AddressMap &addr,
                                   std::vector<Message> &msgs) {
    // Groups active at the last delivered slot and not now: their keys go out once more.
    const int shrink_to = st.groups_sent && groups < *st.groups_sent ? *st.groups_sent : 0;
    std::array<bool, OSC_KEY_COUNT> done{};
    for (std::size_t i = 0; i < OSC_KEY_COUNT; ++i) {
        // A group number of 0 means the key belongs to no group and is not subject to the group
        // count.
        const int n = GROUP_OF[i];
        const bool inactive = n > 0 && n > groups;
        // With 3 groups now and 5 at the last delivered slot, all keys of groups 4 and 5 are
        // forced, even if unchanged, while group 6 sends only its _on keys.
        const bool forced = inactive && n <= shrink_to;
        if (inactive && !forced && !ends_with_on(OSC_KEYS[i]))
            continue;
        const OscValue &v = flat[i];
        if (!forced && st.sent[i] && same(*st.sent[i], v))
            continue;
        msgs.push_back({&addr[i], v, Rec::key, i, nullptr});
        done[i] = true;
    }
    const int rate = std::clamp(dest.rate, RATE_MIN, RATE_MAX);
    // Rounded up so that one second of slots covers the whole key set: 100 keys at rate 30 would
    // give (100 + 29) / 30 = 4 keys a slot, a full round in 25 slots.
    const std::size_t step =
        (OSC_KEY_COUNT + static_cast<std::size_t>(rate) - 1) / static_cast<std::size_t>(rate);
    for (std::size_t j = 0; j < step; ++j) {
        const std::size_t i = (st.resend_pos + j) % OSC_KEY_COUNT;
        const int n = GROUP_OF[i];
        if (n > 0 && n > groups && !ends_with_on(OSC_KEYS[i]))
            continue;
        if (done[i])
            continue;
        msgs.push_back({&addr[i], flat[i], Rec::key, i, nullptr});
    }
    // Advances past skipped keys too, and wraps: with 100 keys, position 98 and step 4 visit 98,
    // 99, 0 and 1, and the next slot starts at 2.
    st.resend_pos = (st.resend_pos + step) % OSC_KEY_COUNT;
}

// Each way out runs _commit first, so messages that did leave are recorded even when a later one
// fails.
void OscOutput::_send(DestinationState &st, std::vector<Message> &msgs, double now, bool due,
                      std::optional<int> groups_commit) {
    _out.clear();
    // _out points into msgs, which must not grow or move until the sending is done.
    for (const Message &m : msgs)
        _out.push_back({m.address, &m.value});
    const auto mark = [&msgs](std::size_t from, std::size_t n) {
        for (std::size_t i = from; i < from + n; ++i)
            msgs[i].delivered = true;
    };
    std::optional<std::size_t> too_long; // the first message skipped
    std::size_t delivered = 0;
    // If message 3 of 10 (counted from 0) is too long, the first call delivers 0 to 2, bad becomes
    // 3, and the next call resumes at 4.
    for (std::size_t from = 0; from < msgs.size();) {
        std::size_t sent = 0;
        try {
            st.client->send_batch(std::span<const OutMessage>(_out).subspan(from), sent);
            mark(from, sent);
            delivered += sent;
            break;
        } catch (const std::system_error &e) {
            mark(from, sent);
            delivered += sent;
            const std::size_t bad = from + sent;
            // A datagram the path cannot carry says nothing about the peer: the rest still go.
            if (bad >= msgs.size() || !is_message_too_long_errno(error_number(e))) {
                _commit(st, msgs);
                _fail(st, e, now);
                return;
            }
            if (!too_long)
                too_long = bad;
            from = bad + 1;
        } catch (...) {
            mark(from, sent);
            _commit(st, msgs);
            throw;
        }
    }
    _commit(st, msgs);
    if (delivered > 0)
        st.last_ok_at = now;
    if (too_long) {
        // Forced keys stay forced until a slot delivers them all.
        _too_long(st, *msgs[*too_long].address, now);
        return;
    }
    if (groups_commit)
        st.groups_sent = groups_commit;
    // A failure stays shown for a quiet second, whether or not this list had messages: on a
    // connected socket every other send to a closed port succeeds.
    const bool quiet = !st.last_fail_at || now - *st.last_fail_at >= QUIET_AFTER_FAIL_SEC;
    // A destination coming from "off" shows "sending" at once, even shortly after a failure.
    if (!(quiet || st.status == "off"))
        return;
    // Nothing was sent and no slot was due, so there is no ground for changing the status.
    if (msgs.empty() && !due)
        return;
    st.status = "sending";
    st.error_code.clear();
    clear_error_args(st.error_args);
}

// Turns delivery marks into records: a delivered key or route value becomes the baseline for later
// comparisons, and an undelivered one leaves the old baseline standing.
void OscOutput::_commit(DestinationState &st, const std::vector<Message> &msgs) {
    for (const Message &m : msgs) {
        if (m.delivered) {
            // The check against pulse_due keeps one release per route when a new press of the same
            // route has already queued its own.
            ++st.messages;
            if (m.rec == Rec::key)
                st.sent[m.key] = m.value;
            else if (m.rec == Rec::route)
                st.route_slots[m.route_index].sent = &(st.route_sent[*m.route] = m.value);
        } else if (m.rec == Rec::pulse && std::find(st.pulse_due.begin(), st.pulse_due.end(),
                                                    *m.route) == st.pulse_due.end()) {
            st.pulse_due.push_back(*m.route);
        }
    }
}

} // namespace brenvik::osc

/*
 * Keeps one send state per configured destination in step with the configuration, computes send
 * slots and turns send failures into status. The constructor and set_config both go through
 * _sync_states_locked, which matches states by id, forgets only as much sent memory as the change
 * demands, and publishes every block. The failure handlers only alter a state; its new status
 * becomes visible when a block is next published. Published blocks are copies under their own
 * lock, so readers do not touch the states.
 */
#include "brenvik/osc/output.h"

#include "brenvik/base/log.h"
#include "brenvik/base/text.h"
#include "brenvik/base/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace brenvik::osc {

const std::array<int, 8> UNREACHABLE_ERRNOS{ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH,
                                            10054,      10061,        10065,        10051};
const std::array<int, 2> BROADCAST_DENIED_ERRNOS{EACCES, 10013};
const std::array<int, 2> MESSAGE_TOO_LONG_ERRNOS{EMSGSIZE, 10040};

namespace {

template <std::size_t N> bool in_set(const std::array<int, N> &set, std::optional<int> code) {
    return code && std::find(set.begin(), set.end(), *code) != set.end();
}

} // namespace

bool is_unreachable_errno(std::optional<int> code) {
    return in_set(UNREACHABLE_ERRNOS, code);
}

bool is_broadcast_denied_errno(std::optional<int> code) {
    return in_set(BROADCAST_DENIED_ERRNOS, code);
}

bool is_message_too_long_errno(std::optional<int> code) {
    return in_set(MESSAGE_TOO_LONG_ERRNOS, code);
}

std::unique_ptr<OscClient> default_client_factory(const std::string &host, int port) {
    return std::make_unique<UdpClient>(host, port, true);
}

void close_client(OscClient &client) {
    try {
        client.close();
    } catch (const std::system_error &) {
        // The socket is gone either way.
    }
}

// Zero means success in an error code, so it becomes none; _fail then matches no error set and
// reports "socket".
std::optional<int> error_number(const std::system_error &e) {
    const int code = e.code().value();
    if (code == 0)
        return std::nullopt;
    return code;
}

// With slot 0, period 1 and now 2.5, the lag is 2.5, k is 2 and the result is 3.
double next_slot(double slot, double now, double period) {
    const double lag = now - slot;
    double next = slot + period;
    if (lag > period) {
        // Counted in double: a clock jump of any size cannot overflow an integer.
        const double k = std::floor(lag / period);
        next = slot + (k + 1.0) * period;
    }
    // Covers a slot equal to now (slot 0, period 1, now 1 gives 1, then 2) and rounding in the
    // jump above. Bounded, because adding a tiny period to a huge time may change nothing.
    for (int i = 0; next <= now && i < 4; ++i)
        next += period;
    // Far from the origin a period may be lost in rounding: still strictly after now.
    if (next <= now)
        next = std::max(now + period, std::nextafter(now, HUGE_VAL));
    return next;
}

double next_due_slot(double slot, double now, double period) {
    return next_slot(slot, now - period, period);
}

// ---- DestinationState ----

DestinationState::DestinationState(Destination d, double now)
    : dest(std::move(d)), next_send_at(now), last_ok_at(now), win_start(now) {
    cache_routes();
}

// The slots point into route_sent. Insertions leave those pointers valid, but erasing an entry
// does not, so this must run again after each erasure and before the slots are next used.
void DestinationState::cache_routes() {
    route_slots.assign(dest.routes.size(), RouteSlot{});
    for (std::size_t j = 0; j < dest.routes.size(); ++j) {
        const Route &r = dest.routes[j];
        RouteSlot &slot = route_slots[j];
        slot.key = osc_key_index(r.key).value_or(OSC_KEY_COUNT);
        slot.spec = SPEC_BY_KEY.find(r.key);
        const auto it = route_sent.find(r);
        slot.sent = it == route_sent.end() ? nullptr : &it->second;
    }
}

void DestinationState::forget_all() {
    forget_send_all();
    route_sent.clear();
    // The clear above left the cached sent pointers dangling; this resets them to null.
    cache_routes();
    trig_init_all = true;
}

void DestinationState::forget_send_all() {
    sent.fill(std::nullopt);
    resend_pos = 0;
}

// Leaves status and reconnect_at alone, so callers set them as their case needs. Calling it
// without a client does nothing.
void DestinationState::close() {
    if (!client)
        return;
    close_client(*client);
    client.reset();
}

Json DestinationState::brief() const {
    Json b = Json::object();
    b["status"] = status;
    b["ticks_per_s"] = round_to(ticks_per_s, 1);
    // Truncated toward zero; the rate is never negative or beyond range.
    b["messages_per_s"] = static_cast<long long>(std::trunc(messages_per_s));
    b["error_code"] = error_code;
    b["error_args"] = error_args;
    return b;
}

// Compares the unrounded rates, so a change too small to show still republishes. A field added to
// brief() must also be added here and in publish().
bool DestinationState::brief_changed() const {
    return !shown.valid || status != shown.status || error_code != shown.error_code ||
           ticks_per_s != shown.ticks_per_s || messages_per_s != shown.messages_per_s ||
           error_args != shown.error_args;
}

Json DestinationState::publish() {
    shown.valid = true;
    shown.status = status;
    shown.error_code = error_code;
    shown.error_args = error_args;
    shown.ticks_per_s = ticks_per_s;
    shown.messages_per_s = messages_per_s;
    return brief();
}

// ---- OscOutput: configuration and status ----

OscOutput::OscOutput(EngineLink engine, OscConfig cfg, MonotonicClock clock,
                     std::function<std::string()> now_text, ClientFactory client_factory)
    : _engine(std::move(engine)), _clock(std::move(clock)), _now_text(std::move(now_text)),
      _client_factory(std::move(client_factory)), _cfg(std::move(cfg)) {
    Lock lock(_cfg_lock);
    _sync_states_locked(_cfg, nullptr, _clock());
}

OscConfig OscOutput::config() const {
    Lock lock(_cfg_lock);
    return _cfg;
}

void OscOutput::set_config(OscConfig cfg) {
    Lock lock(_cfg_lock);
    // The old configuration is kept until the reconciliation is over, as changes are found by
    // comparing both records.
    OscConfig old = std::move(_cfg);
    _cfg = std::move(cfg);
    _sync_states_locked(_cfg, &old, _clock());
    // Under the lock: a tick that begins after it sees this configuration.
    _wake.set();
}

Json OscOutput::brief() const {
    Lock lock(_brief_lock);
    return _brief;
}

// The state is held by unique_ptr, so the pointer survives growth of _states but not removal of
// its entry.
DestinationState *OscOutput::_state_locked(const std::string &id) {
    for (auto &[key, st] : _states)
        if (key == id)
            return st.get();
    return nullptr;
}

void OscOutput::_sync_states_locked(const OscConfig &cfg, const OscConfig *old, double now) {
    auto old_record = [old](const std::string &id) -> const Destination * {
        if (!old)
            return nullptr;
        for (const Destination &d : old->destinations)
            if (d.id == id)
                return &d;
        return nullptr;
    };
    for (const Destination &dest : cfg.destinations) {
        DestinationState *st = _state_locked(dest.id);
        if (!st) {
            _states.emplace_back(dest.id, std::make_unique<DestinationState>(dest, now));
            continue;
        }
        const Destination *rec = old_record(dest.id);
        // An id that occurs twice in the new configuration may have no old record; the state just
        // made for it then supplies the previous one.
        const Destination prev = rec ? *rec : st->dest;
        // Switching on or re-aiming means the receiver may hold none of the earlier values, so all
        // memory goes and a pending reconnect delay is dropped. Switching off alone enters neither
        // branch.
        if ((dest.enabled && !prev.enabled) || dest.host != prev.host || dest.port != prev.port) {
            st->close();
            st->reconnect_at.reset();
            st->forget_all();
        } else if (dest.prefix != prev.prefix || (dest.send_all && !prev.send_all)) {
            // Send-all values have to go out again under the new prefix, or because send-all was
            // just switched on; route memory stays.
            st->forget_send_all();
        }
        // The order matters: _sync_routes may erase route_sent entries, and cache_routes then
        // needs both the new dest and the pruned map.
        _sync_routes(*st, prev, dest);
        st->dest = dest;
        st->cache_routes();
    }
    auto gone = [&cfg](const auto &entry) {
        return std::none_of(cfg.destinations.begin(), cfg.destinations.end(),
                            [&entry](const Destination &d) { return d.id == entry.first; });
    };
    for (auto &entry : _states)
        if (gone(entry))
            entry.second->close();
    std::erase_if(_states, gone);
    _publish_brief_locked();
}

// Routes compare as whole values, so an edited route counts as one removed and one added.
// Reordering changes neither set and keeps all memory; the caller's cache_routes realigns the
// slots.
void OscOutput::_sync_routes(DestinationState &st, const Destination &prev,
                             const Destination &dest) {
    if (dest.routes == prev.routes)
        return;
    const std::unordered_set<Route> before(prev.routes.begin(), prev.routes.end());
    const std::unordered_set<Route> after(dest.routes.begin(), dest.routes.end());
    for (const Route &r : before) {
        if (after.contains(r))
            continue;
        st.route_sent.erase(r);
        st.trig_prev.erase(r);
    }
    for (const Route &r : after) {
        if (before.contains(r))
            continue;
        st.route_sent.erase(r);
        st.trig_init_routes.insert(r);
    }
}

void OscOutput::_publish_brief_locked() {
    Json blocks = Json::object();
    for (const auto &[id, st] : _states)
        blocks[id] = st->publish();
    // Taken only after the blocks are built, so brief() waits for no more than the move. Replacing
    // the whole object also drops removed ids.
    Lock lock(_brief_lock);
    _brief = std::move(blocks);
}

void OscOutput::_publish_changed_locked() {
    _changed.clear();
    // Indexes stay valid until the loop below because the configuration lock keeps _states
    // unchanged.
    for (std::size_t i = 0; i < _states.size(); ++i)
        if (_states[i].second->brief_changed())
            _changed.emplace_back(i, _states[i].second->publish());
    if (_changed.empty())
        return;
    Lock lock(_brief_lock);
    for (auto &[i, block] : _changed)
        _brief[_states[i].first] = std::move(block);
}

// ---- failure handling ----

void OscOutput::_too_long(DestinationState &st, const std::string &address, double now) {
    const std::string shown(utf8::head(address, 64));
    st.last_fail_at = now;
    st.status = "error";
    st.error_code = "message_too_long";
    // The arguments are rebuilt only when the shown address differs. is_object comes first, since
    // value() throws on other JSON types.
    if (!st.error_args.is_object() || st.error_args.size() != 1 ||
        st.error_args.value("address", "") != shown)
        st.error_args = Json{{"address", shown}};
    // Only the log line is rate-limited; the status above is already set. The client stays open,
    // as the fault lies with one message.
    if (!st.too_long_log.allow(now))
        return;
    log_warning("OSC の送り先 " + st.dest.id + " へのメッセージ " + shown +
                " は大きすぎて送れないので飛ばします");
}

void OscOutput::_fail(DestinationState &st, const std::system_error &e, double now) {
    const std::optional<int> code = error_number(e);
    st.last_fail_at = now;
    if (is_unreachable_errno(code)) {
        st.status = "unreachable";
        st.error_code.clear();
        st.error_args = Json::object();
        // The socket is kept at first. With last_ok_at 10, a failure at 11.9 keeps it and one at
        // 12 closes it, allowing a new client at once. Resetting last_ok_at restarts the count, so
        // failures alone cause no further reset before 14.
        if (now - st.last_ok_at >= UNREACHABLE_RESET_SEC) {
            st.close();
            st.reconnect_at = now;
            st.last_ok_at = now;
        }
        return;
    }
    // Other errors drop the client at once and hold off a new one for RECONNECT_SEC.
    st.status = "error";
    st.error_code = is_broadcast_denied_errno(code) ? "broadcast_denied" : "socket";
    st.error_args = Json{{"error", e.what()}};
    st.close();
    st.reconnect_at = now + RECONNECT_SEC;
}

// The state is fully updated before the log limit is asked, so a suppressed line does not affect
// recovery.
void OscOutput::_crash(DestinationState &st, const std::exception &e, double now) {
    st.status = "error";
    st.error_code = "socket";
    st.error_args = Json{{"error", describe(e)}};
    st.last_fail_at = now;
    st.close();
    st.reconnect_at = now + RECONNECT_SEC;
    if (!st.crash_log.allow(now))
        return;
    // The text states the delay as one second, so it must change together with RECONNECT_SEC.
    log_exception("OSC の送り先 " + st.dest.id + " でエラー（この送り先は 1 秒後にやり直します）",
                  e);
}

} // namespace brenvik::osc

/*
 * Applies edits to the OSC settings and reports the state of receiving and sending as JSON. An
 * edit works on a copy of the configuration and reaches the held one through _commit, so a throw
 * from validation or saving leaves settings, sender, receiver and revision as they were. Replies
 * are built under the same lock hold as the edit, so the revision in them belongs to that edit.
 * Once either stop call has set _closed, edits throw.
 */
#include "brenvik/osc/api.h"

#include "brenvik/osc/net.h"
#include "brenvik/osc/values.h"

#include <algorithm>

namespace brenvik::osc {

// Json::object() makes error_args an empty object; bare braces would give null.
const Json EMPTY_STATUS = {{"status", "off"},
                           {"ticks_per_s", 0.0},
                           {"messages_per_s", 0},
                           {"error_code", ""},
                           {"error_args", Json::object()}};

OscApi::OscApi(OscStore &store, OscConfig cfg, OscOutput &output, ReceiverFactory receiver_factory,
               std::function<long long()> dropped, MonotonicClock clock,
               std::function<std::vector<std::string>()> local_ips)
    : _store(store), _cfg(std::move(cfg)), _output(output),
      _receiver_factory(std::move(receiver_factory)), _dropped(std::move(dropped)),
      _clock(std::move(clock)), _lookup_ips(std::move(local_ips)) {
    // The qualified name is needed: a bare local_ips here would mean the constructor's parameter.
    if (!_lookup_ips)
        _lookup_ips = [] { return osc::local_ips(); };
}

OscApi::~OscApi() = default;

void OscApi::start(int ui_port) {
    Lock lock(_lock);
    // Kept because later receive edits hand it to receive_update.
    _ui_port = ui_port;
    // The default receive port would clash with the web server moved onto it: the next port,
    // in memory only, until a commit saves the whole configuration.
    if (_store.receive_port_missing() && _cfg.receive.port == ui_port)
        _cfg.receive.port = ui_port + 1;
    // The configuration goes in before the start, with the port already settled: a web server on
    // 8080 and an unsaved default of 8080 give 8081 here.
    _output.set_config(_cfg);
    _output.start();
    if (_cfg.receive.enabled)
        _start_receiver();
}

void OscApi::stop_receiver() {
    Lock lock(_lock);
    // Set under the lock, so an edit has either finished before this or will be refused; none can
    // start the receiver again afterwards.
    _closed = true;
    _stop_receiver();
}

void OscApi::stop_output(bool send_offline) {
    {
        Lock lock(_lock);
        _closed = true;
    }
    // The sender's stop waits for a tick, which may wait for the engine: never under our lock.
    _output.stop(send_offline);
}

Json OscApi::update_receive(const Json &body) {
    Lock lock(_lock);
    _check_open();
    // Anything but an object is an empty edit.
    const ReceiveConfig next = receive_update(_cfg.receive, body, _ui_port);
    // The commit comes before the receiver is touched: when the save fails, the old receiver goes
    // on with the old settings.
    if (next != _cfg.receive) {
        OscConfig changed = _cfg;
        changed.receive = next;
        _commit(changed);
        if (next.enabled)
            _start_receiver();
        else
            _stop_receiver();
    } else if (next.enabled && (!_receiver || _receiver->status() != "listening")) {
        _start_receiver(); // the same settings again retry a receiver that is not listening
    }
    // Built after the receiver step, so the status shows the outcome of the restart or stop.
    Json reply = Json::object();
    reply["ok"] = true;
    reply["receive"] = _receive_block();
    reply["rev"] = _rev;
    return reply;
}

Json OscApi::destinations(const Json &body) {
    Lock lock(_lock);
    _check_open();
    // A missing action or one that is not text becomes an empty string, which matches no action
    // and ends in BadValue.
    const Json *action = body.is_object() && body.contains("action") ? &body["action"] : nullptr;
    const std::string act = action && action->is_string() ? action->get<std::string>() : "";
    Json reply = Json::object();
    reply["ok"] = true;
    if (act == "add") {
        if (_cfg.destinations.size() >= DEST_MAX)
            throw TooMany("destinations");
        Destination dest;
        // Ids address the status blocks and the edits: never two alike.
        do
            dest.id = new_id();
        while (std::any_of(_cfg.destinations.begin(), _cfg.destinations.end(),
                           [&](const Destination &d) { return d.id == dest.id; }));
        OscConfig changed = _cfg;
        changed.destinations.push_back(dest);
        _commit(changed);
        reply["id"] = dest.id;
        reply["rev"] = _rev;
        return reply;
    }
    if (act != "update" && act != "delete")
        throw BadValue("action");
    // body is surely an object here, since act would be empty otherwise.
    const Json *id = body.contains("id") ? &body["id"] : nullptr;
    if (!id || !id->is_string() || id->get<std::string>().empty())
        throw BadValue("id");
    const std::string did = id->get<std::string>();
    const auto at = std::find_if(_cfg.destinations.begin(), _cfg.destinations.end(),
                                 [&](const Destination &d) { return d.id == did; });
    if (at == _cfg.destinations.end())
        throw OscNoDestination(did);
    // The iterator belongs to the held list; the index carries its position over to the copy.
    const auto idx = static_cast<std::size_t>(at - _cfg.destinations.begin());
    std::vector<Destination> ds = _cfg.destinations;
    if (act == "delete") {
        ds.erase(ds.begin() + static_cast<std::ptrdiff_t>(idx));
    } else {
        Destination next = destination_update(ds[idx], body);
        // Nothing changed, so the reply carries the current revision and no save takes place.
        if (next == ds[idx]) {
            reply["rev"] = _rev;
            return reply;
        }
        ds[idx] = std::move(next);
    }
    OscConfig changed = _cfg;
    changed.destinations = std::move(ds);
    _commit(changed);
    reply["rev"] = _rev;
    return reply;
}

Json OscApi::snapshot(const Settings &settings) {
    // Both are gathered before the lock is taken, so rev vouches for the receive settings and
    // destinations below, not for these two.
    const std::vector<std::string> ips = _local_ips();
    Json values = describe_values(settings);
    Lock lock(_lock);
    const Json statuses = _output.brief();
    Json body = Json::object();
    body["version"] = VERSION;
    body["receive"] = _receive_block();
    Json dests = Json::array();
    for (const Destination &d : _cfg.destinations) {
        Json entry = d.to_dict();
        const auto s = statuses.find(d.id);
        // Destinations are matched to the sender's statuses by id; a new one may have no entry
        // yet.
        entry["status"] = s != statuses.end() ? *s : EMPTY_STATUS;
        dests.push_back(std::move(entry));
    }
    body["destinations"] = std::move(dests);
    body["local_ips"] = ips;
    body["values"] = std::move(values);
    body["limits"] = {{"destinations", DEST_MAX}, {"routes", ROUTE_MAX}};
    body["rev"] = _rev;
    return body;
}

Json OscApi::brief() {
    Lock lock(_lock);
    Json b = Json::object();
    b["receive"] = _receive_block();
    // The sender's map as it is: unlike snapshot, no placeholder is put in for a destination
    // without a status.
    b["destinations"] = _output.brief();
    b["rev"] = _rev;
    return b;
}

// Returns a copy, so the caller can read it after the lock is released.
OscConfig OscApi::cfg() const {
    Lock lock(_lock);
    return _cfg;
}

long long OscApi::rev() const {
    Lock lock(_lock);
    return _rev;
}

void OscApi::_start_receiver() {
    // The old one stops before the new one is built: it may hold the port.
    _stop_receiver();
    // If the factory throws, no receiver is held, and the status block reads "off" beside enabled
    // = true.
    _receiver = _receiver_factory(_cfg.receive.port, _cfg.receive.allow);
    if (_receiver)
        _receiver->start();
}

void OscApi::_stop_receiver() {
    if (!_receiver)
        return;
    _receiver->stop();
    _receiver.reset();
}

void OscApi::_check_open() const {
    if (_closed)
        throw OscClosed();
}

void OscApi::_commit(const OscConfig &next) {
    _store.save(next); // a failure leaves everything as it was
    // Memory follows the disk, and the revision moves last; the API lock hides the steps in
    // between from readers.
    _cfg = next;
    _output.set_config(next);
    ++_rev;
}

Json OscApi::_receive_block() {
    const ReceiveConfig &r = _cfg.receive;
    Json status;
    if (_receiver) {
        status = _receiver->brief(_clock());
    } else {
        status = Json::object();
        status["status"] = "off";
        // With no receiver running, the port shown is the configured one.
        status["port"] = r.port;
        status["last_source"] = "";
        status["last_age_s"] = nullptr;
        status["filtered"] = 0;
        status["invalid"] = 0;
        status["error"] = "";
    }
    // An error text is passed on only while the status is "error", so an old message does not
    // linger after recovery.
    if (status["status"] != "error")
        status["error"] = "";
    status["dropped"] = _dropped ? _dropped() : 0;
    Json block = Json::object();
    block["enabled"] = r.enabled;
    block["port"] = r.port;
    block["allow"] = r.allow;
    block["status"] = std::move(status);
    return block;
}

std::vector<std::string> OscApi::_local_ips() {
    const double now = _clock();
    {
        std::lock_guard g(_ips_lock);
        // An age from 0 up to but not including 5 s is fresh: a list from 100.0 serves at 104.9
        // but not at 105.0. A negative age, from a clock that went back, counts as stale.
        if (_ips_cache && now - _ips_cache->first >= 0.0 &&
            now - _ips_cache->first < LOCAL_IPS_CACHE_SEC)
            return _ips_cache->second;
    }
    // Looked up with no lock held. Two callers may both do it; each stores a whole pair and the
    // later one stays.
    std::vector<std::string> ips = _lookup_ips();
    std::lock_guard g(_ips_lock);
    // now was read before the lookup, so the time the lookup took counts towards the age.
    _ips_cache.emplace(now, ips);
    return ips;
}

} // namespace brenvik::osc

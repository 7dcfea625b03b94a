#pragma once
// The OSC control API: the one object through which the shell and the web server start, stop,
// configure and watch the OSC side. It owns the configuration in force and the receiver; every
// accepted edit is saved first, then installed into the sender, then the receiver follows.
//
// Locks: the API lock (re-entrant) is taken first; inside it, one after another, the store's
// lock, the sender's configuration, life-cycle and status locks, the receiver's lock and
// whatever `dropped` takes. The sender is stopped with the API lock released. Nothing here
// calls back into the API. No thread of its own: every operation runs on its caller's thread.
#include "brenvik/base/clock.h"
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/model/config.h"
#include "brenvik/osc/output.h"
#include "brenvik/osc/receiver.h"
#include "brenvik/osc/store.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brenvik::osc {

inline constexpr double LOCAL_IPS_CACHE_SEC = 5.0;

// The status block of a destination for which the sender has published none. Copied, never
// handed out itself.
extern const Json EMPTY_STATUS;

// Edits refused once the API is stopping.
class OscClosed : public std::runtime_error {
public:
    OscClosed() : std::runtime_error("OSC is stopping") {}
};

// No destination has this id; what() is the id.
class OscNoDestination : public KeyError {
public:
    explicit OscNoDestination(const std::string &id) : KeyError(id), _id(id) {}
    const std::string &id() const { return _id; }

private:
    std::string _id;
};

// A new, unstarted receiver for a port and an allow list; the factory picks the bind host.
using ReceiverFactory =
    std::function<std::unique_ptr<Receiver>(int port, const std::vector<std::string> &allow)>;

class OscApi {
public:
    // store and output must outlive the API. dropped: OSC events dropped after reception (none:
    // 0). local_ips: this machine's IPv4 texts (injected by tests). Starts nothing, touches no
    // file.
    OscApi(OscStore &store, OscConfig cfg, OscOutput &output, ReceiverFactory receiver_factory,
           std::function<long long()> dropped = {}, MonotonicClock clock = steady_clock(),
           std::function<std::vector<std::string>()> local_ips = {});
    // Stops the receiver; the sender is its owner's to stop.
    ~OscApi();
    OscApi(const OscApi &) = delete;
    OscApi &operator=(const OscApi &) = delete;

    // Once, with the web server's bound port: when the file gave no receive port and the one
    // held equals ui_port, receiving moves to ui_port + 1 in memory (nothing saved, rev
    // unchanged); then the sender gets the configuration and starts, and the receiver starts
    // when receiving is enabled. Throws what the sender or the receiver factory throw.
    void start(int ui_port);
    // Closes the API for edits and stops the receiver (bounded), under the API lock.
    void stop_receiver();
    // Closes the API for edits, then stops the sender with the API lock released. Must not be
    // called with the API lock held.
    void stop_output(bool send_offline = true);

    // POST "/api/osc/receive": any of "enabled", "port", "allow" of body (anything but an object
    // is an empty edit). A change is saved and the receiver restarted or stopped; the unchanged
    // settings retry a receiver that is not listening. {"ok": true, "receive", "rev"}. Throws
    // OscClosed, BadValue, and the save's std::filesystem::filesystem_error unchanged; a refused
    // edit changes nothing.
    Json update_receive(const Json &body);
    // POST "/api/osc/destinations": "action" "add" ({"ok", "id", "rev"}), "update" or "delete"
    // with "id" ({"ok", "rev"}). Checks in this order: closed (OscClosed), action (BadValue
    // "action"; also for a body that is no object), the limit (TooMany "destinations") or the id
    // (BadValue "id"), its existence (OscNoDestination), the members (BadValue, TooMany). An
    // unchanged update saves nothing. The save's error passes unchanged; a refusal changes
    // nothing.
    Json destinations(const Json &body);
    // GET "/api/osc": "version", "receive", "destinations" (each record with its "status"),
    // "local_ips", "values" (for settings' group names), "limits", "rev". The address list and the
    // value list are built outside the API lock.
    Json snapshot(const Settings &settings);
    // The live state's "osc": "receive", "destinations" (the sender's status map), "rev". No I/O.
    Json brief();

    // The configuration in force and its revision (0 at construction, +1 per commit).
    OscConfig cfg() const;
    long long rev() const;
    // The receiver, or none (tests: read while no other call runs).
    const Receiver *receiver() const { return _receiver.get(); }

private:
    using Lock = std::lock_guard<std::recursive_mutex>;

    // All but _local_ips expect the API lock held.
    void _start_receiver();
    void _stop_receiver();
    void _check_open() const;
    void _commit(const OscConfig &next);
    Json _receive_block();
    std::vector<std::string> _local_ips();

    OscStore &_store;
    OscConfig _cfg;
    OscOutput &_output;
    ReceiverFactory _receiver_factory;
    std::function<long long()> _dropped;
    MonotonicClock _clock;
    std::function<std::vector<std::string>()> _lookup_ips;
    std::unique_ptr<Receiver> _receiver;
    long long _rev = 0;
    mutable std::recursive_mutex _lock;
    std::optional<int> _ui_port;
    bool _closed = false;

    // The last address list and its clock time, replaced as one value under its own lock.
    std::mutex _ips_lock;
    std::optional<std::pair<double, std::vector<std::string>>> _ips_cache;
};

} // namespace brenvik::osc

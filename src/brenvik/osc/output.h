#pragma once
// The OSC sender: one send state per configured destination, reconciled with each new
// configuration, the send tick that a worker thread runs 60 times a second, the offline messages
// at stop, and the status blocks it publishes for the control API.
//
// Locks, always in this order: the configuration lock (configuration, states, last_groups; held
// by config, set_config and each tick for their whole run) → the life-cycle lock → the status
// lock (the published blocks only; no other lock is taken inside it). The engine lock is taken
// inside the configuration lock (the frame of a tick), never the other way round.
#include "brenvik/base/clock.h"
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/base/thread.h"
#include "brenvik/model/payload.h"
#include "brenvik/osc/store.h"
#include "brenvik/osc/values.h"
#include "brenvik/osc/wire.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brenvik::osc {

// All times are seconds on the sender's clock.
inline constexpr int TICK_HZ = 60;
inline constexpr double TICK_SEC = 1.0 / TICK_HZ;
inline constexpr double RECONNECT_SEC = 1.0;         // no new client after a failure
inline constexpr double UNREACHABLE_RESET_SEC = 2.0; // unreachable this long: a new socket
inline constexpr double STATS_SEC = 1.0;             // rate statistics window
inline constexpr double QUIET_AFTER_FAIL_SEC = 1.0;  // an empty due slot keeps a failure shown
inline constexpr double STOP_JOIN_SEC = 2.0;
inline constexpr double LOG_EVERY_SEC = 10.0;

inline constexpr std::array<std::string_view, 4> STATUSES{"off", "sending", "unreachable", "error"};

// Error numbers that mean the peer cannot be reached, and that a broadcast was refused. The
// Windows socket numbers stand beside the platform's own, as the peers' documentation lists both.
extern const std::array<int, 8> UNREACHABLE_ERRNOS;
extern const std::array<int, 2> BROADCAST_DENIED_ERRNOS;
// A datagram larger than the path allows: only that message is skipped.
extern const std::array<int, 2> MESSAGE_TOO_LONG_ERRNOS;
bool is_unreachable_errno(std::optional<int> code);
bool is_broadcast_denied_errno(std::optional<int> code);
bool is_message_too_long_errno(std::optional<int> code);

// Makes a destination's client; throws std::system_error when the socket cannot be made.
using ClientFactory = std::function<std::unique_ptr<OscClient>(const std::string &host, int port)>;

// A connected UdpClient with broadcast allowed.
std::unique_ptr<OscClient> default_client_factory(const std::string &host, int port);

// Closes the client's socket; an operating-system error while closing is ignored.
void close_client(OscClient &client);

// The error number an operating-system error carries, or none when it carries none (0).
std::optional<int> error_number(const std::system_error &e);

// The first point of the grid slot + k * period (k >= 1) after now; missed slots are skipped.
// A slot equal to now counts as passed. period > 0.
double next_slot(double slot, double now, double period);
// The slot a destination is due at after serving slot at now: the next point of its grid, or,
// when that is already a whole period or more behind now, the first point less than a period
// behind. So a slot that a late wake-up passes is still served by the next tick, one per tick.
double next_due_slot(double slot, double now, double period);

// The send state of one destination. Touched only under its owner's configuration lock.
struct DestinationState {
    DestinationState(Destination dest, double now);

    Destination dest; // the record last reconciled with
    std::unique_ptr<OscClient> client;
    std::string status = "off";
    std::string error_code;
    Json error_args = Json::object();
    // Send-all memory: the last value delivered per key, at the key's OSC_KEYS index.
    std::array<std::optional<OscValue>, OSC_KEY_COUNT> sent;
    std::size_t resend_pos = 0;
    std::optional<int> groups_sent;
    std::unordered_map<Route, OscValue> route_sent;
    std::unordered_map<Route, double> trig_prev;
    bool trig_init_all = true;
    std::unordered_set<Route> trig_init_routes;
    std::vector<Route> pulse_due;
    double next_send_at = 0.0;
    double last_ok_at = 0.0;
    std::optional<double> last_fail_at;
    std::optional<double> reconnect_at;
    long long ticks = 0;
    long long messages = 0;
    double win_start = 0.0;
    double ticks_per_s = 0.0;
    double messages_per_s = 0.0;
    bool idle = true;
    RateLimit crash_log{LOG_EVERY_SEC};
    RateLimit too_long_log{LOG_EVERY_SEC}; // a message that did not fit

    // What the last published block showed, so that a tick republishes only a changed one.
    struct Shown {
        bool valid = false;
        std::string status, error_code;
        Json error_args;
        double ticks_per_s = 0.0, messages_per_s = 0.0;
    } shown;
    bool brief_changed() const;
    // brief(), remembered as shown.
    Json publish();

    // Per route of dest, in order: its key's OSC_KEYS index (OSC_KEY_COUNT for a key OSC cannot
    // send), its spec (null for none) and its entry in route_sent (null until found), so that a
    // tick neither parses keys nor hashes routes. Rebuilt by cache_routes whenever dest changes or
    // route_sent loses entries.
    struct RouteSlot {
        std::size_t key = OSC_KEY_COUNT;
        const ValueSpec *spec = nullptr;
        OscValue *sent = nullptr;
    };
    std::vector<RouteSlot> route_slots;
    void cache_routes();

    // Forgets every value sent (send-all and routes) and re-initialises all triggers.
    void forget_all();
    // Forgets the send-all values only.
    void forget_send_all();
    // Closes and drops the client, if any.
    void close();
    // {"status", "ticks_per_s" (one decimal), "messages_per_s" (whole), "error_code",
    // "error_args"}: a new object.
    Json brief() const;
};

// What the sender reads of the metering engine; build_app fills it.
struct EngineLink {
    // The current frame values and the effective target loudness (takes the engine lock).
    std::function<std::pair<FrameValues, double>()> osc_frame;
    // The saved number of active groups (input settings), read without the engine lock.
    std::function<int()> group_count;
};

class OscOutput {
public:
    // Reconciles with cfg (one "off" state per destination) and publishes the first status. No
    // thread, no socket.
    OscOutput(EngineLink engine, OscConfig cfg, MonotonicClock clock = steady_clock(),
              std::function<std::string()> now_text = brenvik::now_text,
              ClientFactory client_factory = default_client_factory);
    // Stops a running worker without offline messages.
    ~OscOutput();
    OscOutput(const OscOutput &) = delete;
    OscOutput &operator=(const OscOutput &) = delete;

    // Starts the worker "quorvel-osc-out" (TICK_HZ ticks per second on a grid anchored at its
    // start; after a tick that found every destination off it sleeps until set_config or stop);
    // nothing while one runs. Any thread.
    void start();
    // Stops the worker (joined for at most STOP_JOIN_SEC), then, once any running tick has
    // ended: the offline messages to every enabled send-all destination with a host (only once
    // between two starts, and only when send_offline), every client closed, every state idle, the
    // status blocks published again unchanged. Must not be called with the configuration lock
    // held (from a tick or a configuration change): it would wait for itself.
    void stop(bool send_offline = true);

    // The configuration in force (a copy, under the configuration lock; waits for a tick).
    OscConfig config() const;
    // Installs cfg and reconciles the states with it under the configuration lock: waits for a
    // running tick; wakes a sleeping worker. Closes sockets of removed or re-aimed destinations;
    // sends nothing.
    void set_config(OscConfig cfg);
    // The published status blocks by destination id, in state order: a copy, for any thread;
    // never waits for a tick.
    Json brief() const;

    // One send tick at now (seconds of the sender's clock), on the sender thread: one frame,
    // flattened once; per destination in configuration order its triggers and its send step,
    // each destination's failure handled apart; then the status blocks whose content changed
    // are published. Holds the configuration lock throughout. Throws what the frame, the flattening
    // or the publishing throw (the tick is then lost, with no publication).
    void tick(double now);

private:
    friend struct OscOutputProbe; // tests

    using Lock = std::lock_guard<std::mutex>;

    DestinationState *_state_locked(const std::string &id);
    void _sync_states_locked(const OscConfig &cfg, const OscConfig *old, double now);
    static void _sync_routes(DestinationState &st, const Destination &prev,
                             const Destination &dest);
    // Every block anew (after a reconciliation and at stop).
    void _publish_brief_locked();
    // Only the blocks whose content changed since they were published (end of a tick).
    void _publish_changed_locked();

    // One message of a tick: the address points into the tick's address map or into a route of
    // the configuration in force, both alive until the message is sent.
    enum class Rec { none, key, route, pulse };
    struct Message {
        const std::string *address = nullptr;
        OscValue value;
        Rec rec = Rec::none;
        std::size_t key = 0;          // Rec::key: index into OSC_KEYS
        const Route *route = nullptr; // Rec::route, Rec::pulse
        std::size_t route_index = 0;  // Rec::route: position in the destination's routes
        bool delivered = false;
    };

    std::vector<const Route *> _triggers(DestinationState &st, const Destination &dest,
                                         const FlatMap &flat);
    void _tick_destination(DestinationState &st, const Destination &dest, const FlatMap &flat,
                           int groups, const std::vector<const Route *> &rising, double now);
    void _send_all_messages(DestinationState &st, const Destination &dest, const FlatMap &flat,
                            int groups, const AddressMap &addr, std::vector<Message> &msgs);
    void _send(DestinationState &st, std::vector<Message> &msgs, double now, bool due,
               std::optional<int> groups_commit);
    // Records the delivered messages and puts undelivered pulse releases back.
    static void _commit(DestinationState &st, const std::vector<Message> &msgs);
    // A message of msgs that did not fit a datagram: shown in the status, logged now and then.
    void _too_long(DestinationState &st, const std::string &address, double now);

    void _loop(const Event &stop);
    // One pass of the loop: a tick when next_at has come (next_at then moves to the first grid
    // point after now), else the time to wait, at most 0.02 s. Returns 0.0 after a tick, and
    // SLEEP after a tick that found every destination off: nothing to do until woken.
    static constexpr double SLEEP = -1.0;
    double _loop_step(double &next_at);
    void _send_offline_locked();
    // A socket error of one destination: status by its number, client and reconnect by the
    // rules of failure handling. Never logs.
    void _fail(DestinationState &st, const std::system_error &e, double now);
    // Any other failure of one destination's work: status "error", reconnect after 1 s, one log
    // line per destination per LOG_EVERY_SEC.
    void _crash(DestinationState &st, const std::exception &e, double now);

    EngineLink _engine;
    MonotonicClock _clock;
    std::function<std::string()> _now_text;
    ClientFactory _client_factory;

    mutable std::mutex _cfg_lock;
    OscConfig _cfg;
    // In the order their ids first appeared.
    std::vector<std::pair<std::string, std::unique_ptr<DestinationState>>> _states;
    std::optional<int> _last_groups;

    std::vector<Message> _msgs;   // reused by every destination of every tick
    std::vector<OutMessage> _out; // the same, as the client takes them
    bool _all_off = false;        // the last tick found no destination enabled
    std::vector<std::pair<std::size_t, Json>> _changed; // blocks to publish, by state index

    mutable std::mutex _brief_lock;
    Json _brief = Json::object();

    // Life cycle, under _life_lock: the worker of the current run (its own stop event inside),
    // whether this run's teardown is done, and the run's generation.
    std::mutex _life_lock;
    std::shared_ptr<Worker> _thread;
    bool _stopped = false;
    std::uint64_t _gen = 0;
    // A failed tick's log line; shared by a worker that outlived its join and its successor.
    RateLimit _loop_log{LOG_EVERY_SEC};
    std::atomic<int> _loops_running{0}; // tests: loops not yet returned
    // Set by each configuration change and by stop: ends the sleep of a loop with nothing to do.
    Event _wake;
    std::atomic<bool> _sleeping{false}; // tests: a loop waits for _wake
};

} // namespace brenvik::osc

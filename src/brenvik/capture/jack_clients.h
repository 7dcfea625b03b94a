#pragma once
// The one place that knows which JACK clients of the process are dead. libjack frees every
// client of the process at the next client open once any of them has seen its server go away,
// and may give a new client the same address. So once any client (ours or PortAudio's) gets a
// death notice, every client opened before that notice is dead, also one whose open was under
// way: each open takes the epoch first, and a notice moves it on. A dead client is never passed
// to JACK again: its handle is abandoned, never closed. PortAudio's clients are known through
// their shutdown handler (see audio_input_jack.cpp); the program's own clients register here.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace brenvik::jack_clients {

// Names one client of ours for good; an address may come back for another client.
using ClientId = std::uint64_t;
// The count of death notices so far.
using Epoch = std::uint64_t;

// The bookkeeping behind the functions below, without JACK (tests drive it directly). All
// members are thread-safe; the subscribers run on the thread that gives the notice, with no
// lock of the registry's own held but the one that orders them against unsubscribe.
class Registry {
public:
    Epoch epoch() const;
    // A client whose open began at opened_at (an epoch taken before the open). Ids start at 1
    // and are never reused.
    ClientId add(void *client, Epoch opened_at);
    // A death notice of any client of the process: every client opened before it is dead.
    // Then calls each subscriber.
    void notice();
    // True once a notice came after the client's open began, or for an unknown id.
    bool dead(ClientId id) const;
    // The same for a client known by its epoch only.
    bool dead_since(Epoch opened_at) const;
    // Forgets the client; returns its handle when it may still be closed, null when it is dead
    // or unknown.
    void *take(ClientId id);

    // notify runs after every later notice until unsubscribed; returns a key (never 0).
    // notify must not call the registry.
    std::uint64_t subscribe(std::function<void()> notify);
    // No call of that subscriber runs once this returns. Not from a subscriber.
    void unsubscribe(std::uint64_t key);

private:
    struct Entry {
        void *client = nullptr;
        Epoch opened_at = 0;
    };
    mutable std::mutex _mutex;
    Epoch _epoch = 0;
    ClientId _next = 0;
    std::map<ClientId, Entry> _clients;
    std::mutex _subscribers_mutex; // held while the subscribers run
    std::uint64_t _next_key = 0;
    std::map<std::uint64_t, std::function<void()>> _subscribers;
};

// The process's registry; never destroyed (JACK's threads may give notices while it exits).
Registry &registry();

// Held around every open of a JACK client in the process (ours and PortAudio's) and around
// PortAudio's start-up and shut-down, which walk its client's ports: the open that follows a
// server's death frees every client of the process, so it must not run while one is in use
// there. A leaf; it may be held for as long as a frozen server keeps a call waiting.
std::mutex &open_mutex();

// The epoch to take before opening a client. Any thread.
inline Epoch epoch() {
    return registry().epoch();
}

// Registers the server's death notice for `client` (a jack_client_t that is open and not yet
// active), opened after `opened_at` was taken, and returns its id (never 0). Any thread.
ClientId watch(void *client, Epoch opened_at);

// True once the client counts as dead (see Registry::dead). Any thread.
inline bool dead(ClientId id) {
    return registry().dead(id);
}

// Deactivates and closes the client, unless it is dead: then nothing is called and false is
// returned (the client is abandoned). The id is forgotten either way. Any thread; not from a
// JACK callback.
bool close(ClientId id);

} // namespace brenvik::jack_clients

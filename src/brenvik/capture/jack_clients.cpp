// The JACK client registry's bookkeeping; the JACK calls are in audio_input_jack.cpp.
#include "brenvik/capture/jack_clients.h"

namespace brenvik::jack_clients {

Epoch Registry::epoch() const {
    std::lock_guard lock(_mutex);
    return _epoch;
}

// `opened_at` comes from the caller rather than being read here, so a notice that arrives while
// the open is running still counts. With an epoch of 2 taken before the open and a notice making
// it 3, the entry is dead as soon as it is stored.
ClientId Registry::add(void *client, Epoch opened_at) {
    std::lock_guard lock(_mutex);
    const ClientId id = ++_next;
    _clients[id] = Entry{client, opened_at};
    return id;
}

// The epoch moves and `_mutex` is released before the loop, so a client opened earlier already
// reads as dead when its subscriber runs. `_subscribers_mutex` stays held through the loop, which
// makes `unsubscribe()` wait for calls in progress.
void Registry::notice() {
    {
        std::lock_guard lock(_mutex);
        ++_epoch;
    }
    std::lock_guard lock(_subscribers_mutex);
    for (const auto &[key, notify] : _subscribers)
        notify();
}

bool Registry::dead(ClientId id) const {
    std::lock_guard lock(_mutex);
    const auto it = _clients.find(id);
    return it == _clients.end() || it->second.opened_at < _epoch;
}

bool Registry::dead_since(Epoch opened_at) const {
    std::lock_guard lock(_mutex);
    return opened_at < _epoch;
}

void *Registry::take(ClientId id) {
    std::lock_guard lock(_mutex);
    const auto it = _clients.find(id);
    if (it == _clients.end())
        return nullptr;
    // Copied because erasing invalidates the iterator. The entry goes even when the client is
    // dead, so one id yields its handle at most once.
    const Entry e = it->second;
    _clients.erase(it);
    return e.opened_at < _epoch ? nullptr : e.client;
}

std::uint64_t Registry::subscribe(std::function<void()> notify) {
    std::lock_guard lock(_subscribers_mutex);
    const std::uint64_t key = ++_next_key;
    _subscribers[key] = std::move(notify);
    return key;
}

void Registry::unsubscribe(std::uint64_t key) {
    std::lock_guard lock(_subscribers_mutex);
    _subscribers.erase(key);
}

Registry &registry() {
    static auto *r = new Registry;
    return *r;
}

std::mutex &open_mutex() {
    static auto *m = new std::mutex;
    return *m;
}

} // namespace brenvik::jack_clients

// What PortAudio's JACK host needs to survive a server that goes away (killed, crashed,
// restarted). The host asserts that every JACK call in its clean-up succeeds, so closing a
// stream or shutting PortAudio down after the server died ends the process; and a stop waits
// up to 10 minutes for the server's process thread unless the host's shutdown handler wakes it,
// which JACK calls once, usually before anyone waits.
//
// The fix sits between PortAudio and the JACK library: these definitions in the program take
// the place of the JACK library's own (the dynamic linker binds PortAudio's calls to the
// program first), call the library's functions and change only this:
// - a client whose server went away counts as dead; its clean-up calls report success, since
//   there is nothing left to clean up on the server's side;
// - the shutdown handler each client registered is kept, so that wake_dead_jack_clients() can run
//   it again while a stop waits (the handler only marks the host's streams inactive, sets its
//   "server is down" flag and signals the condition the stop waits on).
// Other JACK users in the process (MIDI) pass through unchanged while their server runs.
#include "brenvik/capture/audio_input_backend.h"

#include <jack/jack.h>

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <vector>

namespace {

using ShutdownFn = void (*)(void *);

struct Client {
    ShutdownFn handler = nullptr;
    void *arg = nullptr;
    bool dead = false;
    // A stream of this client was cleaned up after the server went: the host keeps it in its
    // list of streams (it only unlinks it with the server's help), so its shutdown handler would
    // now walk freed memory and must not run again.
    bool stream_freed = false;
};

std::mutex &clients_mutex() {
    static std::mutex m;
    return m;
}

std::map<jack_client_t *, Client> &clients() {
    static std::map<jack_client_t *, Client> c;
    return c;
}

template <class F> F next_fn(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_dead(jack_client_t *client) {
    std::lock_guard lock(clients_mutex());
    auto it = clients().find(client);
    return it != clients().end() && it->second.dead;
}

// Whether the client is dead; if so, its handler is never run again.
bool dead_and_freeing(jack_client_t *client) {
    std::lock_guard lock(clients_mutex());
    auto it = clients().find(client);
    if (it == clients().end() || !it->second.dead)
        return false;
    it->second.stream_freed = true;
    return true;
}

// Called by JACK on its own thread when the server goes away.
void on_server_gone(void *arg) {
    auto *client = static_cast<jack_client_t *>(arg);
    Client c;
    {
        std::lock_guard lock(clients_mutex());
        auto &entry = clients()[client];
        entry.dead = true;
        c = entry;
    }
    if (c.handler)
        c.handler(c.arg);
}

} // namespace

extern "C" {

void jack_on_shutdown(jack_client_t *client, JackShutdownCallback function, void *arg) {
    static auto real =
        next_fn<void (*)(jack_client_t *, JackShutdownCallback, void *)>("jack_on_shutdown");
    {
        std::lock_guard lock(clients_mutex());
        clients()[client] = Client{function, arg, false};
    }
    if (real)
        real(client, on_server_gone, client);
}

int jack_port_unregister(jack_client_t *client, jack_port_t *port) {
    static auto real = next_fn<int (*)(jack_client_t *, jack_port_t *)>("jack_port_unregister");
    // Marked before the call: the host frees the stream right after its ports.
    const bool dead = dead_and_freeing(client);
    const int rc = real ? real(client, port) : -1;
    return rc != 0 && dead ? 0 : rc;
}

int jack_deactivate(jack_client_t *client) {
    static auto real = next_fn<int (*)(jack_client_t *)>("jack_deactivate");
    const int rc = real ? real(client) : -1;
    return rc != 0 && is_dead(client) ? 0 : rc;
}

int jack_client_close(jack_client_t *client) {
    static auto real = next_fn<int (*)(jack_client_t *)>("jack_client_close");
    const bool dead = is_dead(client);
    const int rc = real ? real(client) : -1;
    {
        // The address may come back for a new client.
        std::lock_guard lock(clients_mutex());
        clients().erase(client);
    }
    return rc != 0 && dead ? 0 : rc;
}

} // extern "C"

namespace brenvik::portaudio {

void wake_dead_jack_clients() {
    std::vector<Client> dead;
    {
        std::lock_guard lock(clients_mutex());
        for (const auto &[client, c] : clients())
            if (c.dead && !c.stream_freed && c.handler)
                dead.push_back(c);
    }
    // Outside our lock: the handler takes the host's own lock. The host and its streams stay
    // alive meanwhile: PortAudio is never shut down while a stream is open, a stream is open
    // while anyone waits for its start or stop, and the caller never wakes while a stream of
    // its own is being closed.
    for (const Client &c : dead)
        c.handler(c.arg);
}

bool jack_calls_guarded() {
    return dlsym(RTLD_DEFAULT, "jack_port_unregister") ==
           reinterpret_cast<void *>(&jack_port_unregister);
}

} // namespace brenvik::portaudio

// What PortAudio's JACK host needs to survive a server that goes away (killed, crashed,
// restarted). The host asserts that every JACK call in its clean-up succeeds, so closing a
// stream or shutting PortAudio down after the server died ends the process; and a stop waits
// up to 10 minutes for the server's process thread unless the host's shutdown handler wakes it,
// which JACK calls once, usually before anyone waits.
//
// The fix sits between PortAudio and the JACK library: these definitions in the program take
// the place of the JACK library's own (the dynamic linker binds PortAudio's calls to the
// program first), call the library's functions and change only this:
// - the clean-up calls of PortAudio's clients report success (the host asserts on them), and
//   once the client's server went away they do not reach JACK at all: JACK frees a dead
//   client at the next client open in the process, and may give its address to a new one;
// - the shutdown handler each client registered is kept, so that wake_dead_jack_clients() can run
//   it again while a stop waits (the handler only marks the host's streams inactive, sets its
//   "server is down" flag and signals the condition the stop waits on);
// - while the host tears a client down, JACK's late shutdown notice no longer reaches the host,
//   which destroys the lock that the handler takes.
// Other JACK users in the process register no shutdown handler and pass through unchanged; the
// program's own clients (MIDI) register through jack_clients.h and are closed through it.
#include "brenvik/base/thread.h"
#include "brenvik/capture/audio_input_backend.h"
#include "brenvik/capture/jack_clients.h"

#include <jack/jack.h>

#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <vector>

namespace {

using ShutdownFn = void (*)(void *);

// A client that registered a shutdown handler: PortAudio's. MIDI's JACK clients register none
// and so pass through untouched.
struct Client {
    ShutdownFn handler = nullptr;
    void *arg = nullptr;
    bool dead = false;
    // A stream of this client was cleaned up after the server went: the host keeps it in its
    // list of streams (it only unlinks it with the server's help), so its shutdown handler would
    // now walk freed memory and must not run again.
    bool stream_freed = false;
    bool closing = false; // the host tears the client down: its handler must not run
    int running = 0;      // JACK's calls of the handler under way
    // Taken when the host registers its handler, right after its open.
    brenvik::jack_clients::Epoch opened_at = 0;
};

// Never destroyed: JACK's threads may report a server going away while the process exits.
std::mutex &clients_mutex() {
    static auto *m = new std::mutex;
    return *m;
}

std::condition_variable &handler_done() {
    static auto *cv = new std::condition_variable;
    return *cv;
}

std::map<jack_client_t *, Client> &clients() {
    static auto *c = new std::map<jack_client_t *, Client>;
    return *c;
}

template <class F> F next_fn(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Called by JACK on its own thread when the server of one of our clients goes away. JACK may
// cancel that thread meanwhile (another open frees the dead clients).
void on_own_server_gone(jack_status_t, const char *, void *) {
    const int held = brenvik::hold_cancellation();
    brenvik::jack_clients::registry().notice();
    brenvik::restore_cancellation(held);
}

// Dead by its own notice or by any later one (libjack frees it at the next open). Caller holds
// clients_mutex.
bool is_dead(const Client &c) {
    return c.dead || brenvik::jack_clients::registry().dead_since(c.opened_at);
}

// Whether PortAudio's client at that address died; such a call must not reach JACK.
bool dead_pa_client(jack_client_t *client) {
    std::lock_guard lock(clients_mutex());
    const auto it = clients().find(client);
    return it != clients().end() && is_dead(it->second);
}

// Marks a known client as being torn down and waits for a handler call under way; the host
// destroys what its handler locks right after. False for a client that is not ours.
bool begin_teardown(jack_client_t *client) {
    std::unique_lock lock(clients_mutex());
    auto it = clients().find(client);
    if (it == clients().end())
        return false;
    it->second.closing = true;
    handler_done().wait_for(lock, std::chrono::seconds(2), [&] {
        auto found = clients().find(client);
        return found == clients().end() || found->second.running == 0;
    });
    return true;
}

void give_server_gone(jack_client_t *client);

// Called by JACK on its own thread when the server goes away; held off cancellation as above.
void on_server_gone(void *arg) {
    const int held = brenvik::hold_cancellation();
    give_server_gone(static_cast<jack_client_t *>(arg));
    brenvik::restore_cancellation(held);
}

void give_server_gone(jack_client_t *client) {
    brenvik::jack_clients::registry().notice();
    Client c;
    {
        std::lock_guard lock(clients_mutex());
        auto &entry = clients()[client];
        entry.dead = true;
        if (entry.closing || !entry.handler)
            return;
        ++entry.running;
        c = entry;
    }
    c.handler(c.arg);
    {
        std::lock_guard lock(clients_mutex());
        auto it = clients().find(client);
        if (it != clients().end())
            --it->second.running;
    }
    handler_done().notify_all();
}

} // namespace

// Clean-up calls of our clients report success: the host asserts on them, and when they fail
// (the server has gone, or is going) there is nothing it could do but end the process.
extern "C" {

void jack_on_shutdown(jack_client_t *client, JackShutdownCallback function, void *arg) {
    static auto real =
        next_fn<void (*)(jack_client_t *, JackShutdownCallback, void *)>("jack_on_shutdown");
    {
        std::lock_guard lock(clients_mutex());
        clients()[client] = Client{function, arg};
        clients()[client].opened_at = brenvik::jack_clients::epoch();
    }
    if (real)
        real(client, on_server_gone, client);
}

int jack_port_unregister(jack_client_t *client, jack_port_t *port) {
    static auto real = next_fn<int (*)(jack_client_t *, jack_port_t *)>("jack_port_unregister");
    bool ours = false;
    {
        // Marked before the call: the host frees the stream right after its ports.
        std::lock_guard lock(clients_mutex());
        auto it = clients().find(client);
        if (it != clients().end()) {
            ours = true;
            if (is_dead(it->second)) {
                it->second.stream_freed = true;
                return 0;
            }
        }
    }
    const int rc = real ? real(client, port) : -1;
    return ours ? 0 : rc;
}

int jack_deactivate(jack_client_t *client) {
    static auto real = next_fn<int (*)(jack_client_t *)>("jack_deactivate");
    const bool ours = begin_teardown(client);
    if (ours && dead_pa_client(client))
        return 0;
    const int rc = real ? real(client) : -1;
    return ours ? 0 : rc;
}

int jack_client_close(jack_client_t *client) {
    static auto real = next_fn<int (*)(jack_client_t *)>("jack_client_close");
    const bool ours = begin_teardown(client);
    bool dead = false;
    {
        // Forgotten first: once closed, the address may come back for a new client.
        std::lock_guard lock(clients_mutex());
        const auto it = clients().find(client);
        if (it != clients().end()) {
            dead = is_dead(it->second);
            clients().erase(it);
        }
    }
    if (dead)
        return 0; // abandoned: JACK frees it, or already has
    const int rc = real ? real(client) : -1;
    return ours ? 0 : rc;
}

} // extern "C"

namespace brenvik::portaudio {

void wake_dead_jack_clients() {
    std::vector<std::pair<jack_client_t *, Client>> dead;
    {
        std::lock_guard lock(clients_mutex());
        for (auto &[client, c] : clients()) {
            if (is_dead(c) && !c.stream_freed && !c.closing && c.handler) {
                ++c.running;
                dead.emplace_back(client, c);
            }
        }
    }
    // Outside our lock: the handler takes the host's own lock. A teardown of the client waits
    // for it, and the host's streams stay alive: a stream is open while anyone waits for its
    // start or stop, and the caller never wakes while a stream of its own is being closed.
    for (const auto &[client, c] : dead) {
        c.handler(c.arg);
        {
            std::lock_guard lock(clients_mutex());
            auto it = clients().find(client);
            if (it != clients().end())
                --it->second.running;
        }
        handler_done().notify_all();
    }
}

bool jack_calls_guarded() {
    return dlsym(RTLD_DEFAULT, "jack_port_unregister") ==
           reinterpret_cast<void *>(&jack_port_unregister);
}

} // namespace brenvik::portaudio

namespace brenvik::jack_clients {

ClientId watch(void *client, Epoch opened_at) {
    static auto real = next_fn<int (*)(jack_client_t *, JackInfoShutdownCallback, void *)>(
        "jack_on_info_shutdown");
    const ClientId id = registry().add(client, opened_at);
    if (real)
        real(static_cast<jack_client_t *>(client), on_own_server_gone, nullptr);
    return id;
}

bool close(ClientId id) {
    static auto deactivate = next_fn<int (*)(jack_client_t *)>("jack_deactivate");
    static auto close_client = next_fn<int (*)(jack_client_t *)>("jack_client_close");
    // Forgotten before the close: once closed, the address may come back for a new client.
    auto *client = static_cast<jack_client_t *>(registry().take(id));
    if (!client)
        return false;
    // The library's own functions: a dead PortAudio client at this address must not turn our
    // live client's close into nothing.
    if (deactivate)
        deactivate(client);
    if (close_client)
        close_client(client);
    return true;
}

} // namespace brenvik::jack_clients

#pragma once
// The one place that knows which JACK clients of the process are dead. PortAudio's client is
// known through its shutdown handler (see audio_input_jack.cpp); the program's own clients
// register here when they open. Once a server goes away, JACK frees its clients at the next
// client open in the process and may give a new client the same address, so a dead client is
// never passed to JACK again: its handle is abandoned, never closed.
#include <cstdint>

namespace brenvik::jack_clients {

// Names one client of ours for good; an address may come back for another client.
using ClientId = std::uint64_t;

// Registers the server's death notice for `client` (a jack_client_t that is open and not yet
// active) and returns its id (never 0). Any thread.
ClientId watch(void *client);

// True once the client's server went away (or the id is unknown). Any thread.
bool dead(ClientId id);

// Deactivates and closes the client, unless its server went away: then nothing is called and
// false is returned (the client is abandoned). The id is forgotten either way. Any thread; not
// from a JACK callback.
bool close(ClientId id);

} // namespace brenvik::jack_clients

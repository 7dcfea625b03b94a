// MIDI input over JACK's own MIDI ports: the only file that includes JACK's MIDI headers.
#include "brenvik/base/clock.h"
#include "brenvik/base/log.h"
#include "brenvik/base/spsc_ring.h"
#include "brenvik/base/thread.h"
#include "brenvik/base/utf8.h"
#include "brenvik/capture/jack_clients.h"
#include "brenvik/capture/quiet_audio.h"
#include "brenvik/midi/ports.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brenvik::midi {

namespace {

constexpr const char *CLIENT_NAME = "quorvel";
// Room for about a second of dense controller traffic between two reads.
constexpr std::size_t RING_BYTES = 64 * 1024;
// A port's dropped events are logged at most this often.
constexpr double DROP_LOG_SEC = 10.0;

// What the process callback shares with the port's reader. It is leaked with an abandoned
// client: JACK may run that client's callback until it frees the client.
struct Shared {
    jack_port_t *port = nullptr;
    SpscRing ring{RING_BYTES};
    sem_t ready;
    std::atomic<bool> stop{false};
};

// The shared parts of abandoned ports, kept for good (and so still reachable).
void keep_for_good(Shared *shared) {
    static auto *mutex = new std::mutex;
    static auto *kept = new std::vector<Shared *>;
    std::lock_guard lock(*mutex);
    kept->push_back(shared);
}

// Copies each event whole into the ring; no allocation, no lock.
void copy_events(Shared *s, jack_nframes_t frames) {
    void *buffer = jack_port_get_buffer(s->port, frames);
    if (!buffer)
        return;
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    if (count == 0)
        return;
    for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buffer, i) == 0)
            s->ring.push(ev.buffer, ev.size); // a full ring drops and counts it
    }
    // Also after drops only, so that the reader tells them.
    sem_post(&s->ready);
}

// JACK's process thread, which JACK may cancel when it frees the client after its server died.
int on_process(jack_nframes_t frames, void *arg) {
    const int held = hold_cancellation();
    copy_events(static_cast<Shared *>(arg), frames);
    restore_cancellation(held);
    return 0;
}

// One open input port: its own client, and the thread that decodes what the client copied.
struct JackPort {
    jack_clients::ClientId id = 0;
    Shared *shared = nullptr;
    MessageCallback callback;
    MidiDecoder decoder;
    std::string raw_name;
    std::uint64_t drops_told = 0; // reader thread
    RateLimit drop_log{DROP_LOG_SEC};
    std::thread reader;
    bool finished = false;

    ~JackPort() { finish(); }

    void read_loop() {
        set_current_thread_name("quorvel-midi-in");
        std::vector<std::uint8_t> bytes;
        bytes.reserve(RING_BYTES);
        while (true) {
            while (sem_wait(&shared->ready) != 0 && errno == EINTR) {
            }
            if (shared->stop.load(std::memory_order_acquire))
                return;
            while (shared->ring.pop(bytes)) {
                if (shared->stop.load(std::memory_order_acquire))
                    return;
                try {
                    decoder.feed(bytes.data(), bytes.size(), callback);
                } catch (...) {
                    // The port manager's callback guards itself; the thread goes on.
                }
            }
            tell_drops();
        }
    }

    // The events dropped since the last line, at most one line per DROP_LOG_SEC.
    void tell_drops() {
        const std::uint64_t dropped = shared->ring.dropped();
        if (dropped == drops_told || !drop_log.allow(monotonic_now()))
            return;
        log_warning(fmt::format("MIDI 機器（{}）の受信が追いつかず {} 件のメッセージを捨てました",
                                utf8::valid_text(raw_name), dropped - drops_told));
        drops_told = dropped;
    }

    // Closes the client unless its server went away, then ends the reader. Idempotent.
    void finish() {
        if (finished)
            return;
        finished = true;
        const bool closed = id != 0 && jack_clients::close(id);
        if (!shared)
            return;
        shared->stop.store(true, std::memory_order_release);
        sem_post(&shared->ready);
        if (reader.joinable())
            reader.join();
        if (!closed) {
            keep_for_good(shared); // abandoned: its process callback may still run
            shared = nullptr;
            return;
        }
        sem_destroy(&shared->ready);
        delete shared;
        shared = nullptr;
    }
};

std::runtime_error jack_error_text(const std::string &raw, const std::string &what) {
    return std::runtime_error(raw + ": " + what);
}

// Opens a client registered with the epoch taken before its open; id is 0 when none opened.
jack_client_t *open_client(jack_status_t &status, jack_clients::ClientId &id) {
    std::lock_guard lock(jack_clients::open_mutex());
    const jack_clients::Epoch at = jack_clients::epoch();
    jack_client_t *c = jack_client_open(CLIENT_NAME, JackNoStartServer, &status);
    id = c ? jack_clients::watch(c, at) : 0;
    return c;
}

// Before each call on a client: a dead one must never reach JACK again.
void check_alive(jack_clients::ClientId id, const std::string &raw) {
    if (jack_clients::dead(id))
        throw jack_error_text(raw, "the JACK server went away");
}

} // namespace

struct JackMidiBackend::Lister {
    jack_client_t *client = nullptr;
    jack_clients::ClientId id = 0;
    std::map<std::string, std::string>
        ids;             // raw name -> "client uuid/port uuid", of the last listing
    bool server = false; // the last listing reached a server
    std::mutex notify_mutex;
    std::function<void()> notify; // the owner's death notice (notify_mutex)
    std::uint64_t subscription = 0;
};

JackMidiBackend::JackMidiBackend() : _lister(std::make_unique<Lister>()) {
    quiet_audio_libraries();
    Lister *l = _lister.get();
    l->subscription = jack_clients::registry().subscribe([l] {
        std::lock_guard lock(l->notify_mutex);
        if (l->notify)
            l->notify();
    });
}

JackMidiBackend::~JackMidiBackend() {
    jack_clients::registry().unsubscribe(_lister->subscription);
    if (_lister->id != 0)
        jack_clients::close(_lister->id);
}

void JackMidiBackend::on_server_gone(std::function<void()> notify) {
    std::lock_guard lock(_lister->notify_mutex);
    _lister->notify = std::move(notify);
}

std::string JackMidiBackend::reason() {
    return _lister->server ? std::string() : std::string(NO_JACK_SERVER);
}

std::vector<std::string> JackMidiBackend::list_names() {
    Lister &l = *_lister;
    if (l.id != 0 && jack_clients::dead(l.id)) {
        // Abandoned with its server; forgotten by the registry.
        jack_clients::close(l.id);
        l.client = nullptr;
        l.id = 0;
    }
    if (!l.client) {
        jack_status_t status{};
        jack_client_t *c = open_client(status, l.id);
        if (!c) {
            l.ids.clear();
            l.server = false;
            if (status & JackServerFailed)
                return {}; // no server: no ports
            throw std::runtime_error("JACK のクライアントを開けません (status " +
                                     std::to_string(static_cast<int>(status)) + ")");
        }
        l.client = c;
    }
    if (jack_clients::dead(l.id)) {
        // Its open straddled a notice: the next listing opens another.
        jack_clients::close(l.id);
        l.client = nullptr;
        l.id = 0;
        throw std::runtime_error("JACK のサーバーが一覧の途中で消えました");
    }
    l.server = true;
    std::vector<std::string> names;
    std::map<std::string, std::string> ids;
    std::map<std::string, std::string> client_ids;
    const char **ports =
        jack_get_ports(l.client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    for (std::size_t i = 0; ports && ports[i]; ++i) {
        const std::string name = ports[i];
        names.push_back(name);
        // JACK reuses a freed port's uuid for the next port, so the owning client's uuid (new
        // for every client) goes with it.
        const std::string client = name.substr(0, name.find(':'));
        auto [it, fresh] = client_ids.try_emplace(client);
        if (fresh) {
            if (char *uuid = jack_get_uuid_for_client_name(l.client, client.c_str())) {
                it->second = uuid;
                jack_free(uuid);
            }
        }
        const jack_port_t *port = jack_port_by_name(l.client, ports[i]);
        ids[name] = it->second + "/" + (port ? std::to_string(jack_port_uuid(port)) : "");
    }
    if (ports)
        jack_free(ports);
    l.ids = std::move(ids);
    return names;
}

std::any JackMidiBackend::open(const std::string &raw_name, MessageCallback callback) {
    jack_status_t status{};
    auto port = std::make_shared<JackPort>();
    jack_client_t *c = open_client(status, port->id);
    if (!c)
        throw jack_error_text(raw_name, "JACK server not running?");
    port->callback = std::move(callback);
    port->raw_name = raw_name;
    check_alive(port->id, raw_name);
    const jack_port_t *source = jack_port_by_name(c, raw_name.c_str());
    if (!source || !(jack_port_flags(source) & JackPortIsOutput) ||
        std::strcmp(jack_port_type(source), JACK_DEFAULT_MIDI_TYPE) != 0) {
        throw jack_error_text(raw_name, "no such MIDI input port");
    }
    auto *shared = new Shared;
    port->shared = shared;
    sem_init(&shared->ready, 0, 0);
    check_alive(port->id, raw_name);
    shared->port = jack_port_register(c, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!shared->port) {
        throw jack_error_text(raw_name, "cannot register a JACK MIDI port");
    }
    JackPort *p = port.get();
    port->reader = std::thread([p] { p->read_loop(); });
    check_alive(port->id, raw_name);
    jack_set_process_callback(c, on_process, shared);
    if (jack_activate(c) != 0) {
        throw jack_error_text(raw_name, "cannot activate the JACK client");
    }
    check_alive(port->id, raw_name);
    const int rc = jack_connect(c, raw_name.c_str(), jack_port_name(shared->port));
    if (rc != 0 && rc != EEXIST) {
        throw jack_error_text(raw_name, "cannot connect the JACK MIDI port");
    }
    return port;
}

void JackMidiBackend::close(const std::any &handle) {
    const auto *port = std::any_cast<std::shared_ptr<JackPort>>(&handle);
    if (port && *port)
        (*port)->finish();
}

bool JackMidiBackend::alive(const std::any &handle) {
    const auto *port = std::any_cast<std::shared_ptr<JackPort>>(&handle);
    if (!port || !*port || (*port)->finished)
        return true;
    return !jack_clients::dead((*port)->id);
}

std::string JackMidiBackend::port_id(const std::string &raw_name) {
    const auto it = _lister->ids.find(raw_name);
    return it != _lister->ids.end() ? it->second : std::string();
}

std::string_view JackMidiBackend::name_platform() const {
    return JACK_PLATFORM;
}

} // namespace brenvik::midi

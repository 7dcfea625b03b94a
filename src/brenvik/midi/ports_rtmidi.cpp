// The RtMidi back end: the only file that includes RtMidi.
#include "brenvik/base/error.h"
#include "brenvik/capture/quiet_audio.h"
#include "brenvik/midi/ports.h"

#include <rtmidi/RtMidi.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string_view>

namespace brenvik::midi {

class MidiLayer {
public:
    RtMidi::Api api = RtMidi::UNSPECIFIED;
};

namespace {

constexpr const char *CLIENT_NAME = "quorvel";

// Collects what RtMidi reports through its error callback (warnings included), which it calls
// instead of printing or throwing once set.
struct ErrorSink {
    std::string text;
    bool fired = false;
};

void on_error(RtMidiError::Type, const std::string &text, void *user) {
    auto *sink = static_cast<ErrorSink *>(user);
    if (!sink->fired)
        sink->text = text;
    sink->fired = true;
}

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

// RtMidi prints a warning raised while it is being built (a JACK client that finds no server)
// to std::cerr, before an error callback can be set; the listing reports the same failure
// through the callback. Only RtMidi writes to std::cerr here, and only through this function.
std::unique_ptr<RtMidiIn> new_input(RtMidi::Api api) {
    static std::mutex mutex;
    static NullBuffer null;
    std::lock_guard lock(mutex);
    std::streambuf *old = std::cerr.rdbuf(&null);
    try {
        auto in = std::make_unique<RtMidiIn>(api, CLIENT_NAME);
        std::cerr.rdbuf(old);
        return in;
    } catch (...) {
        std::cerr.rdbuf(old);
        throw;
    }
}

std::vector<std::string> list_inputs(RtMidiIn &in, ErrorSink &errors) {
    std::vector<std::string> names;
    const unsigned int count = in.getPortCount();
    for (unsigned int i = 0; i < count && !errors.fired; ++i)
        names.push_back(in.getPortName(i));
    if (errors.fired)
        throw RtMidiError(errors.text, RtMidiError::DRIVER_ERROR);
    return names;
}

// A listing through one API; throws RtMidiError when it cannot reach its system.
void try_api(RtMidi::Api api) {
    const auto in = new_input(api);
    ErrorSink errors;
    in->setErrorCallback(on_error, &errors);
    list_inputs(*in, errors);
}

void select_api(MidiLayer &layer) {
    quiet_audio_libraries();
    const char *env = std::getenv("QUORVEL_MIDI_API");
    const std::string_view want = env ? env : "";
    if (!want.empty() && want != "alsa" && want != "jack")
        throw ValueError("QUORVEL_MIDI_API は \"alsa\" か \"jack\" です: " + std::string(want));
    // JACK goes through the program's own back end, which lists an absent server as no ports:
    // a server that starts later brings its controllers like any hot-plug.
    if (want == "jack") {
        layer.api = RtMidi::UNIX_JACK;
        return;
    }
    try {
        try_api(RtMidi::LINUX_ALSA);
        layer.api = RtMidi::LINUX_ALSA;
    } catch (const RtMidiError &) {
        if (want == "alsa")
            throw;
        layer.api = RtMidi::UNIX_JACK;
    }
}

// One open input port. RtMidi calls back through raw pointers to it, so it lives until its
// RtMidiIn is gone.
struct Port {
    std::unique_ptr<RtMidiIn> in;
    MessageCallback callback;
    MidiDecoder decoder;
    ErrorSink errors;
    // Messages pass only once the open has been checked.
    std::atomic<bool> active{false};
};

void on_message(double, std::vector<unsigned char> *bytes, void *user) {
    auto *port = static_cast<Port *>(user);
    if (!bytes || !port->active.load(std::memory_order_acquire))
        return;
    try {
        port->decoder.feed(bytes->data(), bytes->size(), port->callback);
    } catch (...) {
        // The port manager's callback guards itself; nothing may cross into RtMidi.
    }
}

} // namespace

std::shared_ptr<Backend> make_backend(std::shared_ptr<MidiLayer> layer) {
    if (layer && layer->api == RtMidi::UNIX_JACK)
        return std::make_shared<JackMidiBackend>();
    return std::make_shared<RtMidiBackend>(std::move(layer));
}

MidiLoader default_loader() {
    return {[] { return std::make_shared<MidiLayer>(); }, [] {}, select_api};
}

RtMidiBackend::RtMidiBackend(std::shared_ptr<MidiLayer> layer) : _layer(std::move(layer)) {
    quiet_audio_libraries();
}

RtMidiBackend::~RtMidiBackend() = default;

std::vector<std::string> RtMidiBackend::list_names() {
    const auto in = new_input(_layer->api);
    ErrorSink errors;
    in->setErrorCallback(on_error, &errors);
    return list_inputs(*in, errors);
}

std::any RtMidiBackend::open(const std::string &raw_name, MessageCallback callback) {
    auto port = std::make_shared<Port>();
    port->callback = std::move(callback);
    port->in = new_input(_layer->api);
    RtMidiIn &in = *port->in;
    in.setErrorCallback(on_error, &port->errors);
    in.ignoreTypes(true, false, true);
    const std::vector<std::string> names = list_inputs(in, port->errors);
    const auto it = std::find(names.begin(), names.end(), raw_name);
    if (it == names.end())
        throw RtMidiError(raw_name + ": no such MIDI input port", RtMidiError::INVALID_PARAMETER);
    const auto index = static_cast<unsigned int>(it - names.begin());
    in.setCallback(on_message, port.get());
    in.openPort(index, "in");
    if (!port->errors.fired && (!in.isPortOpen() || in.getPortName(index) != raw_name))
        port->errors.text = raw_name + ": the port changed while it was opened";
    if (port->errors.fired || !in.isPortOpen() || !port->errors.text.empty()) {
        const std::string text = port->errors.text;
        port->in.reset();
        throw RtMidiError(text, RtMidiError::DRIVER_ERROR);
    }
    port->active.store(true, std::memory_order_release);
    return port;
}

void RtMidiBackend::close(const std::any &handle) {
    const auto *port = std::any_cast<std::shared_ptr<Port>>(&handle);
    if (!port || !*port || !(*port)->in)
        return;
    (*port)->active.store(false, std::memory_order_release);
    (*port)->in->closePort();
    // Its input thread has ended once the RtMidiIn is gone.
    (*port)->in.reset();
}

} // namespace brenvik::midi

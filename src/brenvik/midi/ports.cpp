/*
 * Decodes MIDI bytes into messages and keeps the input ports open, with an in-memory back end
 * beside them. The decoder is a state machine that takes one byte at a time and completes a
 * message once its data bytes are in. The port manager compares the back end's listing with its
 * open ports on each refresh, closes and opens what differs, and records one status per normalised
 * device name. Messages travel from the back end through a callback made per port to the current
 * sink. Port state is guarded by one lock, while the sink is swapped separately without it.
 */
#include "brenvik/midi/ports.h"

#include "brenvik/base/error.h"
#include "brenvik/base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cxxabi.h>
#include <optional>
#include <system_error>
#include <typeinfo>

namespace brenvik::midi {

// ---- Decoder ----

namespace {

// Data bytes a channel message takes, by its high nibble.
int channel_data_bytes(std::uint8_t status) {
    // The low nibble is the channel and does not count here: 0xC5 and 0xC0 both take one data
    // byte.
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 1;
    default:
        return 2;
    }
}

// Data bytes a system-common message takes; -1 for one that is not decoded.
int common_data_bytes(std::uint8_t status) {
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    case 0xF6:
        return 0;
    // 0xF0 and 0xF7 also end here; step tracks sysex by its own flag.
    default:
        return -1;
    }
}

} // namespace

std::vector<MidiMessage> MidiDecoder::decode(const std::uint8_t *data, std::size_t size) {
    std::vector<MidiMessage> out;
    feed(data, size, [&](const MidiMessage &m) { out.push_back(m); });
    return out;
}

// Takes one byte and returns true when it completes a message, which is then in m. Until then the
// partial message waits in _status, _have, _need and _data.
bool MidiDecoder::step(std::uint8_t byte, MidiMessage &m) {
    // Realtime bytes may fall inside another message, so they leave the decoder state untouched:
    // 90 3C F8 40 yields a clock at F8 and then a note_on with note 60 and velocity 64.
    if (byte >= 0xF8) {
        switch (byte) {
        case 0xF8:
            m.type = MessageType::clock;
            return true;
        case 0xFA:
            m.type = MessageType::start;
            return true;
        case 0xFB:
            m.type = MessageType::continue_;
            return true;
        case 0xFC:
            m.type = MessageType::stop;
            return true;
        case 0xFE:
            m.type = MessageType::active_sensing;
            return true;
        case 0xFF:
            m.type = MessageType::reset;
            return true;
        default:
            return false; // undefined realtime bytes
        }
    }
    if (byte >= 0x80) {
        // A new status byte drops a message that was still incomplete.
        _status = 0;
        _have = 0;
        if (byte < 0xF0) {
            _sysex = false;
            // Kept after the message is finished, so that further data bytes can form messages
            // without repeating the status.
            _running = byte;
            _status = byte;
            _need = channel_data_bytes(byte);
            return false;
        }
        // System-common bytes cancel running status, so data bytes after them are ignored until a
        // new status arrives.
        _running = 0;
        // 0xF0 sets the flag and the other system-common bytes, 0xF7 among them, clear it.
        _sysex = byte == 0xF0;
        const int need = common_data_bytes(byte);
        if (need < 0)
            return false;
        _status = byte;
        _need = need;
        // A message without data bytes, the tune request, is complete at once.
        return _need == 0 && finish(m);
    }
    if (_sysex)
        return false;
    if (_status == 0) {
        if (_running == 0)
            return false;
        // Running status: after 90 3C 40 the bytes 3E 40 give a second note_on, for note 62.
        _status = _running;
        _need = channel_data_bytes(_running);
        _have = 0;
    }
    // The index stays below 2, because _need is at most 2 and finish resets _have as soon as it is
    // reached.
    _data[_have++] = byte;
    return _have == _need && finish(m);
}

// Builds the message from the collected bytes and clears _status and _have for the next one,
// leaving _running as it is. Only the fields that belong to the type are written; the others keep
// what the caller had in m.
bool MidiDecoder::finish(MidiMessage &m) {
    const std::uint8_t status = _status;
    _status = 0;
    _have = 0;
    const int d0 = _data[0];
    // For messages with one data byte this may be left over from an earlier message; the branches
    // for those types do not use it.
    const int d1 = _data[1];
    if (status >= 0xF0) {
        switch (status) {
        case 0xF1:
            m.type = MessageType::quarter_frame;
            m.value = d0;
            break;
        case 0xF2:
            m.type = MessageType::songpos;
            // The low seven bits come first: 10 02 gives 16 + 2 * 128 = 272.
            m.value = d0 | (d1 << 7);
            break;
        case 0xF3:
            m.type = MessageType::song_select;
            m.value = d0;
            break;
        default:
            m.type = MessageType::tune_request;
            break;
        }
        return true;
    }
    // Channels are 0 to 15 in the message.
    m.channel = status & 0x0F;
    switch (status & 0xF0) {
    case 0x80:
        m.type = MessageType::note_off;
        m.note = d0;
        m.velocity = d1;
        break;
    case 0x90:
        m.type = MessageType::note_on;
        m.note = d0;
        m.velocity = d1;
        break;
    case 0xA0:
        m.type = MessageType::polytouch;
        m.note = d0;
        m.value = d1;
        break;
    case 0xB0:
        m.type = MessageType::control_change;
        m.control = d0;
        m.value = d1;
        break;
    case 0xC0:
        m.type = MessageType::program_change;
        m.value = d0;
        break;
    case 0xD0:
        m.type = MessageType::aftertouch;
        m.value = d0;
        break;
    default:
        m.type = MessageType::pitchwheel;
        // The 14-bit value is centred on zero: 00 40 gives 8192 - 8192 = 0, and the range is -8192
        // to 8191.
        m.pitch = (d0 | (d1 << 7)) - 8192;
        break;
    }
    return true;
}

// Drops a partial message but keeps running status and the sysex flag, so outside sysex a
// following data byte can start a new message under the same status.
void MidiDecoder::end_buffer() {
    _status = 0;
    _have = 0;
}

// ---- Back ends ----

bool Backend::alive(const std::any &) {
    // A back end that does not override this has its ports treated as alive, so refresh closes
    // them in the normal way.
    return true;
}

std::string Backend::port_id(const std::string &) {
    // The empty default compares equal at each refresh, so a back end without ids never has a port
    // reopened for a changed id.
    return {};
}

std::string_view Backend::name_platform() const {
    return PLATFORM;
}

void Backend::on_server_gone(std::function<void()>) {}

std::string Backend::reason() {
    return {};
}

// ---- Fake back end ----

std::any FakeBackend::open(const std::string &raw_name, MessageCallback callback) {
    // The hook runs before the busy test, so a change it makes to busy already counts for this
    // open.
    if (on_open)
        on_open(raw_name);
    if (busy.contains(raw_name))
        throw std::system_error(
            EBUSY, std::generic_category(),
            raw_name +
                ": MidiInWinMM::openPort: error creating Windows MM MIDI input port (in use)");
    callbacks[raw_name] = std::move(callback);
    dead.erase(raw_name); // a new open is a new client
    // The handle is the raw name itself, which close and alive cast back to std::string.
    return raw_name;
}

void FakeBackend::close(const std::any &handle) {
    const auto *name = std::any_cast<std::string>(&handle);
    // A handle of another type is recorded as an empty name.
    const std::string raw = name ? *name : std::string();
    callbacks.erase(raw);
    closed.push_back(raw);
}

bool FakeBackend::alive(const std::any &handle) {
    const auto *name = std::any_cast<std::string>(&handle);
    return !name || !dead.contains(*name);
}

std::string FakeBackend::port_id(const std::string &raw_name) {
    const auto it = ids.find(raw_name);
    return it != ids.end() ? it->second : std::string();
}

void FakeBackend::deliver(const std::string &raw_name, const MidiMessage &msg) {
    const auto it = callbacks.find(raw_name);
    if (it == callbacks.end())
        throw KeyError(raw_name + " は開いていません");
    // A copy: the callback may close its own port.
    const MessageCallback cb = it->second;
    cb(msg);
}

void FakeBackend::cc(const std::string &raw_name, int channel, int number, int value) {
    MidiMessage m;
    m.type = MessageType::control_change;
    // The helpers take channels from 1, while messages count them from 0.
    m.channel = channel - 1;
    m.control = number;
    m.value = value;
    deliver(raw_name, m);
}

void FakeBackend::note_on(const std::string &raw_name, int channel, int note, int velocity) {
    MidiMessage m;
    m.type = MessageType::note_on;
    m.channel = channel - 1;
    m.note = note;
    m.velocity = velocity;
    deliver(raw_name, m);
}

void FakeBackend::note_off(const std::string &raw_name, int channel, int note) {
    MidiMessage m;
    m.type = MessageType::note_off;
    m.channel = channel - 1;
    m.note = note;
    m.velocity = 0;
    deliver(raw_name, m);
}

void FakeBackend::pitchbend(const std::string &raw_name, int channel, int value) {
    MidiMessage m;
    m.type = MessageType::pitchwheel;
    m.channel = channel - 1;
    // Takes the unsigned form, so 8192 is the centre and becomes 0.
    m.pitch = value - 8192;
    deliver(raw_name, m);
}

// ---- Probe ----

namespace {

// The error's class name without its namespaces ("ValueError", "RtMidiError").
std::string type_name_of(const std::exception &e) {
    // The reference is to a polymorphic class, so typeid gives the type actually thrown.
    const char *mangled = typeid(e).name();
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    // __cxa_demangle allocates with malloc, so the result goes back through free; a null pointer
    // is allowed there.
    std::free(demangled);
    if (const auto colon = name.rfind("::"); colon != std::string::npos)
        name = name.substr(colon + 2);
    return name;
}

} // namespace

// Runs the three loading steps in order and stops at the first that throws. The result then holds
// a null layer and a text of the form "type: message"; on success the text is empty. Exceptions
// not derived from std::exception pass through.
ProbeResult probe_backend(const MidiLoader &loader) {
    try {
        std::shared_ptr<MidiLayer> layer = loader.load_layer();
        loader.load_binding();
        loader.select_backend(*layer);
        return {std::move(layer), ""};
    } catch (const std::exception &e) {
        return {nullptr, type_name_of(e) + ": " + e.what()};
    }
}

// ---- Port manager ----

namespace {

// Indexed by the numeric value of DeviceStatus, so the order must follow the enumerators.
constexpr std::array<std::string_view, 4> STATUS_NAMES{"open", "in_use", "disabled", "missing"};

// The text of the error being handled (call inside a catch block).
std::string current_error_text() {
    try {
        // Rethrows the current exception to reach its type; with none being handled this would end
        // the program.
        throw;
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

std::string_view status_name(DeviceStatus status) {
    return STATUS_NAMES[static_cast<std::size_t>(status)];
}

// An explicit platform wins, then the back end's own, then the build's PLATFORM. The back end may
// be null. The initial sink does nothing, so callbacks have one to call before set_sink.
Ports::Ports(std::shared_ptr<Backend> backend, std::string platform, MonotonicClock clock)
    : _backend(std::move(backend)), _platform(!platform.empty() ? std::move(platform)
                                              : _backend ? std::string(_backend->name_platform())
                                                         : std::string(PLATFORM)),
      _clock(std::move(clock)), _sink(std::make_shared<const EventSink>([](const MidiEvent &) {})) {
}

Ports::~Ports() {
    // The callbacks hold a pointer to this object, so ports are closed before its members go away.
    close_all();
}

void Ports::set_sink(EventSink sink) {
    // A callback that has already loaded the old sink finishes with it, because its shared pointer
    // keeps that sink alive.
    _sink.store(std::make_shared<const EventSink>(std::move(sink)));
}

MessageCallback Ports::_callback(const std::string &norm) {
    return [this, norm](const MidiMessage &msg) {
        // Stays NaN when the clock itself throws, and the log limiter then falls back to
        // monotonic_now.
        double now = std::nan("");
        try {
            now = _clock();
            const auto ev = event_from_message(msg, norm, now);
            if (!ev)
                return;
            const auto sink = _sink.load();
            (*sink)(*ev);
        } catch (...) {
            if (_callback_error_log.allow(std::isfinite(now) ? now : monotonic_now()))
                log_current_exception("MIDI のコールバックでエラー（このメッセージは捨てます）");
        }
    };
}

void Ports::_close_locked(const OpenPort &port) {
    // The caller holds _lock and removes the port from _open itself. A failed close is logged and
    // not passed on, so the caller can go on with the remaining ports.
    if (!_backend->alive(port.handle)) {
        log_warning(fmt::format("MIDI 機器（{}）はサーバーが消えたため閉じずに手放しました",
                                utf8::valid_text(port.raw)));
        return;
    }
    try {
        _backend->close(port.handle);
    } catch (...) {
        log_current_exception(
            LogLevel::warning,
            fmt::format("MIDI 機器（{}）を閉じられませんでした", utf8::valid_text(port.raw)));
    }
}

std::vector<DeviceState> Ports::refresh(const std::set<std::string> &disabled) {
    if (!_backend)
        return {};
    std::lock_guard lock(_lock);
    std::vector<std::string> listed;
    try {
        listed = _backend->list_names();
    } catch (...) {
        log_current_exception(LogLevel::warning,
                              "MIDI 機器の一覧を取得できません（前の状態のまま続けます）");
        // The recorded statuses stay as they were; only the enabled flags follow the set passed
        // in.
        return _devices_locked(disabled);
    }
    // raw -> (display form, normalised name), in listing order, each raw name once.
    struct Present {
        std::string raw, shown, norm;
    };
    std::vector<Present> present;
    for (const auto &raw : listed) {
        if (std::any_of(present.begin(), present.end(),
                        [&](const Present &p) { return p.raw == raw; }))
            continue;
        std::string shown = utf8::valid_text(raw);
        std::string norm = normalize_port_name(shown, _platform);
        present.push_back({raw, std::move(shown), std::move(norm)});
    }
    const auto find_present = [&](const std::string &raw) -> const Present * {
        for (const auto &p : present)
            if (p.raw == raw)
                return &p;
        return nullptr;
    };

    // A port stays open while it is listed, enabled, alive and the same port: a dead or
    // re-created one is reopened below, so that "open" means events can arrive.
    const auto open_copy = _open;
    // Walks a copy because entries are erased from _open inside the loop.
    for (const auto &port : open_copy) {
        const Present *p = find_present(port.raw);
        if (p && !disabled.contains(p->norm) && _backend->alive(port.handle) &&
            _backend->port_id(port.raw) == port.id)
            continue;
        // Removed before the close, so the loop below sees the port as not open and opens it again
        // if it is listed and enabled.
        std::erase_if(_open, [&name = port.raw](const auto &e) { return e.raw == name; });
        _close_locked(port);
    }

    // After a failed open the ports are listed once more (once per refresh): a port no longer
    // listed has gone, which is no sign of another application holding it.
    std::optional<std::vector<std::string>> relisted;
    const auto still_listed = [&](const std::string &raw) {
        if (!relisted) {
            try {
                relisted = _backend->list_names();
            } catch (...) {
                // If the second listing fails the first one stands, so the port counts as listed
                // and ends up as in_use.
                relisted = listed;
            }
        }
        return std::find(relisted->begin(), relisted->end(), raw) != relisted->end();
    };
    std::map<std::string, DeviceStatus> status;
    for (const auto &p : present) {
        // The first display form seen for a name is kept, and the entry remains after the device
        // has gone.
        _known.try_emplace(p.norm, p.shown);
        DeviceStatus word;
        if (disabled.contains(p.norm)) {
            word = DeviceStatus::disabled;
        } else if (std::any_of(_open.begin(), _open.end(),
                               [&](const auto &e) { return e.raw == p.raw; })) {
            word = DeviceStatus::open;
        } else {
            try {
                // The id is read before the open. If the port is re-created between the two calls,
                // the older id is stored, and the next refresh can notice the difference and
                // reopen it.
                std::string id = _backend->port_id(p.raw);
                std::any handle = _backend->open(p.raw, _callback(p.norm));
                _open.push_back({p.raw, std::move(handle), std::move(id)});
                word = DeviceStatus::open;
                // Forgets earlier failures, so a later one is logged again.
                _open_failed_logged.erase(p.raw);
                log_info(fmt::format("MIDI 機器（{}）を開きました", p.shown));
            } catch (...) {
                const std::string why = current_error_text();
                if (!still_listed(p.raw)) {
                    word = DeviceStatus::missing; // gone between the listing and the open
                } else {
                    word = DeviceStatus::in_use;
                    // insert reports true only for a name not yet in the set, so repeated
                    // refreshes do not repeat the warning.
                    if (_open_failed_logged.insert(p.raw).second)
                        log_warning(fmt::format(
                            "MIDI 機器（{}）を開けません（別のアプリが使っている可能性）: {}",
                            p.shown, utf8::valid_text(why)));
                }
            }
        }
        // Several raw ports can share one normalised name. An open one decides the status wherever
        // it stands in the list; otherwise the last one does: in_use then open gives open, and
        // in_use then missing gives missing.
        const auto it = status.find(p.norm);
        if (it == status.end())
            status.emplace(p.norm, word);
        else if (it->second != DeviceStatus::open)
            it->second = word;
    }
    // Adds the devices seen earlier that are not listed now; names already given a status are left
    // alone.
    for (const auto &[norm, raw] : _known)
        status.try_emplace(norm, DeviceStatus::missing);
    _status = std::move(status);
    _reason = _backend->reason();
    return _devices_locked(disabled);
}

std::string Ports::reason() {
    std::lock_guard lock(_lock);
    // The text from the last completed refresh; the back end is not asked here.
    return _reason;
}

void Ports::on_server_gone(std::function<void()> notify) {
    if (_backend)
        _backend->on_server_gone(std::move(notify));
}

std::vector<DeviceState> Ports::devices(const std::set<std::string> &disabled) {
    std::lock_guard lock(_lock);
    return _devices_locked(disabled);
}

// The status word dates from the last refresh, while the enabled flag comes from the set given
// now, so a device just disabled can appear as open until the next refresh.
std::vector<DeviceState> Ports::_devices_locked(const std::set<std::string> &disabled) const {
    std::vector<DeviceState> out;
    // std::map orders UTF-8 texts by their bytes, which is code-point order.
    for (const auto &[norm, word] : _status) {
        const auto known = _known.find(norm);
        out.push_back(
            {norm, known != _known.end() ? known->second : norm, !disabled.contains(norm), word});
    }
    return out;
}

void Ports::close_all() {
    if (!_backend)
        return;
    std::lock_guard lock(_lock);
    const auto open_copy = _open;
    for (const auto &port : open_copy)
        _close_locked(port);
    // A second call finds the list empty, so the destructor may follow an explicit close_all.
    _open.clear();
}

} // namespace brenvik::midi

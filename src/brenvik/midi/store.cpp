/*
 * Turns the MIDI configuration into JSON and back and keeps it in one file. Saving runs from the
 * config through to_dict to an atomic write; loading reads the text, checks its encoding, parses
 * it and hands the value to from_dict. Text that fails before or during parsing is set aside
 * whole, while a parsed value with wrong parts loses just those parts.
 */
#include "brenvik/midi/store.h"

#include "brenvik/base/error.h"
#include "brenvik/base/file.h"
#include "brenvik/base/log.h"
#include "brenvik/base/text.h"

#include <fmt/format.h>

namespace brenvik::midi {

namespace fs = std::filesystem;

bool MidiConfig::operator==(const MidiConfig &other) const {
    if (disabled_devices != other.disabled_devices || clock_follow != other.clock_follow ||
        clock_device != other.clock_device || mappings.size() != other.mappings.size())
        return false;
    // The size test above makes index i valid in both lists. Order counts: two different mappings
    // swapped compare unequal.
    for (std::size_t i = 0; i < mappings.size(); ++i)
        if (!(*mappings[i] == *other.mappings[i]))
            return false;
    return true;
}

Json MidiConfig::to_dict() const {
    Json d = Json::object();
    // from_dict does not look at this member, so a file with another number loads the same way.
    d["version"] = VERSION;
    d["disabled_devices"] = Json::array();
    for (const auto &name : disabled_devices)
        d["disabled_devices"].push_back(name);
    d["mappings"] = Json::array();
    for (const auto &m : mappings)
        d["mappings"].push_back(m->to_dict());
    Json clock = Json::object();
    clock["follow"] = clock_follow;
    clock["device"] = clock_device;
    d["clock"] = std::move(clock);
    return d;
}

MidiConfig MidiConfig::from_dict(const Json &raw) {
    static const Json empty = Json::object();
    const Json &d = raw.is_object() ? raw : empty;
    MidiConfig cfg;
    if (const auto it = d.find("disabled_devices"); it != d.end() && it->is_array())
        for (const auto &v : *it)
            if (v.is_string() && !v.get<std::string>().empty())
                cfg.disabled_devices.push_back(v.get<std::string>());
    if (const auto it = d.find("mappings"); it != d.end() && it->is_array()) {
        std::size_t row = 0;
        for (const auto &v : *it) {
            // Counted before the row is judged, so refused rows keep their number: for good, bad,
            // good the warning names row 2, and the third row lands at index 1.
            ++row;
            if (auto m = mapping_from_dict(v))
                cfg.mappings.push_back(std::make_shared<Mapping>(std::move(*m)));
            else
                log_warning(fmt::format("midi.json の割り当て {} 行目は形が違うので飛ばします: {}",
                                        row, debug_text(v)));
        }
    }
    if (const auto it = d.find("clock"); it != d.end() && it->is_object()) {
        if (const auto f = it->find("follow"); f != it->end() && f->is_boolean())
            cfg.clock_follow = f->get<bool>();
        // An empty or non-text device leaves the default "*" in place.
        if (const auto dev = it->find("device");
            dev != it->end() && dev->is_string() && !dev->get<std::string>().empty())
            cfg.clock_device = dev->get<std::string>();
    }
    return cfg;
}

MidiStore::MidiStore(fs::path root) : _path(std::move(root) / MIDI_FILE) {}

MidiConfig MidiStore::load() {
    std::error_code ec;
    if (!fs::exists(_path, ec))
        return MidiConfig{};
    Json value;
    try {
        const std::string text = read_whole_file(_path);
        // A byte-order mark is not skipped: such a file counts as unreadable.
        if (has_bom(text) || !is_valid_utf8(text))
            throw ValueError("not UTF-8 text without a byte-order mark");
        value = parse_json(text);
    } catch (const std::exception &) {
        fs::path bad = _path;
        // Only the last extension is replaced, so ".json" has to be part of the new one; ".bad"
        // alone would give "midi.bad".
        bad.replace_extension(".json.bad");
        try {
            // Without the move, the next save would replace the unreadable content.
            fs::rename(_path, bad);
            log_warning(fmt::format(
                "midi.json が読めないので {} に退避して、割り当てなしで始めます", bad.string()));
        } catch (const std::exception &) {
            log_current_exception("midi.json を退避できませんでした");
        }
        return MidiConfig{};
    }
    // Outside the try, so wrong members in valid JSON do not get the file moved away.
    return MidiConfig::from_dict(value);
}

void MidiStore::save(const MidiConfig &cfg) {
    // Covers the folder and the write, but not cfg itself: the caller must keep that unchanged
    // during the call.
    std::lock_guard lock(_lock);
    fs::create_directories(_path.parent_path());
    write_atomic(_path, dump_file_json(cfg.to_dict()));
}

} // namespace brenvik::midi

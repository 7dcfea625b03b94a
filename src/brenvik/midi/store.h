#pragma once
// The MIDI configuration (mappings, disabled devices, clock settings) and its file "midi.json".
#include "brenvik/base/json.h"
#include "brenvik/midi/mapping.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::midi {

inline constexpr std::string_view MIDI_FILE = "midi.json";
inline constexpr int VERSION = 1;

// The MIDI configuration. Mappings are shared records: a record's address is the identity that
// per-mapping state is keyed by, so two records with equal fields are two mappings.
struct MidiConfig {
    std::vector<std::string> disabled_devices;
    std::vector<std::shared_ptr<Mapping>> mappings;
    bool clock_follow = false;
    std::string clock_device = "*";

    // Compares the mappings' contents, not their identity.
    bool operator==(const MidiConfig &other) const;

    // {"version": 1, "disabled_devices": [...], "mappings": [rows], "clock": {"follow",
    // "device"}}.
    Json to_dict() const;
    // Never refuses a value: a non-object gives the defaults, bad fields their defaults, and
    // each refused mapping row is skipped with a warning naming its 1-based position.
    static MidiConfig from_dict(const Json &d);
};

// Reads and writes "midi.json" in the data folder.
class MidiStore {
public:
    // Touches no file.
    explicit MidiStore(std::filesystem::path root);

    const std::filesystem::path &path() const { return _path; }

    // The stored configuration; the defaults when the file is missing. A file that cannot be
    // read, is not UTF-8 (or starts with a byte-order mark) or is not JSON is moved to
    // "midi.json.bad" with a warning (an error when the move fails) and gives the defaults.
    // Takes no lock; throws nothing of its own.
    MidiConfig load();

    // Writes the whole record atomically (indent 2, no final line break), creating the folder.
    // Throws the file-system error of a failed write; the old file then stays whole.
    // Thread-safe: saves are serialised by the store lock.
    void save(const MidiConfig &cfg);

private:
    std::filesystem::path _path;
    std::mutex _lock;
};

} // namespace brenvik::midi

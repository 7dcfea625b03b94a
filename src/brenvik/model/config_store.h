#pragma once
// The settings store: "state.json" and the preset files in the data folder, the data folder's
// place and its one-time migration from the older folder. Nothing is cached: every call reads or
// writes the disk, so hand edits between calls are seen.
#include "brenvik/base/file.h"
#include "brenvik/model/config.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {

// $APPDATA/"Quorvel" ($APPDATA may be empty: the working folder), else ~/"Quorvel". Runs the
// migration from the "Brenvik" folder beside it first. Does not create the folder otherwise.
std::filesystem::path default_root();

// Copies "state.json" and "presets" (with file times) from old_root to new_root, once: only when
// new_root does not exist at all and old_root does. The old folder is never changed. Never
// throws; the outcome is logged.
void migrate_old_root(const std::filesystem::path &old_root, const std::filesystem::path &new_root);

// A file stem for a preset name: \ / : * ? " < > | and NUL become "_", white space is stripped
// from both ends, and an empty result is "preset".
std::string safe_name(std::string_view name);
// Longest file stem of a new preset, in UTF-8 bytes.
inline constexpr std::size_t PRESET_STEM_MAX = 240;

class ConfigStore {
public:
    // Creates root/"presets" (and root). Throws std::filesystem::filesystem_error.
    explicit ConfigStore(std::filesystem::path root);

    const std::filesystem::path &root() const { return _root; }
    const std::filesystem::path &presets_dir() const { return _presets_dir; }

    // The saved settings; defaults when "state.json" is missing, not UTF-8, starts with a
    // byte-order mark or is no JSON (such a file is first moved to "state.json.broken", after an
    // older file of that name has moved to the first free "state.json.broken.1", ".2", ...; a
    // warning is logged). The test signal is always off. Throws only when a move fails.
    Settings load_state();

    // Writes "state.json" atomically. Any thread; serialised by the state lock (a leaf lock).
    // Throws the file-system error; the old file then stays as it was.
    void save_state(const Settings &s);

    // Display names in file-name order (compared lower-cased); unreadable files and files whose
    // "_name" is not a text are passed over; a repeated name is listed once.
    std::vector<std::string> list_presets();

    // Writes the preset: over the listed file of that exact name, else a new file named by
    // safe_name (with "_2", "_3", ... on collisions). name comes stripped and not empty. Preset
    // writes and deletes are serialised by the preset lock (a leaf lock). Throws the file-system
    // error.
    void save_preset(const std::string &name, const Settings &s);

    // The preset's settings (test signal off, light mode at its default). KeyError carrying the
    // name when it is not listed; a read or parse error of the file passes to the caller.
    Settings load_preset(const std::string &name);

    // Removes the listed file of that name; nothing when it is not listed. Throws when the removal
    // fails.
    void delete_preset(const std::string &name);

private:
    // Display name -> file, in listing order (the last file wins for a repeated name).
    std::vector<std::pair<std::string, std::filesystem::path>> _preset_files() const;

    std::filesystem::path _root;
    std::filesystem::path _presets_dir;
    std::recursive_mutex _state_lock;
    std::mutex _preset_lock;
};

} // namespace brenvik

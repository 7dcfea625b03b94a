/*
 * Finds the data folder, fills it once from the older one, and reads and writes the settings and
 * presets kept there as JSON files. Call default_root before building a ConfigStore on its result:
 * the constructor creates the folder, and the migration runs only while that folder is absent.
 * Presets are addressed by display name, not file name, so loading, saving and deleting start from
 * _preset_files, which scans and parses the folder afresh. Writers build their text first and hold
 * a lock just around the disk work.
 */
#include "brenvik/model/config_store.h"

#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/base/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// An earlier broken state file may hold the only copy of lost settings: it moves to the first
// free "state.json.broken.N" before a newer one takes its name.
void keep_older_broken(const fs::path &broken) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(broken, ec)))
        return;
    for (int n = 1;; ++n) {
        fs::path numbered = broken;
        numbered += "." + std::to_string(n);
        // symlink_status does not follow links, so a dangling link counts as taken too. With
        // "state.json.broken" and "state.json.broken.1" present, the file moves to
        // "state.json.broken.2". A check that fails counts as free, and the throwing rename then
        // decides.
        if (!fs::exists(fs::symlink_status(numbered, ec))) {
            fs::rename(broken, numbered);
            return;
        }
    }
}

[[noreturn]] void fail(const char *what, const fs::path &p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// A file's JSON: valid UTF-8 without a byte-order mark. Throws filesystem_error or ValueError.
Json read_json_file(const fs::path &p) {
    const std::string text = read_whole_file(p);
    if (!is_valid_utf8(text))
        throw ValueError("not UTF-8: " + p.string());
    if (has_bom(text))
        throw ValueError("byte-order mark: " + p.string());
    return parse_json(text);
}

// A preset file's content when it is readable and an object, else null.
Json try_read_preset(const fs::path &p) {
    try {
        Json v = read_json_file(p);
        return v.is_object() ? v : Json();
    } catch (const std::exception &) {
        return Json();
    }
}

bool ends_with_json(std::string_view name) {
    if (name.size() < 5)
        return false;
    std::string tail(name.substr(name.size() - 5));
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".json";
}

// File names compared lower-cased, code point by code point (bytes that are not UTF-8 count as
// the surrogates Python gives them).
std::u32string sort_key(std::string_view name) {
    // Made once, on first use, and kept from then on. When it cannot be made it stays null, and
    // letters beyond ASCII then keep their case in the key.
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::u32string out;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp;
        std::size_t len = utf8::decode(name, i, cp);
        if (len == 0) {
            // A byte that starts no valid sequence is taken alone: 0xFF becomes 0xDCFF. The length
            // of 1 keeps the loop moving forward on damaged names.
            cp = 0xDC00 + static_cast<unsigned char>(name[i]);
            len = 1;
        } else if (cp < 0x80) {
            cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
        } else if (utf8_locale) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

void copy_times(const fs::path &from, const fs::path &to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0)
        fail("stat", from, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        fail("utimensat", to, errno);
}

void copy_file_with_times(const fs::path &from, const fs::path &to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    copy_times(from, to);
}

// Copies the tree under from into to, merging into folders that exist; the first error ends it.
void copy_tree(const fs::path &from, const fs::path &to) {
    fs::create_directories(to);
    for (const auto &entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        if (entry.is_directory())
            copy_tree(entry.path(), target);
        else
            copy_file_with_times(entry.path(), target);
    }
    // Last, because creating entries in a folder changes its modification time.
    copy_times(from, to);
}

fs::path home_folder() {
    // An empty HOME counts as unset, so the account's entry is asked next; the working folder is
    // the last resort.
    if (const char *home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return ".";
}

} // namespace

fs::path default_root() {
    const char *appdata = std::getenv("APPDATA");
    const fs::path parent = appdata ? fs::path(appdata) : home_folder();
    const fs::path root = parent / "Quorvel";
    migrate_old_root(parent / "Brenvik", root);
    return root;
}

void migrate_old_root(const fs::path &old_root, const fs::path &new_root) {
    std::error_code ec;
    // Anything but a clear "not found" stops here: an existing file or folder, a dangling link, or
    // a check that itself failed.
    if (fs::symlink_status(new_root, ec).type() != fs::file_type::not_found)
        return;
    if (!fs::exists(old_root, ec))
        return;
    const std::string paths = old_root.string() + " -> " + new_root.string();
    try {
        fs::create_directories(new_root);
        const fs::path state = old_root / "state.json";
        if (fs::is_regular_file(state))
            copy_file_with_times(state, new_root / "state.json");
        const fs::path presets = old_root / "presets";
        if (fs::is_directory(presets))
            copy_tree(presets, new_root / "presets");
        log_info("設定を移行しました（コピー、旧フォルダは残しています）: " + paths);
    } catch (const std::exception &e) {
        log_exception("設定の移行に失敗しました: " + paths, e);
    }
}

namespace {

// One line per file read, naming every text that the reader cuts.
void warn_overlong(const Json &value, const fs::path &path) {
    const auto over = overlong_texts(value);
    if (over.empty())
        return;
    std::string fields;
    for (const auto &o : over)
        fields += (fields.empty() ? "" : ", ") + o.field;
    log_warning("長すぎる文字列を切り詰めました: " + log_name(path.filename().string()) + ": " +
                fields);
}

} // namespace

std::string safe_name(std::string_view name) {
    std::string out(name);
    // Replacing comes before stripping: " a/b " gives "a_b", while "?" gives "_" and not "preset".
    // NUL has its own test because the list of characters ends before its terminator.
    for (char &c : out)
        if (c == '\0' || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
            c = '_';
    out = strip_space(out);
    return out.empty() ? "preset" : out;
}

// _presets_dir is built from _root, not from the parameter, which has been moved from by then;
// this relies on _root being declared first.
ConfigStore::ConfigStore(fs::path root) : _root(std::move(root)), _presets_dir(_root / "presets") {
    fs::create_directories(_presets_dir);
}

Settings ConfigStore::load_state() {
    const fs::path path = _root / "state.json";
    std::error_code ec;
    if (!fs::exists(path, ec))
        return Settings::defaults();
    Json value;
    try {
        value = read_json_file(path);
    } catch (const std::exception &) {
        const fs::path broken = _root / "state.json.broken";
        keep_older_broken(broken);
        fs::rename(path, broken);
        log_warning("設定ファイルを読めないため退避しました: " + path.string() + " -> " +
                    broken.string());
        return Settings::defaults();
    }
    warn_overlong(value, path);
    return Settings::from_dict(value);
}

void ConfigStore::save_state(const Settings &s) {
    const std::string text = dump_file_json(s.to_dict());
    std::lock_guard lock(_state_lock);
    write_atomic(_root / "state.json", text);
}

// Takes no lock, and must not: save_preset and delete_preset call it while they hold _preset_lock,
// which is not recursive.
std::vector<std::pair<std::string, fs::path>> ConfigStore::_preset_files() const {
    std::vector<std::pair<std::u32string, fs::path>> files;
    std::error_code ec;
    // A directory error ends the scan without throwing; files found up to then are still listed.
    for (fs::directory_iterator it(_presets_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (ends_with_json(name))
            files.emplace_back(sort_key(name), it->path());
    }
    // Directory order is unspecified, so sorting comes before repeated names are merged; otherwise
    // the winning file would depend on that order.
    std::sort(files.begin(), files.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto &[key, path] : files) {
        const Json v = try_read_preset(path);
        if (v.is_null())
            continue;
        std::string display;
        if (const auto it = v.find("_name"); it != v.end()) {
            // The system writes only texts here; anything else is a damaged file.
            if (!it->is_string())
                continue;
            display = it->get<std::string>();
        } else {
            const std::string file = path.filename().string();
            display = file.substr(0, file.size() - 5);
        }
        // A repeated name keeps its first place but takes the later file: if "a.json" and "b.json"
        // both hold the "_name" X, X is listed once, where "a.json" stood, and points to "b.json".
        const auto same =
            std::find_if(out.begin(), out.end(), [&](const auto &e) { return e.first == display; });
        if (same != out.end())
            same->second = path;
        else
            out.emplace_back(std::move(display), path);
    }
    return out;
}

std::vector<std::string> ConfigStore::list_presets() {
    std::vector<std::string> names;
    for (auto &[name, path] : _preset_files())
        names.push_back(std::move(name));
    return names;
}

void ConfigStore::save_preset(const std::string &name, const Settings &s) {
    Json obj = s.to_dict();
    // With these two members gone, loading the preset cannot bring back a running test signal or
    // the light mode in force when it was saved.
    obj["test_signal"].erase("enabled");
    obj["ui"].erase("light_mode");
    obj["_name"] = name;
    const std::string text = dump_file_json(obj);

    std::lock_guard lock(_preset_lock);
    fs::path target;
    for (const auto &[display, path] : _preset_files())
        if (display == name)
            target = path;
    if (target.empty()) {
        // Different names can share a stem. With "a/b" stored in "a_b.json", saving "a_b" finds
        // another "_name" in that file and moves on to "a_b_2.json". A file that does not hold a
        // readable object is stepped over too, not overwritten.
        const std::string stem = safe_name(name);
        target = _presets_dir / (stem + ".json");
        for (long long counter = 2;; ++counter) {
            // Any failure of the check ends the search ("File name too long" counts as much as
            // "not found"); the write then raises the real error.
            std::error_code ec;
            const fs::file_type type = fs::symlink_status(target, ec).type();
            if (ec || type == fs::file_type::not_found || type == fs::file_type::none)
                break;
            const Json v = try_read_preset(target);
            if (v.is_object()) {
                const auto it = v.find("_name");
                if (it != v.end() && it->is_string() && it->get<std::string>() == name)
                    break;
            }
            target = _presets_dir / (stem + "_" + std::to_string(counter) + ".json");
        }
    }
    write_atomic(target, text);
}

Settings ConfigStore::load_preset(const std::string &name) {
    for (const auto &[display, path] : _preset_files())
        if (display == name) {
            // Read a second time, now without swallowing errors: a file that became unreadable
            // after the listing raises its own error here, not KeyError.
            const Json value = read_json_file(path);
            warn_overlong(value, path);
            return Settings::from_dict(value);
        }
    throw KeyError(name);
}

void ConfigStore::delete_preset(const std::string &name) {
    // Held over both the search and the removal, so a save through this store cannot replace the
    // file in between.
    std::lock_guard lock(_preset_lock);
    for (const auto &[display, path] : _preset_files()) {
        if (display == name) {
            fs::remove(path);
            return;
        }
    }
}

} // namespace brenvik

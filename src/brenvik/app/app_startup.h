#pragma once
// The small start-up services of the application: single instance, the port file, start-up
// messages, the saved page language and opening the monitor page. Main thread only.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

inline constexpr std::string_view PORT_FILE = "port.txt";
inline constexpr std::string_view INSTANCE_NAME = "Local\\Quorvel";
inline constexpr std::string_view MESSAGE_TITLE = "Quorvel";
// Message box kinds, as the Windows flags give them.
inline constexpr int MESSAGE_WARNING = 48;
inline constexpr int MESSAGE_ERROR = 16;

struct StartupMessage {
    std::string_view key;
    std::string_view ja;
    std::string_view en;
};

// "{log}" is a placeholder.
// "ready" is the one line on stdout once the program runs.
inline constexpr std::array<StartupMessage, 3> MESSAGES{{
    {"already_running", "Quorvel はすでに起動しています。", "Quorvel is already running."},
    {"start_failed", "起動できません。ログを確認してください: {log}",
     "Quorvel could not start. Check the log: {log}"},
    {"ready", "Quorvel を起動しました: {url}（ログ: {log}）",
     "Quorvel is running: {url} (log: {log})"},
}};

// True when no other process holds the instance guard: an exclusive lock on a lock file in
// root (the temp folder when none), held until the process ends. A second call in the same
// process returns false. Throws std::system_error when the lock file cannot be opened or locked
// for another reason than being held (the guard would not work).
bool acquire_single_instance(std::string_view name = INSTANCE_NAME,
                             const std::optional<std::filesystem::path> &root = std::nullopt);

// Writes the port as decimal ASCII, no line end, over root/"port.txt".
// Throws std::filesystem::filesystem_error.
void write_ui_port(const std::filesystem::path &root, int port);

// Deletes root/"port.txt" unless it is a folder; a missing file or any error is ignored.
void remove_ui_port(const std::filesystem::path &root);

// Deletes what a write killed midway left in root: "state.json.tmp", "osc.json.tmp",
// "midi.json.tmp", "port.txt.tmp" and the presets' "*.json.tmp", each only when it is a file.
// Each removal is logged; errors are logged and passed over. Call only while holding the
// instance guard, so that no other instance is writing them.
void remove_stale_temp_files(const std::filesystem::path &root);

// The port in root/"port.txt" (1 to 65535), or none for a missing, unreadable or bad file:
// ASCII blanks around an optional sign and ASCII digits. Never throws.
std::optional<int> read_ui_port(const std::filesystem::path &root);

// The message under key in the table of lang ("ja" for any language other than "en"), each
// "{name}" replaced by values[name]. Throws KeyError for an unknown key or a missing value.
std::string message_text(std::string_view key, std::string_view lang,
                         const std::map<std::string, std::string> &values = {});

// The saved page language: "ja", "en" or "". Never throws.
std::string startup_language(const std::filesystem::path &root);

// Shows text titled "Quorvel": on Linux to stderr and the log (warning for MESSAGE_WARNING,
// error otherwise). Never blocks.
void message_box(std::string_view text, int flags = MESSAGE_WARNING);

// Starts a program with these arguments (argv[0] its path), not waited for.
// Throws std::system_error when it cannot be started.
using BrowserLauncher = std::function<void(const std::vector<std::string> &argv)>;
// Replaces the launcher open_browser uses (the default spawns the process); returns the old one.
BrowserLauncher set_browser_launcher(BrowserLauncher launcher);

// Opens url: with the first command of $BROWSER that starts, else (only with a display) in an
// app-mode browser window (960 by 900), else with the desktop's opener (platform
// browser_commands). A $BROWSER command or opener that cannot be started is logged; a failure to
// start the app-mode browser propagates (std::system_error). Nothing to try is no error.
void open_browser(const std::string &url);

} // namespace brenvik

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
// Names an executable that opens the monitor page in place of the app-mode browser (same
// arguments); lets tests record the call instead of opening a window.
inline constexpr const char *BROWSER_ENV = "QUORVEL_BROWSER";

struct StartupMessage {
    std::string_view key;
    std::string_view ja;
    std::string_view en;
};

// "{log}" is a placeholder.
inline constexpr std::array<StartupMessage, 2> MESSAGES{{
    {"already_running", "Quorvel はすでに起動しています。", "Quorvel is already running."},
    {"start_failed", "起動できません。ログを確認してください: {log}",
     "Quorvel could not start. Check the log: {log}"},
}};

// True when no other process holds the instance guard: an exclusive lock on a lock file in
// root (the temp folder when none), held until the process ends. A second call in the same
// process returns false. A lock file that cannot be opened counts as acquired.
bool acquire_single_instance(std::string_view name = INSTANCE_NAME,
                             const std::optional<std::filesystem::path> &root = std::nullopt);

// Writes the port as decimal ASCII, no line end, over root/"port.txt".
// Throws std::filesystem::filesystem_error.
void write_ui_port(const std::filesystem::path &root, int port);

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

// Opens url in an app-mode browser window (960 by 900). A failure to start that browser
// propagates (std::system_error); without one the desktop's default browser is asked, and its
// failure is ignored.
void open_browser(const std::string &url);

} // namespace brenvik

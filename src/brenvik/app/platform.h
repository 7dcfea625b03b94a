#pragma once
// What the application shell needs of the operating system. One implementation per platform,
// chosen by file (platform_linux.cpp here).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::platform {

// Takes an exclusive lock on the file (created when missing) and keeps it open until the
// process ends. False when another open file holds it; true also when the file cannot be
// opened at all (the guard then counts as taken).
bool lock_instance_file(const std::filesystem::path &file);

// Writes "title: text" to stderr. Never blocks on the user.
void show_message(std::string_view title, std::string_view text);

// The first executable file named `name` in a PATH-style list of folders.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view search_path);

// How the monitor page is opened: the command, and whether a failure to start it counts.
struct BrowserCommand {
    std::vector<std::string> argv;
    bool must_start = true;
    bool operator==(const BrowserCommand &) const = default;
};

// The app-mode browser from `override_exe` (when not empty) or the first of "chromium",
// "google-chrome", "microsoft-edge" on search_path, with "--app=" + url and
// "--window-size=960,900"; else "xdg-open" url, whose failure does not count; else none.
std::optional<BrowserCommand> browser_command(const std::string &url, std::string_view search_path,
                                              std::string_view override_exe);

// Starts argv[0] (a path, or a name looked up on PATH) with argv, without a shell; the child
// is reaped in the background. Throws std::system_error when it cannot be started.
void spawn_detached(const std::vector<std::string> &argv);

// Raises the process's soft limit of open files to its hard limit, so that a burst of
// connections cannot starve the server of descriptors. Any failure leaves the limit as it was.
void raise_open_file_limit();

// Closes the monitor page's window at quit; nothing to do on Linux.
void close_monitor_windows_on_quit();

} // namespace brenvik::platform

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
// process ends. False when another open file holds it. Throws std::system_error when the file
// cannot be opened or locked for any other reason: a guard that silently fails would let a
// second instance run.
bool lock_instance_file(const std::filesystem::path &file);

// Writes "title: text" to stderr. Never blocks on the user.
void show_message(std::string_view title, std::string_view text);

// The first executable file named `name` in a PATH-style list of folders.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view search_path);

// How the monitor page is opened: one command to try, and what its failure means.
enum class BrowserKind {
    listed, // from $BROWSER: a failure is logged and the next command is tried
    app,    // the app-mode browser: a failure to start it propagates
    opener, // the desktop's opener (xdg-open): a failure is logged and ignored
};
struct BrowserCommand {
    std::vector<std::string> argv;
    BrowserKind kind = BrowserKind::app;
    bool operator==(const BrowserCommand &) const = default;
};

// What the choice of browser reads from the environment.
struct BrowserEnv {
    std::string search_path; // PATH
    std::string browser;     // BROWSER
    bool display = false;    // DISPLAY or WAYLAND_DISPLAY set and not empty
    bool operator==(const BrowserEnv &) const = default;
};

// The environment of this process.
BrowserEnv browser_env();

// The commands to try, in order. First each ":"-separated entry of env.browser, split into
// words like a shell command line (quotes and backslashes, no expansion), "%s" replaced by url
// in every word, or url added as the last word when no word holds "%s". Then, only with a
// display: the first of "chromium", "google-chrome", "microsoft-edge" on the search path with
// "--app=" + url and "--window-size=960,900", else "xdg-open" url. Without a display and
// without $BROWSER: nothing.
std::vector<BrowserCommand> browser_commands(const std::string &url, const BrowserEnv &env);

// Starts argv[0] (a path, or a name looked up on PATH) with argv, without a shell; the child
// is reaped in the background. Throws std::system_error when it cannot be started.
void spawn_detached(const std::vector<std::string> &argv);

// Raises the process's soft limit of open files to its hard limit, so that a burst of
// connections cannot starve the server of descriptors. Any failure leaves the limit as it was.
void raise_open_file_limit();

// Closes the monitor page's window at quit; nothing to do on Linux.
void close_monitor_windows_on_quit();

} // namespace brenvik::platform

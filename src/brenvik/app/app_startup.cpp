/*
 * Guards against a second instance, passes the web port between instances through a small file,
 * and tells the user about the start through messages and a browser window. A starting process
 * takes the lock first; if another holds it, read_ui_port finds the page that instance serves, as
 * written there by write_ui_port. Clearing stale temporary files relies on that lock being held.
 * Reading the port or the language turns failures into an empty result, so that neither can stop a
 * start.
 */
#include "brenvik/app/app_startup.h"

#include "brenvik/app/platform.h"
#include "brenvik/base/error.h"
#include "brenvik/base/file.h"
#include "brenvik/base/log.h"
#include "brenvik/model/config_store.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// The function-local static is built on first use and returned by reference, so that
// set_browser_launcher replaces the very object open_browser calls.
BrowserLauncher &launcher_slot() {
    static BrowserLauncher launcher = platform::spawn_detached;
    return launcher;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Keeps what follows the last backslash: "Local\Quorvel" becomes "Quorvel.lock". Slashes and NULs
// turn into underscores so that the result stays a single path component.
std::string lock_file_name(std::string_view name) {
    const auto cut = name.find_last_of('\\');
    std::string base(cut == std::string_view::npos ? name : name.substr(cut + 1));
    for (char &c : base)
        if (c == '/' || c == '\0')
            c = '_';
    return (base.empty() ? std::string("quorvel") : base) + ".lock";
}

} // namespace

bool acquire_single_instance(std::string_view name, const std::optional<fs::path> &root) {
    const fs::path folder = root ? *root : fs::temp_directory_path();
    std::error_code ec;
    // The error is not looked at here: if the folder is missing, opening the lock file in it fails
    // and reports the problem.
    fs::create_directories(folder, ec);
    return platform::lock_instance_file(folder / lock_file_name(name));
}

void write_ui_port(const fs::path &root, int port) {
    // Replaced whole: a second start reading it mid-write must never see an empty file.
    write_atomic(root / PORT_FILE, std::to_string(port));
}

void remove_ui_port(const fs::path &root) {
    const fs::path file = root / PORT_FILE;
    std::error_code ec;
    // fs::remove would delete an empty folder too, hence the check. symlink_status does not follow
    // links, so a link to a folder is removed as a link.
    if (fs::is_directory(fs::symlink_status(file, ec)))
        return;
    fs::remove(file, ec);
}

void remove_stale_temp_files(const fs::path &root) {
    // Paths are collected first and deleted afterwards, so the presets folder is not changed while
    // it is being iterated.
    std::vector<fs::path> stale;
    for (std::string_view name : {"state.json", "osc.json", "midi.json", "port.txt"})
        stale.push_back(root / (std::string(name) + ".tmp"));
    std::error_code ec;
    // A missing or unreadable presets folder sets ec and skips the loop; the fixed names above are
    // still handled.
    for (fs::directory_iterator it(root / "presets", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Lower-casing this copy lets "A.JSON.TMP" match as well; the path that gets deleted keeps
        // its real spelling.
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.ends_with(".json.tmp"))
            stale.push_back(it->path());
    }
    for (const fs::path &p : stale) {
        if (!fs::is_regular_file(fs::symlink_status(p, ec)))
            continue;
        // remove returns false without an error when the file has vanished meanwhile, and then
        // nothing is logged.
        if (fs::remove(p, ec))
            log_info("書きかけの一時ファイルを消しました: " + p.string());
        else if (ec)
            log_warning("書きかけの一時ファイルを消せませんでした: " + p.string() + ": " +
                        ec.message());
    }
}

std::optional<int> read_ui_port(const fs::path &root) {
    try {
        const std::string raw = read_whole_file(root / PORT_FILE);
        std::string_view text = strip(raw);
        bool negative = false;
        // The sign is taken off by hand because std::from_chars does not accept a leading '+'. "
        // +8080\n" gives 8080, while "+-5" fails the digit check below.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        if (text.empty())
            return std::nullopt;
        for (char c : text)
            if (c < '0' || c > '9')
                return std::nullopt;
        long long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // A digit string too long for long long ends here with an out-of-range error instead of a
        // wrapped value.
        if (ec != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        if (negative || value < 1 || value > 65535)
            return std::nullopt;
        return static_cast<int>(value);
    } catch (...) {
        return std::nullopt;
    }
}

// Scans the template, not the output, so braces inside an inserted value, such as a log path, are
// left as they are. A '{' with no '}' after it is copied literally with the rest of the text.
std::string message_text(std::string_view key, std::string_view lang,
                         const std::map<std::string, std::string> &values) {
    const StartupMessage *entry = nullptr;
    for (const auto &m : MESSAGES)
        if (m.key == key)
            entry = &m;
    if (!entry)
        throw KeyError(std::string(key));
    const std::string_view text = lang == "en" ? entry->en : entry->ja;
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto open = text.find('{', i);
        if (open == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        const auto close = text.find('}', open);
        out += text.substr(i, open - i);
        if (close == std::string_view::npos) {
            out += text.substr(open);
            break;
        }
        const std::string name(text.substr(open + 1, close - open - 1));
        const auto value = values.find(name);
        if (value == values.end())
            throw KeyError(name);
        out += value->second;
        i = close + 1;
    }
    return out;
}

std::string startup_language(const fs::path &root) {
    try {
        // A failed load gives "", for which message_text picks the Japanese text.
        return ConfigStore(root).load_state().ui.language;
    } catch (...) {
        return "";
    }
}

void message_box(std::string_view text, int flags) {
    platform::show_message(MESSAGE_TITLE, text);
    if (has_log_sink())
        log(flags == MESSAGE_WARNING ? LogLevel::warning : LogLevel::error,
            std::string(MESSAGE_TITLE) + ": " + std::string(text));
}

BrowserLauncher set_browser_launcher(BrowserLauncher launcher) {
    return std::exchange(launcher_slot(), std::move(launcher));
}

void open_browser(const std::string &url) {
    // Commands are tried in the order given. A successful launch ends the loop, as does an opener,
    // started or not; an app-mode failure leaves the function as an exception, so nothing after it
    // is tried. Other kinds log their failure and move on to the next command.
    for (const auto &command : platform::browser_commands(url, platform::browser_env())) {
        if (command.kind == platform::BrowserKind::app) {
            launcher_slot()(command.argv);
            return;
        }
        try {
            launcher_slot()(command.argv);
            return;
        } catch (...) {
            log_current_exception(LogLevel::warning,
                                  "ブラウザを起動できませんでした: " + command.argv.front());
        }
        if (command.kind == platform::BrowserKind::opener)
            return;
    }
}

} // namespace brenvik

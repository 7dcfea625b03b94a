#include "brenvik/app/app_startup.h"

#include "brenvik/base/error.h"
#include "brenvik/base/file.h"
#include "brenvik/base/log.h"
#include "brenvik/model/config_store.h"
#include "brenvik/app/platform.h"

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
    fs::create_directories(folder, ec);
    return platform::lock_instance_file(folder / lock_file_name(name));
}

void write_ui_port(const fs::path &root, int port) {
    // Replaced whole: a second start reading it mid-write must never see an empty file.
    write_atomic(root / PORT_FILE, std::to_string(port));
}

std::optional<int> read_ui_port(const fs::path &root) {
    try {
        const std::string raw = read_whole_file(root / PORT_FILE);
        std::string_view text = strip(raw);
        bool negative = false;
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
        if (ec != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        if (negative || value < 1 || value > 65535)
            return std::nullopt;
        return static_cast<int>(value);
    } catch (...) {
        return std::nullopt;
    }
}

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
    const char *path = std::getenv("PATH");
    const char *override_exe = std::getenv(BROWSER_ENV);
    const auto command =
        platform::browser_command(url, path ? path : "", override_exe ? override_exe : "");
    if (!command)
        return;
    if (command->must_start) {
        launcher_slot()(command->argv);
        return;
    }
    try {
        launcher_slot()(command->argv);
    } catch (...) {
        // The default browser is a best effort.
    }
}

} // namespace brenvik

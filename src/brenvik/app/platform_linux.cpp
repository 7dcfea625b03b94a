#include "brenvik/app/platform.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace brenvik::platform {

namespace fs = std::filesystem;

namespace {

// Open lock files of the instance guard; never closed, so the lock lasts as long as the process.
std::vector<int> &lock_files() {
    static auto *files = new std::vector<int>();
    return *files;
}

constexpr std::array<std::string_view, 3> APP_BROWSERS{"chromium", "google-chrome",
                                                       "microsoft-edge"};

bool is_executable_file(const fs::path &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

} // namespace

bool lock_instance_file(const fs::path &file) {
    // O_CLOEXEC: a browser started later must not inherit the lock and outlive us with it.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return true;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(fd);
        return !taken;
    }
    lock_files().push_back(fd);
    return true;
}

void show_message(std::string_view title, std::string_view text) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view search_path) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos)
            end = search_path.size();
        const std::string_view dir = search_path.substr(start, end - start);
        // An empty entry is the current folder by POSIX rules; we never run from there.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / name;
            if (is_executable_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<BrowserCommand> browser_command(const std::string &url, std::string_view search_path,
                                              std::string_view override_exe) {
    std::optional<std::string> browser;
    if (!override_exe.empty())
        browser = std::string(override_exe);
    for (std::size_t i = 0; !browser && i < APP_BROWSERS.size(); ++i)
        if (auto found = find_executable(APP_BROWSERS[i], search_path))
            browser = found->string();
    if (browser)
        return BrowserCommand{{*browser, "--app=" + url, "--window-size=960,900"}, true};
    if (auto opener = find_executable("xdg-open", search_path))
        return BrowserCommand{{opener->string(), url}, false};
    return std::nullopt;
}

void spawn_detached(const std::vector<std::string> &argv) {
    if (argv.empty())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "nothing to start");
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and no blocked signals, whatever the
    // signal thread set up here.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max)
        return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

void close_monitor_windows_on_quit() {}

} // namespace brenvik::platform

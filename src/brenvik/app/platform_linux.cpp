/*
 * Covers what the shell needs from Linux with plain POSIX calls: a lock held through an open
 * descriptor, messages on stderr, the choice and start of a browser, and the open-file limit.
 * browser_env takes a snapshot of the environment, browser_commands turns that snapshot and a URL
 * into an ordered list of argument vectors, and spawn_detached starts one such vector without a
 * shell. The choice depends only on its arguments and on which files exist, so it can be exercised
 * with a made-up environment. The state kept between calls is the list of lock descriptors.
 */
#include "brenvik/app/platform.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
#include <utility>

// POSIX leaves this declaration to the program. spawn_detached passes it on, so a child gets the
// whole current environment.
extern char **environ;

namespace brenvik::platform {

namespace fs = std::filesystem;

namespace {

// Open lock files of the instance guard; never closed, so the lock lasts as long as the process.
std::vector<int> &lock_files() {
    // Allocated once and not deleted, so the list stays usable while other static objects are
    // destroyed at exit.
    static auto *files = new std::vector<int>();
    return *files;
}

constexpr std::array<std::string_view, 3> APP_BROWSERS{"chromium", "google-chrome",
                                                       "microsoft-edge"};

// Symbolic links are followed. The regular-file test matters because folders usually carry the
// execute bit too and would pass access alone.
bool is_executable_file(const fs::path &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Words of a command line as a POSIX shell splits them, without any expansion: blanks
// separate, single quotes keep everything, double quotes keep all but \ before " \ $ `, and a
// backslash outside quotes keeps the next character.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: a "" b gives three words, the middle one
    // empty, because the quote sets in_word while word stays empty.
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                words.push_back(std::exchange(word, {}));
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            const std::size_t close = line.find('\'', i + 1);
            // An unclosed quote runs to the end of the line instead of being an error. i then
            // rests on the closing quote, which the loop's ++i skips; text right after it joins
            // the same word, so 'a b'c gives the single word a bc.
            const std::size_t stop = close == std::string_view::npos ? line.size() : close;
            word.append(line.substr(i + 1, stop - i - 1));
            i = stop;
        } else if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // Only the four listed characters lose their backslash: "\$x" gives $x, while "\n"
                // keeps both the backslash and the n.
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos)
                    ++i;
                word += line[i];
            }
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else {
            // Also reached by a lone backslash at the end of the line, which has nothing to escape
            // and is kept as it is.
            word += c;
        }
    }
    if (in_word)
        words.push_back(word);
    return words;
}

// True when at least one was replaced.
bool replace_all(std::string &s, std::string_view what, std::string_view with) {
    bool any = false;
    // The search resumes behind the inserted text, so a replacement that itself contains what is
    // not expanded again and the loop ends.
    for (std::size_t at = s.find(what); at != std::string::npos;
         at = s.find(what, at + with.size())) {
        s.replace(at, what.size(), with);
        any = true;
    }
    return any;
}

} // namespace

bool lock_instance_file(const fs::path &file) {
    // O_CLOEXEC: a browser started later must not inherit the lock and outlive us with it.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot open the instance lock file " + file.string());
    int rc;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting for
        // it.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return false;
        throw std::system_error(err, std::generic_category(),
                                "cannot lock the instance lock file " + file.string());
    }
    // The lock belongs to this open file, so it lasts while fd stays open. The kernel releases it
    // when the process ends, even by a crash, so a leftover file does not block the next start.
    lock_files().push_back(fd);
    return true;
}

void show_message(std::string_view title, std::string_view text) {
    // The lengths are passed along because a string_view need not end in a zero byte.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view search_path) {
    std::size_t start = 0;
    // start may equal the size so that an empty last entry is still visited. With "/usr/bin:/bin"
    // (13 characters) the entries begin at 0 and 9, then start becomes 14 and the loop ends.
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos)
            end = search_path.size();
        const std::string_view dir = search_path.substr(start, end - start);
        // An empty entry is the current folder by POSIX rules; we never run from there.
        if (!dir.empty() && dir.front() == '/') {
            // Relative entries were skipped along with empty ones, so the result does not depend
            // on the current folder.
            fs::path candidate = fs::path(dir) / name;
            if (is_executable_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

BrowserEnv browser_env() {
    const auto get = [](const char *name) {
        const char *v = std::getenv(name);
        // An unset variable reads as an empty text, so later code treats unset and empty alike.
        return std::string(v ? v : "");
    };
    return BrowserEnv{get("PATH"), get("BROWSER"),
                      !get("DISPLAY").empty() || !get("WAYLAND_DISPLAY").empty()};
}

std::vector<BrowserCommand> browser_commands(const std::string &url, const BrowserEnv &env) {
    std::vector<BrowserCommand> out;
    std::size_t start = 0;
    while (start <= env.browser.size()) {
        std::size_t end = env.browser.find(':', start);
        if (end == std::string::npos)
            end = env.browser.size();
        // The URL goes in after the split, so blanks or quotes in it cannot break a word apart.
        // "firefox -new-window %s:lynx" gives firefox -new-window URL, then lynx URL. An empty
        // entry yields no words and is passed over.
        std::vector<std::string> words = split_words(env.browser.substr(start, end - start));
        if (!words.empty()) {
            bool placed = false;
            for (std::string &w : words)
                placed |= replace_all(w, "%s", url);
            if (!placed)
                words.push_back(url);
            out.push_back({std::move(words), BrowserKind::listed});
        }
        start = end + 1;
    }
    if (!env.display)
        return out;
    for (std::string_view name : APP_BROWSERS)
        if (auto found = find_executable(name, env.search_path)) {
            // argv[0] is the full path just found, so posix_spawnp does not search PATH again.
            out.push_back(
                {{found->string(), "--app=" + url, "--window-size=960,900"}, BrowserKind::app});
            return out;
        }
    if (auto opener = find_executable("xdg-open", env.search_path))
        out.push_back({{opener->string(), url}, BrowserKind::opener});
    return out;
}

void spawn_detached(const std::vector<std::string> &argv) {
    if (argv.empty())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "nothing to start");
    std::vector<char *> args;
    // The pointers refer to the caller's strings, which must stay unchanged until the spawn call
    // returns. The closing null pointer marks the end of the list.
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
    // Without these flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number directly, so rc is used here and not errno.
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    // Waiting collects the child's exit status; without it an ended child would stay a zombie as
    // long as this process runs. pid is captured by value because the function returns before the
    // thread is done.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void raise_open_file_limit() {
    rlimit lim{};
    // Does nothing when the soft limit is already at the hard one. Raising it that far needs no
    // privilege.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max)
        return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

void close_monitor_windows_on_quit() {}

} // namespace brenvik::platform

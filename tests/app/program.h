/*
 * Starts the built executable in a controlled environment and lets a test signal it, wait for its
 * exit and read its logs. The constructor spawns the child, wait_exit polls it and keeps the wait
 * status in _status, and the destructor reads _status to decide whether a process is left to kill
 * and reap. started() tells whether there is a child for the other calls to act on.
 */
#pragma once
// The real program as a child process, for the app tests.
#include "http_client.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace brenvik::test {

// Between checks of another process's state.
constexpr double POLL_S = 0.02;

// The program with APPDATA at `appdata`, no display, and $BROWSER set to `browser` (unset when
// empty).
class Program {
public:
    // stderr_file, stdout_file: where its standard streams go (inherited when empty); extra_path
    // goes before PATH.
    Program(const std::filesystem::path &appdata, const std::filesystem::path &browser,
            const std::filesystem::path &stderr_file = {},
            const std::filesystem::path &stdout_file = {},
            const std::filesystem::path &extra_path = {}) {
        std::vector<std::string> env;
        // Variables set here are dropped from the inherited ones, so the child sees one value of
        // each and no display of the current session.
        for (char **e = environ; *e; ++e) {
            std::string_view kv(*e);
            const bool ours = kv.starts_with("APPDATA=") || kv.starts_with("BROWSER=") ||
                              kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=");
            // An inherited PATH is rewritten in place: with extra_path /x, PATH=/usr/bin becomes
            // PATH=/x:/usr/bin. substr(5) skips "PATH=".
            if (kv.starts_with("PATH=") && !extra_path.empty())
                env.push_back("PATH=" + extra_path.string() + ":" + std::string(kv.substr(5)));
            else if (!ours)
                env.emplace_back(kv);
        }
        env.push_back("APPDATA=" + appdata.string());
        if (!browser.empty())
            env.push_back("BROWSER=" + browser.string());
        // The pointers lead into the strings of env, so env must not grow or change from here
        // until the spawn.
        std::vector<char *> envp;
        for (auto &s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = QUORVEL_EXE;
        char *argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (!stderr_file.empty())
            ::posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!stdout_file.empty())
            ::posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns the error number itself and may leave the pid undefined on failure,
        // hence the reset to -1.
        if (::posix_spawn(&_pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            _pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // A stored status means the child is already reaped and its pid may belong to another
        // process by now.
        if (_pid > 0 && !_status) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    bool started() const { return _pid > 0; }
    void signal(int sig) { ::kill(_pid, sig); }
    // The exit code once it ended within `seconds`; none if still running.
    std::optional<int> wait_exit(double seconds) {
        eventually(
            [&] {
                int st = 0;
                // waitpid delivers the status once; later calls of wait_exit rely on the stored
                // copy.
                if (::waitpid(_pid, &st, WNOHANG) == _pid)
                    _status = st;
                return _status.has_value();
            },
            seconds, POLL_S);
        if (!_status)
            return std::nullopt;
        // A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137.
        return WIFEXITED(*_status) ? WEXITSTATUS(*_status) : 128 + WTERMSIG(*_status);
    }

private:
    pid_t _pid = -1;
    std::optional<int> _status;
};

// Joins every entry of the logs folder, in whatever order the directory yields them; empty when
// there is no such folder.
inline std::string todays_log(const std::filesystem::path &data) {
    std::string all;
    if (std::filesystem::exists(data / "logs"))
        for (const auto &e : std::filesystem::directory_iterator(data / "logs"))
            all += read_file(e.path());
    return all;
}

} // namespace brenvik::test

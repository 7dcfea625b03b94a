#pragma once
// jackd on the dummy back end under a server name of its own, so parallel tests never share it.
// Constructing it points this process's JACK clients (PortAudio, RtMidi) at that name; children
// started afterwards inherit it.
#include "brenvik/base/thread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace brenvik::test {

class JackServer {
public:
    explicit JackServer(const std::string &role = "capture")
        : _name("brenvik-" + role + "-" + std::to_string(getpid()) + "-" +
                std::to_string(next_id())) {
        _log = "/tmp/" + _name + ".log";
        setenv("JACK_DEFAULT_SERVER", _name.c_str(), 1);
    }
    ~JackServer() {
        stop();
        if (_killed)
            reclaim();
        std::remove(_log.c_str());
    }
    JackServer(const JackServer &) = delete;
    JackServer &operator=(const JackServer &) = delete;

    const std::string &name() const { return _name; }

    // False with the reason when jackd cannot be started.
    bool start(std::string &reason) {
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            std::string kv = *e;
            if (kv.rfind("JACK_NO_START_SERVER=", 0) == 0 ||
                kv.rfind("JACK_NO_AUDIO_RESERVATION=", 0) == 0)
                continue;
            env.push_back(kv);
        }
        // No D-Bus device reservation: there is no session bus here.
        env.push_back("JACK_NO_AUDIO_RESERVATION=1");
        std::vector<char *> envp;
        for (auto &kv : env)
            envp.push_back(kv.data());
        envp.push_back(nullptr);

        std::vector<std::string> args{"jackd", "--no-realtime", "-n", _name, "-d", "dummy",
                                      "-r",    "48000",         "-p", "480"};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, _log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawnp(&_pid, "jackd", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            _pid = -1;
            reason = "jackd cannot be started: " + std::string(std::strerror(rc));
            return false;
        }
        // A server started under this name takes over what a killed one left behind.
        _killed = false;
        return true;
    }

    // The exit status once jackd has ended by itself, else no value.
    std::optional<int> exited() {
        if (_pid <= 0)
            return 0;
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return status;
        }
        return std::nullopt;
    }

    std::string output() const {
        std::ifstream in(_log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // As a crash would: SIGKILL, nothing cleaned up.
    void kill_now() {
        if (_pid <= 0)
            return;
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
        _killed = true;
    }

    // As a hung server: SIGSTOP; thaw() lets it go on.
    void freeze() {
        if (_pid > 0)
            kill(_pid, SIGSTOP);
    }
    void thaw() {
        if (_pid > 0)
            kill(_pid, SIGCONT);
    }

    // SIGTERM (to a frozen server too), then SIGKILL after 5 s.
    void stop() {
        if (_pid <= 0)
            return;
        kill(_pid, SIGTERM);
        thaw();
        Event never;
        for (int i = 0; i < 100; ++i) {
            if (exited())
                return;
            never.wait_for(0.05);
        }
        kill_now();
    }

private:
    static int next_id() {
        static std::atomic<int> id{0};
        return ++id;
    }

    // A killed server leaves its slot in JACK's machine-wide server registry (8 slots) and its
    // shared memory behind; only a server of the same name takes them back. So one is started
    // and stopped in order, else later tests on this machine could start no server at all.
    void reclaim() {
        std::string reason;
        if (!start(reason))
            return;
        // Stopped only once it is up: one stopped while starting leaves its slot behind too.
        std::vector<std::string> args{"jack_wait", "-s", _name, "-w", "-t", "5"};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t waiter = -1;
        if (posix_spawnp(&waiter, "jack_wait", &actions, nullptr, argv.data(), environ) == 0)
            waitpid(waiter, nullptr, 0);
        posix_spawn_file_actions_destroy(&actions);
        stop();
    }

    std::string _name;
    std::string _log;
    pid_t _pid = -1;
    bool _killed = false;
};

} // namespace brenvik::test

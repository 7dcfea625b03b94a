#pragma once
// The test program midi_feeder as a child: a JACK virtual output port "client:port" that sends
// each hex line written to it. Closing its input ends it and its port.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace brenvik::test {

class MidiFeeder {
public:
    MidiFeeder(const std::string &client, const std::string &port) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string exe = MIDI_FEEDER_EXE;
        std::string c = client, p = port;
        char *argv[] = {exe.data(), c.data(), p.data(), nullptr};
        if (::posix_spawn(&_pid, exe.c_str(), &actions, nullptr, argv, environ) != 0)
            _pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _in = in[1];
        _out = out[0];
        // Writes to a feeder that has ended fail instead of ending the test.
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~MidiFeeder() { end(); }
    MidiFeeder(const MidiFeeder &) = delete;
    MidiFeeder &operator=(const MidiFeeder &) = delete;

    // True once the feeder's port exists ("ready" on its output) within `seconds`.
    bool ready(double seconds) {
        std::string got;
        while (got.find("ready\n") == std::string::npos) {
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
                return false;
            char buf[64];
            const ssize_t n = ::read(_out, buf, sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // One message as hex bytes, e.g. "B0 07 7F".
    bool send(const std::string &hex) {
        const std::string line = hex + "\n";
        return _in >= 0 && ::write(_in, line.data(), line.size()) == ssize_t(line.size());
    }
    // As a crash would: SIGKILL, then the clean-up of end.
    void kill_now() {
        if (_pid > 0)
            ::kill(_pid, SIGKILL);
        end();
    }
    // Closes its input and waits for it to end.
    void end() {
        if (_in >= 0)
            ::close(_in);
        _in = -1;
        if (_out >= 0)
            ::close(_out);
        _out = -1;
        if (_pid > 0)
            ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
};

} // namespace brenvik::test

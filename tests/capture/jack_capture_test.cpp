// Real capture through PortAudio from a JACK dummy server that the test starts itself.
#include "brenvik/capture/audio_input.h"
#include "brenvik/base/thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace brenvik {
namespace {

constexpr const char *JACK_API = "JACK Audio Connection Kit";

// jackd on the dummy back end under a server name of its own, so parallel tests never share it.
class JackServer {
public:
    // The process id keeps the names of test processes running at the same time apart, for the
    // server as well as for its log.
    JackServer() : _name("brenvik-capture-" + std::to_string(getpid())) {
        _log = "/tmp/" + _name + ".log";
        // Our PortAudio clients connect to this server only.
        setenv("JACK_DEFAULT_SERVER", _name.c_str(), 1);
    }
    ~JackServer() {
        stop();
        std::remove(_log.c_str());
    }

    // False with the reason when jackd cannot be started.
    bool start(std::string &reason) {
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            std::string kv = *e;
            // Both variables are left out of the copy, so jackd does not inherit them. The second
            // is added again below with a fixed value, and dropping it here avoids two entries for
            // one name.
            if (kv.rfind("JACK_NO_START_SERVER=", 0) == 0 ||
                kv.rfind("JACK_NO_AUDIO_RESERVATION=", 0) == 0)
                continue;
            env.push_back(kv);
        }
        // No D-Bus device reservation: there is no session bus here.
        env.push_back("JACK_NO_AUDIO_RESERVATION=1");
        // These pointers lead into the strings of env, so env must be complete first: a later
        // push_back could move the strings. The list ends with a null pointer, as argv does below.
        std::vector<char *> envp;
        for (auto &kv : env)
            envp.push_back(kv.data());
        envp.push_back(nullptr);

        // A period of 480 frames at 48000 Hz lasts 10 ms, the block length that the test expects.
        std::vector<std::string> args{"jackd", "--no-realtime", "-n", _name, "-d", "dummy",
                                      "-r",    "48000",         "-p", "480"};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, _log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Must follow the opening of descriptor 1, because it copies that descriptor: both output
        // streams of jackd then end up in the log that output() reads.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawnp(&_pid, "jackd", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            // After a failed spawn the pid has no defined value, and stop() must not signal a
            // process by it.
            _pid = -1;
            reason = "jackd cannot be started: " + std::string(std::strerror(rc));
            return false;
        }
        return true;
    }

    // The exit status once jackd has ended by itself, else no value.
    std::optional<int> exited() {
        // With no child left, this gives a value and not nullopt, so a caller sees the server as
        // ended.
        if (_pid <= 0)
            return 0;
        int status = 0;
        // With WNOHANG the call returns 0 while jackd runs. Once it returns the pid, the child is
        // reaped and the number may be given to another process, so it is forgotten at once.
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

    // Asks with SIGTERM, polls up to 100 times at 0.05 s, about 5 s in all, and then kills. The
    // last waitpid blocks so that no zombie stays behind. A second call does nothing.
    void stop() {
        if (_pid <= 0)
            return;
        kill(_pid, SIGTERM);
        // Nothing sets this event, so wait_for serves as a plain sleep.
        Event never;
        for (int i = 0; i < 100; ++i) {
            if (exited())
                return;
            never.wait_for(0.05);
        }
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    std::string _name;
    std::string _log;
    pid_t _pid = -1;
};

TEST(JackCapture, ReceivesTenMillisecondBlocksFromTheSystemDevice) {
    // Declared before the input, so it is destroyed after it and the server outlives the stream.
    JackServer jack;
    std::string reason;
    if (!jack.start(reason))
        GTEST_SKIP() << reason;

    // Wait until PortAudio sees the server's capture ports, or jackd gives up.
    std::optional<DeviceInfo> system;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    Event pause;
    // A server that cannot start or ends early skips the test, while one that runs without its
    // device being listed until the deadline fails it. Each round lists the devices anew, since
    // the ports may appear at any time after the start.
    while (!system && std::chrono::steady_clock::now() < deadline) {
        if (auto status = jack.exited())
            GTEST_SKIP() << "jackd ended at start (status " << *status << "): " << jack.output();
        for (const auto &d : list_input_devices())
            if (d.name == "system" && d.host_api == JACK_API)
                system = d;
        if (!system)
            pause.wait_for(0.1);
    }
    ASSERT_TRUE(system) << "PortAudio never listed the JACK system device; jackd said:\n"
                        << jack.output();
    EXPECT_EQ(system->default_fs, 48000);
    ASSERT_GE(system->channels, 1);

    // The handler runs outside the test's thread, so m guards count and shapes. All of them are
    // declared before the input and therefore outlive it.
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    std::vector<std::pair<std::size_t, std::size_t>> shapes;
    AudioInput in([&](const BlockView &b) {
        std::lock_guard lock(m);
        ++count;
        shapes.emplace_back(b.frames, b.channels);
        cv.notify_all();
    });
    const double before = monotonic_now();
    const auto [fs, channels] = in.open("system", JACK_API);
    EXPECT_EQ(fs, 48000);
    EXPECT_EQ(channels, system->channels);
    EXPECT_GE(in.last_block_time(), before);
    EXPECT_EQ(open_stream_count(), 1);
    {
        std::unique_lock lock(m);
        // 100 blocks of 10 ms take about a second, so 10 seconds leave room for a slow machine.
        // The lock is held again whenever the condition is checked.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= 100; }))
            << "only " << count << " blocks";
    }
    // Called without holding m: closing waits for a running callback, and that callback needs m to
    // finish, so holding it here would deadlock.
    in.close();
    EXPECT_EQ(open_stream_count(), 0);
    int after_close;
    {
        std::lock_guard lock(m);
        after_close = count;
    }
    // Stopping waited for the last callback: nothing arrives later, also across a re-scan.
    list_input_devices();
    std::lock_guard lock(m);
    for (auto [frames, ch] : shapes) {
        EXPECT_EQ(frames, 480u);
        EXPECT_EQ(ch, static_cast<std::size_t>(channels));
    }
    EXPECT_EQ(count, after_close);
    EXPECT_EQ(in.callback_errors(), 0u);
}

} // namespace
} // namespace brenvik

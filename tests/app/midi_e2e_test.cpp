// MIDI and OSC control through the real program on a JACK dummy server: a feeder's virtual port
// drives a mapping, running status, learn and the device's life; fixed OSC addresses from an
// allowed and a refused sender; then the program without a JACK server, and with a broken
// "midi.json".
#include "midi_feeder.h"
#include "program.h"
#include "support/jack_server.h"
#include "support/scoped_env.h"

#include "support/udp.h"
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using brenvik::test::eventually;
using brenvik::test::http;
using brenvik::test::JackServer;
using brenvik::test::MidiFeeder;
using brenvik::test::Program;
using brenvik::test::read_file;
using brenvik::test::ScopedEnv;
using brenvik::test::TempDir;
using brenvik::test::todays_log;
using brenvik::test::write_file;
using nlohmann::json;

#if defined(QUORVEL_EXE) && defined(MIDI_FEEDER_EXE)

namespace {

// Runs the built program against a JACK server and checks, through its HTTP API, log and saved
// files, that controller bytes and OSC datagrams turn into gain overrides and slots. ProgramRun
// holds the data folder and the process; CaptureAndMidi puts a server and a feeder around it.
// Environment and data files are set up before the program starts, and its HTTP port is read from
// the file it writes. Sending gives no sign of having acted, so the tests poll the state until the
// effect shows, and time the polls where a dead or frozen server must not hold things up.
constexpr const char *FEEDER_CLIENT = "brenvik-e2e-pad";
// JACK names a port "client:port", so this has to stay FEEDER_CLIENT plus the "out" that the
// feeders are created with; device() finds the controller by it.
constexpr const char *FEEDER_RAW = "brenvik-e2e-pad:out";

// "/quorvel/set/g1/gain" ",f" value, from a socket bound to `from` (an address of 127/8).
void send_gain(int port, float value, const char *from) {
    std::string msg = "/quorvel/set/g1/gain";
    // OSC strings end in at least one NUL and fill up to a multiple of 4. The 20 characters here
    // get 4 NULs, not 0, which makes 24 bytes.
    msg.append(4 - msg.size() % 4, '\0');
    // The explicit length keeps the two NULs, at which a plain C string append would stop.
    msg.append(",f\0\0", 4);
    uint32_t bits;
    // OSC floats are big-endian, so the bit pattern goes through an integer that htonl can swap:
    // -6.0f is sent as C0 C0 00 00.
    std::memcpy(&bits, &value, 4);
    bits = htonl(bits);
    msg.append(reinterpret_cast<const char *>(&bits), 4);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::close(fd);
}

// A status other than 200 gives an empty object, and a body that is not JSON gives a discarded
// value instead of an exception.
json get(int port, const std::string &path) {
    auto [code, body] = http(port, "GET", path);
    if (code != 200)
        return json::object();
    return json::parse(body, nullptr, false);
}

std::pair<int, json> post(int port, const std::string &path, const json &body) {
    auto [code, text] = http(port, "POST", path, body.dump());
    return {code, json::parse(text, nullptr, false)};
}

// Matches the full JACK name. An absent device gives an empty object, whose status reads as "" and
// so equals none of the states the tests wait for.
json device(const json &midi) {
    if (midi.is_object() && midi.contains("devices"))
        for (const auto &d : midi["devices"])
            if (d.value("raw", "") == FEEDER_RAW)
                return d;
    return json::object();
}

// Matches the displayed name instead of the raw one; an empty result proves that no device carries
// that name.
json device_named(const json &midi, const std::string &name) {
    if (midi.is_object() && midi.contains("devices"))
        for (const auto &d : midi["devices"])
            if (d.value("name", "") == name)
                return d;
    return json::object();
}

// A GET whose time is added to `slowest`.
json timed_get(int port, const std::string &path, double &slowest) {
    // `slowest` is only ever raised, so one variable can collect the worst time over many calls
    // and routes.
    const auto t0 = std::chrono::steady_clock::now();
    json body = get(port, path);
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return body;
}

// NAN stands for "no override". It compares false with every number, so a polling condition simply
// goes on waiting.
double gain_override(int port) {
    const json s = get(port, "/api/state");
    if (!s.contains("midi") || !s["midi"]["overrides"].contains("group_gain:1"))
        return NAN;
    return s["midi"]["overrides"]["group_gain:1"].get<double>();
}

// The data folder with its files, and the program on it.
struct ProgramRun {
    // Declared first and so destroyed last: the program object goes before the folder it works in.
    TempDir tmp;
    fs::path data = tmp / "Quorvel";
    // Chosen before the start because write_files puts it into osc.json, and the tests send to the
    // same number.
    int osc_port = brenvik::test::free_udp_port();
    std::unique_ptr<Program> program;
    int port = 0;

    ProgramRun() { fs::create_directories(data); }
    void write_files() {
        write_file(data / "midi.json",
                   R"({"version": 1, "mappings": [{"port": "*", "kind": "cc", "channel": 1,
                       "number": 7, "target": {"type": "group_gain", "group": 1},
                       "min": -20.0, "max": 20.0}]})");
        write_file(data / "osc.json", R"({"version": 1, "receive": {"enabled": true, "port": )" +
                                          std::to_string(osc_port) +
                                          R"(, "allow": ["127.0.0.1"]}})");
    }
    // Capture from the JACK server's "system" device.
    void write_capture_state() {
        write_file(data / "state.json",
                   R"({"input": {"device_name": "system", "host_api": "JACK Audio Connection Kit",
                       "group_count": 1}})");
    }
    bool start() {
        program = std::make_unique<Program>(tmp.path(), "/nonexistent/browser", tmp / "stderr.txt",
                                            tmp / "stdout.txt");
        // A failed launch returns at once instead of waiting 20 s for a port.txt that cannot come.
        if (!program->started() ||
            !eventually([&] { return fs::exists(data / "port.txt"); }, 20.0, 0.02))
            return false;
        port = std::stoi(read_file(data / "port.txt"));
        return true;
    }
    int stop() {
        // -1 stands for no exit within 20 s, so a comparison with 0 fails both for a hang and for
        // an error code.
        program->signal(SIGTERM);
        return program->wait_exit(20.0).value_or(-1);
    }
};

} // namespace

TEST(ProgramMidiJack, ControllerMappingLearnDevicesAndOscThroughTheProgram) {
    JackServer jack("midi-app");
    std::string why;
    ASSERT_TRUE(jack.start(why)) << why;
    ScopedEnv api("QUORVEL_MIDI_API", "jack");
    // jackd takes a moment to accept clients: a feeder that cannot connect ends at once.
    std::unique_ptr<MidiFeeder> feeder;
    ASSERT_TRUE(eventually(
        [&] {
            // A dead server ends the wait early with true; the ASSERT_FALSE below then tells that
            // case from a ready feeder.
            if (jack.exited())
                return true;
            feeder = std::make_unique<MidiFeeder>(FEEDER_CLIENT, "out");
            return feeder->ready(5.0);
        },
        20.0, 0.1))
        << jack.output();
    ASSERT_FALSE(jack.exited()) << "jackd ended at start: " << jack.output();

    // Two clients whose ports are both named "1": two devices, named in full.
    MidiFeeder pad2("Pad 2", "1"), pad3("Pad 3", "1");
    ASSERT_TRUE(pad2.ready(10.0) && pad3.ready(10.0));

    ProgramRun run;
    run.write_files();
    ASSERT_TRUE(run.start()) << todays_log(run.data);
    const int port = run.port;
    EXPECT_TRUE(eventually(
        [&] {
            const json midi = get(port, "/api/midi?devices=1");
            return device_named(midi, "Pad 2:1").value("status", "") == "open" &&
                   device_named(midi, "Pad 3:1").value("status", "") == "open" &&
                   device_named(midi, "Pad").empty();
        },
        10.0, 0.1))
        << get(port, "/api/midi?devices=1");
    pad2.end();
    pad3.end();

    // 1. Listed open; a new connection carries events from the next cycle on, so the first
    // value is sent until it arrives. 2. CC 7 = 127 is the top of -20..20, and hot.
    ASSERT_TRUE(eventually(
        [&] { return device(get(port, "/api/state")["midi"]).value("status", "") == "open"; }, 15.0,
        0.05))
        << todays_log(run.data);
    ASSERT_TRUE(eventually(
        [&] {
            // Sent on every poll, since bytes sent before the program's connection carries events
            // would be lost.
            feeder->send("B0 07 7F");
            return gain_override(port) == 20.0;
        },
        10.0, 0.05))
        << todays_log(run.data);
    json state = get(port, "/api/state");
    const auto &hot = state["midi"]["hot"];
    EXPECT_NE(std::find(hot.begin(), hot.end(), "group_gain:1"), hot.end()) << state["midi"];
    EXPECT_TRUE(eventually(
        [&] {
            // Sent again before each look, so that `active` is read just after an event.
            feeder->send("B0 07 7F");
            return device(get(port, "/api/state")["midi"]).value("active", false);
        },
        5.0, 0.02));

    // 3. Running status: data bytes only, after a full CC.
    ASSERT_TRUE(eventually(
        [&] {
            // Puts the gain at the bottom first, and leaves B0 as the last status byte for the
            // next message to rely on.
            feeder->send("B0 07 00");
            return gain_override(port) == -20.0;
        },
        5.0, 0.05));
    // No status byte here: the receiver has to reuse B0. 0x40 is 64, and -20 + 40 * 64 / 127 is
    // about 0.157.
    feeder->send("07 40");
    EXPECT_TRUE(eventually([&] { return std::abs(gain_override(port) - 0.157) < 0.01; }, 5.0, 0.05))
        << gain_override(port);
    const double before = gain_override(port);

    // 4. A truncated CC and a sysex change nothing; the sentinel after them does arrive.
    feeder->send("B0 07");
    feeder->send("F0 7E 7F 06 01 F7");
    // CC 8 has no mapping and shows up only as the last event. Once it is seen, the two messages
    // before it have been dealt with; comparing the gain any earlier could pass simply because
    // they had not arrived.
    feeder->send("B0 08 01");
    EXPECT_TRUE(eventually(
        [&] {
            const json last = get(port, "/api/state")["midi"]["last"];
            return last.is_object() && last.value("number", -1) == 8;
        },
        5.0, 0.05));
    EXPECT_EQ(gain_override(port), before);

    // 5. Learn for slot 3 takes the next CC; a later 127 sets the slot.
    auto [learn_code, learn] =
        post(port, "/api/midi/learn", {{"target", {{"type", "slot"}, {"n", 3}}}});
    // The learn has to be waiting before the CC is sent, or the CC would pass as an ordinary
    // unmapped event. 0x15 is controller 21.
    ASSERT_EQ(learn_code, 200) << learn;
    feeder->send("B0 15 10");
    ASSERT_TRUE(
        eventually([&] { return !get(port, "/api/state")["midi"]["learn"].value("waiting", true); },
                   5.0, 0.05));
    // Slots count from 1 in the API and from 0 in the array, so slot 3 is index 2; 7F is full
    // scale, 1.0.
    feeder->send("B0 15 7F");
    EXPECT_TRUE(
        eventually([&] { return get(port, "/api/state")["midi"]["slots"][2] == 1.0; }, 5.0, 0.05));

    // 6. A fixed OSC address from the allowed sender, then from another one.
    send_gain(run.osc_port, -6.0f, "127.0.0.1");
    // -6 is exact as a float and as a double, so == is enough.
    EXPECT_TRUE(eventually([&] { return gain_override(port) == -6.0; }, 5.0, 0.05))
        << get(port, "/api/state")["osc"];
    send_gain(run.osc_port, 6.0f, "127.0.0.2");
    // The filtered counter shows that the refused datagram did arrive; only then does an unchanged
    // gain below mean anything.
    EXPECT_TRUE(eventually(
        [&] {
            return get(port, "/api/state")["osc"]["receive"]["status"].value("filtered", 0) >= 1;
        },
        5.0, 0.05));
    EXPECT_EQ(gain_override(port), -6.0);

    // 7. The controller's port goes and comes back under the same name, with no device read in
    // between: the periodic refresh reopens it and a CC drives the mapping again within 3 s.
    feeder->end();
    // The old feeder was ended first on purpose: the assignment alone would start the new one
    // before destroying the old, leaving two clients after the same name.
    feeder = std::make_unique<MidiFeeder>(FEEDER_CLIENT, "out");
    ASSERT_TRUE(feeder->ready(10.0));
    const auto recreated = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually(
        [&] {
            feeder->send("B0 07 7F");
            return gain_override(port) == 20.0;
        },
        3.0, 0.05))
        << todays_log(run.data);
    std::printf(
        "re-created port: CC applied after %.2f s\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - recreated).count());

    // 8. The feeder ends: missing at the next scan; a new one of that name comes back open.
    feeder->end();
    // Asks for a device listing on each poll, unlike step 7, which had to leave the work to the
    // periodic refresh.
    EXPECT_TRUE(eventually(
        [&] { return device(get(port, "/api/midi?devices=1")).value("status", "") == "missing"; },
        10.0, 0.1));
    feeder = std::make_unique<MidiFeeder>(FEEDER_CLIENT, "out");
    ASSERT_TRUE(feeder->ready(10.0));
    EXPECT_TRUE(eventually(
        [&] { return device(get(port, "/api/midi?devices=1")).value("status", "") == "open"; },
        10.0, 0.1));

    // 9. SIGTERM: exit 0, and the learnt row is saved.
    EXPECT_EQ(run.stop(), 0) << todays_log(run.data);
    const json saved = json::parse(read_file(run.data / "midi.json"));
    // The row from the prepared file stays first and the learnt one follows it.
    ASSERT_EQ(saved["mappings"].size(), 2u) << saved;
    EXPECT_EQ(saved["mappings"][1]["number"], 0x15);
    EXPECT_EQ(saved["mappings"][1]["target"], (json{{"type", "slot"}, {"n", 3}}));
}

// A feeder on `jack`, started once the server accepts clients.
std::unique_ptr<MidiFeeder> start_feeder(JackServer &jack) {
    std::unique_ptr<MidiFeeder> feeder;
    // The result is dropped: after 20 s the last feeder is returned even if it never became ready,
    // and it is null if the server had ended before the first try. Callers check jack.exited()
    // themselves.
    eventually(
        [&] {
            if (jack.exited())
                return true;
            feeder = std::make_unique<MidiFeeder>(FEEDER_CLIENT, "out");
            return feeder->ready(5.0);
        },
        20.0, 0.1);
    return feeder;
}

// Sends CC 7 = value (again while it has not acted: a new connection carries events from the
// next cycle on, and JACK may drop one while its graph changes) until the mapped gain shows it.
bool cc_acts(MidiFeeder &feeder, int port, int value, double within = 5.0, double poll = 0.05) {
    // The same line as the mapping in write_files; change both together. As the check looks only
    // at the resulting gain, it proves something only if the gain was different before, which is
    // why callers alternate between 0 and 127.
    const double want = -20.0 + 40.0 * value / 127.0;
    char hex[16];
    // `value` must be 0 to 127 to stay a MIDI data byte; 127 becomes "B0 07 7F".
    std::snprintf(hex, sizeof hex, "B0 07 %02X", value);
    return eventually(
        [&] {
            feeder.send(hex);
            return std::abs(gain_override(port) - want) < 1e-9;
        },
        within, poll);
}

// The program with capture on "system", the controller open and CC 7 mapped to -20..20 dB.
struct CaptureAndMidi {
    // Members are destroyed in reverse order: the program first, then the feeder, and the server
    // last.
    JackServer jack{"midi-capture"};
    std::unique_ptr<MidiFeeder> feeder;
    ProgramRun run;

    // "" when it runs, else why not.
    std::string start() {
        // The server and the controller come up before the program, so both are there when it
        // first looks for devices.
        std::string why;
        if (!jack.start(why))
            return why;
        feeder = start_feeder(jack);
        if (jack.exited())
            return "jackd ended at start: " + jack.output();
        run.write_files();
        run.write_capture_state();
        if (!run.start())
            return "the program did not start: " + todays_log(run.data);
        return "";
    }
    // Asks for a device listing, and adds the time the route took to `slowest`.
    bool device_is(const std::string &status, double &slowest) {
        return device(timed_get(run.port, "/api/midi?devices=1", slowest)).value("status", "") ==
               status;
    }
    // As the state stream shows it, without a fresh listing.
    bool state_device_is(const std::string &status, double &slowest) {
        return device(timed_get(run.port, "/api/state", slowest)["midi"]).value("status", "") ==
               status;
    }
    bool capturing(double &slowest) {
        // Missing fields read as false and "", so a state without audio counts as not capturing
        // yet.
        const json s = timed_get(run.port, "/api/state", slowest);
        return s.value("audio_alive", false) && s.value("device", "") == "system";
    }
    bool cc_applies(int value) { return cc_acts(*feeder, run.port, value); }
    // start, then capturing, the controller open and its CC acting; "" or why not.
    std::string start_and_map() {
        std::string why = start();
        if (!why.empty())
            return why;
        // A local maximum, so the slower answers of the start do not count against the limits the
        // tests set. The closing CC leaves the gain at 20, and a following CC 0 is then a visible
        // change.
        double slowest = 0.0;
        if (!eventually([&] { return capturing(slowest) && device_is("open", slowest); }, 20.0,
                        0.1) ||
            !cc_applies(127))
            return todays_log(run.data);
        return "";
    }
};

TEST(ProgramMidiJack, CaptureAndMidiOutliveTheServerDyingTwice) {
    ScopedEnv api("QUORVEL_MIDI_API", "jack");
    CaptureAndMidi rig;
    ASSERT_EQ(rig.start_and_map(), "");
    const int port = rig.run.port;
    double slowest = 0.0;

    // The second round shows that the recovery leaves the program able to notice and survive
    // another loss.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rig.jack.kill_now();
        // Killed, not just ended, so the wait for the child does not depend on how a feeder
        // behaves once its server is gone.
        rig.feeder->kill_now();
        const auto died = std::chrono::steady_clock::now();
        // The death notice, not the next refresh, marks the device; every route answers while
        // the server is away.
        EXPECT_TRUE(eventually([&] { return rig.state_device_is("missing", slowest); }, 1.0, 0.01))
            << todays_log(rig.run.data);
        for (const char *path : {"/api/state", "/api/midi", "/api/settings"})
            EXPECT_TRUE(timed_get(port, path, slowest).is_object()) << path;
        // Editing a device entry is accepted too, even for a name that is not connected.
        EXPECT_EQ(post(port, "/api/midi/devices", {{"name", "x"}, {"enabled", true}}).first, 200);
        std::printf("round %d: missing after %.2f s\n", round,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - died).count());

        std::string reason;
        ASSERT_TRUE(rig.jack.start(reason)) << reason;
        rig.feeder = start_feeder(rig.jack);
        ASSERT_TRUE(rig.feeder) << rig.jack.output();
        const auto back = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] { return rig.device_is("open", slowest); }, 10.0, 0.05))
            << todays_log(rig.run.data);
        EXPECT_TRUE(eventually([&] { return rig.capturing(slowest); }, 10.0, 0.1))
            << todays_log(rig.run.data);
        // The gain stands at 20 from the start, so round 0 asks for -20 and round 1 for 20 again:
        // a value left over from before the outage cannot pass.
        EXPECT_TRUE(rig.cc_applies(round == 0 ? 0 : 127)) << todays_log(rig.run.data);
        std::printf("round %d: open, capturing and mapped %.2f s after the return\n", round,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
    }
    // Covers every timed read of both rounds, those during the outages included.
    EXPECT_LT(slowest, 1.0);
    std::printf("slowest route: %.3f s\n", slowest);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.run.stop(), 0) << todays_log(rig.run.data);
    std::printf("SIGTERM to exit: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_FALSE(fs::exists(rig.run.data / "port.txt"));
    const std::string log = todays_log(rig.run.data);
    // The log line says that the MIDI device was let go without being closed because the server
    // had disappeared.
    EXPECT_NE(log.find("MIDI 機器（" + std::string(FEEDER_RAW) +
                       "）はサーバーが消えたため閉じずに手放しました"),
              std::string::npos)
        << log;
}

TEST(ProgramMidiJack, SigtermWhileTheServerIsDownEndsCleanly) {
    ScopedEnv api("QUORVEL_MIDI_API", "jack");
    CaptureAndMidi rig;
    const std::string why = rig.start();
    ASSERT_EQ(why, "");
    double slowest = 0.0;
    ASSERT_TRUE(eventually([&] { return rig.capturing(slowest) && rig.device_is("open", slowest); },
                           20.0, 0.1))
        << todays_log(rig.run.data);
    rig.jack.kill_now();
    rig.feeder->kill_now();
    // Waits until the loss has been noticed, so the SIGTERM meets a program that already knows its
    // server is gone.
    EXPECT_TRUE(eventually([&] { return rig.device_is("missing", slowest); }, 5.0, 0.05));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.run.stop(), 0) << todays_log(rig.run.data);
    std::printf("SIGTERM to exit, server down: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_FALSE(fs::exists(rig.run.data / "port.txt"));
    EXPECT_LT(slowest, 1.0);
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sends the fixed gain address and waits up to `within` for it to act; adds the time to slowest.
bool osc_gain_applies(int osc_port, int port, float value, double within, double &slowest) {
    // The time is added on failure too, so a gain that never applies shows up as at least
    // `within`. `value` has to differ from the current gain for a true result to mean anything.
    const auto t0 = std::chrono::steady_clock::now();
    send_gain(osc_port, value, "127.0.0.1");
    const bool ok = eventually([&] { return gain_override(port) == value; }, within, 0.01);
    slowest = std::max(slowest, since(t0));
    return ok;
}

TEST(ProgramMidiJack, AFrozenServerHoldsUpNoRouteNoOscAndNoSigterm) {
    ScopedEnv api("QUORVEL_MIDI_API", "jack");
    CaptureAndMidi rig;
    ASSERT_EQ(rig.start_and_map(), "");
    const int port = rig.run.port;

    // Long enough for a periodic refresh to block in the server.
    rig.jack.freeze();
    const auto frozen = std::chrono::steady_clock::now();
    double state_s = 0.0, osc_s = 0.0;
    // The values run from -10 to 9 and then start over, so neighbours always differ and each pass
    // needs its own datagram to act.
    for (int i = 0; since(frozen) < 2.5; ++i) {
        timed_get(port, "/api/state", state_s);
        const float value = static_cast<float>(i % 20 - 10);
        EXPECT_TRUE(osc_gain_applies(rig.run.osc_port, port, value, 0.5, osc_s)) << value;
    }
    rig.jack.thaw();
    std::printf("frozen 2.5 s: slowest state %.3f s, slowest OSC %.3f s\n", state_s, osc_s);
    EXPECT_LT(state_s, 0.5);
    // The OSC values left the gain between -10 and 9, so reaching -20 shows that MIDI itself works
    // again after the thaw.
    EXPECT_TRUE(rig.cc_applies(0)) << todays_log(rig.run.data);

    // Frozen again, with the device thread stuck in it: a device read gives up waiting for it.
    rig.jack.freeze();
    double rescan_s = 0.0;
    timed_get(port, "/api/midi?devices=1", rescan_s);
    timed_get(port, "/api/midi?devices=1", rescan_s);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.run.stop(), 0) << todays_log(rig.run.data);
    const double exit_s = since(t0);
    std::printf("SIGTERM to exit, server frozen: %.2f s\n", exit_s);
    // Much tighter than the 20 s that stop allows, so a shutdown that waits long for the frozen
    // server fails here. The thaw comes only after the exit, to keep the server silent throughout.
    EXPECT_LT(exit_s, 5.0);
    EXPECT_FALSE(fs::exists(rig.run.data / "port.txt"));
    rig.jack.thaw();
}

TEST(ProgramMidiJack, TwelveNewControllersHoldUpNoOpenOne) {
    ScopedEnv api("QUORVEL_MIDI_API", "jack");
    JackServer jack("midi-twelve");
    std::string why;
    ASSERT_TRUE(jack.start(why)) << why;
    auto feeder = start_feeder(jack);
    ASSERT_TRUE(feeder && !jack.exited()) << jack.output();
    ProgramRun run;
    run.write_files();
    ASSERT_TRUE(run.start()) << todays_log(run.data);
    const int port = run.port;
    // Nothing has waited for the device to open yet, hence the longer limit. It also leaves the
    // gain at 20 for the loop below, which starts with 0.
    ASSERT_TRUE(cc_acts(*feeder, port, 127, 15.0)) << todays_log(run.data);

    std::vector<std::unique_ptr<MidiFeeder>> pads;
    // The constructors do not wait for "ready", so the twelve ports appear close together while
    // the program is running.
    for (int i = 0; i < 12; ++i)
        pads.push_back(std::make_unique<MidiFeeder>("brenvik-new-" + std::to_string(i), "out"));
    const auto t0 = std::chrono::steady_clock::now();
    double state_s = 0.0, cc_s = 0.0;
    int open = 0;
    // Flips between 0 and 127, so each CC has to move the gain from one end to the other. Ends
    // once 13 devices are open, the twelve and the first controller, or after 20 s.
    for (int value = 0; open < 13 && since(t0) < 20.0; value = 127 - value) {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_TRUE(cc_acts(*feeder, port, value, 2.0, 0.02));
        cc_s = std::max(cc_s, since(sent));
        // Counted afresh from each state, since a device may be listed before it is open.
        open = 0;
        const json state = timed_get(port, "/api/state", state_s);
        for (const auto &d : state["midi"]["devices"])
            open += d.value("status", "") == "open";
    }
    std::printf("12 new controllers: all open after %.2f s; slowest CC %.3f s, state %.3f s\n",
                since(t0), cc_s, state_s);
    EXPECT_EQ(open, 13) << get(port, "/api/state")["midi"];
    EXPECT_LT(cc_s, 1.0);
    EXPECT_LT(state_s, 1.0);
    EXPECT_EQ(run.stop(), 0);
}

// Without a server MIDI is there with no devices and the rest works; a server started later
// brings its controller.
TEST(ProgramMidiJack, AServerStartedAfterTheProgramBringsItsController) {
    ScopedEnv api("QUORVEL_MIDI_API", "jack");
    // Keeps the JACK library from launching a server of its own, which would undo the case under
    // test.
    ScopedEnv no_start("JACK_NO_START_SERVER", "1");
    JackServer jack("midi-late"); // named, not yet started
    ProgramRun run;
    run.write_files();
    ASSERT_TRUE(run.start()) << todays_log(run.data);
    const int port = run.port;
    const json before = get(port, "/api/state")["midi"];
    // MIDI counts as available even now; the missing server is told only through `reason`, which
    // is empty again once it runs.
    EXPECT_EQ(before["available"], true);
    EXPECT_EQ(before["reason"], "no_jack_server");
    EXPECT_TRUE(before["devices"].empty()) << before;
    EXPECT_EQ(post(port, "/api/midi/devices", {{"name", "x"}, {"enabled", false}}).first, 200);
    EXPECT_EQ(post(port, "/api/midi/learn", {{"target", {{"type", "slot"}, {"n", 1}}}}).first, 200);
    // Cancelled so that no learn is left waiting to take the CC 7 sent further down.
    EXPECT_EQ(post(port, "/api/midi/learn", {{"cancel", true}}).first, 200);
    send_gain(run.osc_port, -6.0f, "127.0.0.1");
    EXPECT_TRUE(eventually([&] { return gain_override(port) == -6.0; }, 5.0, 0.05));

    std::string why;
    ASSERT_TRUE(jack.start(why)) << why;
    const auto t0 = std::chrono::steady_clock::now();
    auto feeder = start_feeder(jack);
    ASSERT_TRUE(feeder && !jack.exited()) << jack.output();
    EXPECT_TRUE(eventually(
        [&] { return device(get(port, "/api/state")["midi"]).value("status", "") == "open"; }, 15.0,
        0.05))
        << todays_log(run.data);
    std::printf("late server: controller open %.2f s after the server started\n", since(t0));
    EXPECT_EQ(get(port, "/api/state")["midi"]["reason"], "");
    // The gain is still -6 from the OSC message, so 20 can only come from the new controller.
    EXPECT_TRUE(cc_acts(*feeder, port, 127));
    EXPECT_EQ(run.stop(), 0);
}

TEST(ProgramMidiJack, ATruncatedMidiFileIsMovedAsideAndALearnWritesAFreshOne) {
    // Points the JACK library at a server name under which nothing runs, so this test does without
    // JACK.
    ScopedEnv server("JACK_DEFAULT_SERVER", "brenvik-no-server-here");
    ScopedEnv no_start("JACK_NO_START_SERVER", "1");
    ScopedEnv api("QUORVEL_MIDI_API", "jack");
    ProgramRun run;
    run.write_files();
    const std::string broken = R"({"version": 1, "mappings": [{"port": "*", "ki)";
    // Replaces only the mapping file from write_files; osc.json stays valid, because the learn
    // below needs the OSC port.
    write_file(run.data / "midi.json", broken);
    ASSERT_TRUE(run.start()) << todays_log(run.data);
    const int port = run.port;
    // Checked right after the start: the file has been moved, unchanged, by the time port.txt is
    // there.
    EXPECT_EQ(read_file(run.data / "midi.json.bad"), broken);
    EXPECT_FALSE(fs::exists(run.data / "midi.json"));
    EXPECT_NE(todays_log(run.data).find("midi.json"), std::string::npos) << todays_log(run.data);
    EXPECT_TRUE(get(port, "/api/midi")["mappings"].empty());

    // An OSC control learnt from the allowed sender.
    ASSERT_EQ(post(port, "/api/midi/learn", {{"target", {{"type", "slot"}, {"n", 2}}}}).first, 200);
    std::string msg = "/my/fader";
    // "/my/fader" has 9 characters and gets 3 NULs, which makes 12; with the type tag and the
    // float the datagram is 20 bytes.
    msg.append(4 - msg.size() % 4, '\0');
    msg.append(",f\0\0", 4);
    const float v = 0.5f;
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bits = htonl(bits);
    msg.append(reinterpret_cast<const char *>(&bits), 4);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(run.osc_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return fs::exists(run.data / "midi.json"); }, 5.0, 0.05));
    const json saved = json::parse(read_file(run.data / "midi.json"));
    // Only the learnt row: nothing from the broken file is carried over.
    ASSERT_EQ(saved["mappings"].size(), 1u);
    EXPECT_EQ(saved["mappings"][0]["address"], "/my/fader");
    EXPECT_EQ(run.stop(), 0);
}

#endif

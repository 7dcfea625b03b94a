// The real program capturing from a JACK dummy server that is killed and started again.
#include "program.h"
#include "support/jack_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

namespace fs = std::filesystem;
using brenvik::test::eventually;
using brenvik::test::http;
using brenvik::test::JackServer;
using brenvik::test::POLL_S;
using brenvik::test::Program;
using brenvik::test::read_file;
using brenvik::test::TempDir;
using brenvik::test::todays_log;
using brenvik::test::write_file;

#ifdef QUORVEL_EXE

namespace {

struct Reply {
    int code = 0;
    nlohmann::json body;
    double seconds = 0.0;
};

Reply call(int port, const std::string &method, const std::string &path,
           const std::string &body = "") {
    const auto t0 = std::chrono::steady_clock::now();
    auto [code, text] = http(port, method, path, body);
    Reply r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.code = code;
    r.body = nlohmann::json::parse(text, nullptr, false);
    if (!r.body.is_object())
        r.body = nlohmann::json::object();
    return r;
}

} // namespace

// Killed (as a crash) and stopped, each time with the loss seen before the server returns;
// then killed and started again at once; then SIGTERM while the stream is dead.
TEST(ProgramWithJack, CaptureOutlivesTheAudioServerGoingAwayTwice) {
    JackServer jack("app"); // the program inherits the server name
    TempDir tmp;
    const fs::path appdata = tmp / "appdata";
    const fs::path data = appdata / "Quorvel";
    fs::create_directories(data);
    write_file(data / "state.json",
               R"({"input": {"device_name": "system", "host_api": "JACK Audio Connection Kit",
                   "group_count": 1}})");
    const fs::path browser = tmp / "browser.sh";
    write_file(browser, "#!/bin/sh\n");
    fs::permissions(browser, fs::perms::owner_all);

    std::string reason;
    ASSERT_TRUE(jack.start(reason)) << reason;
    Program program(appdata, browser, tmp / "stderr.txt");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "port.txt"); }, 20.0, POLL_S))
        << todays_log(data);
    const int port = std::stoi(read_file(data / "port.txt"));
    auto capturing = [&] {
        const Reply r = call(port, "GET", "/api/state");
        return r.code == 200 && r.body.value("status", "") == "ok" &&
               r.body.value("audio_alive", false) && r.body.value("device", "") == "system";
    };
    ASSERT_TRUE(eventually(capturing, 20.0, 0.1)) << jack.output() << todays_log(data);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 0)
            jack.kill_now(); // as a crash
        else
            jack.stop();
        std::set<std::string> seen;
        auto lost = [&] {
            const Reply r = call(port, "GET", "/api/state");
            const std::string code = r.code == 200 ? r.body.value("warning_code", "") : "";
            seen.insert(code);
            return code == "no_signal" || code == "device_missing";
        };
        ASSERT_TRUE(eventually(lost, 5.0, 0.05)) << todays_log(data);

        // The web routes answer while the server is gone, and settings are applied and saved.
        const Reply state = call(port, "GET", "/api/state");
        EXPECT_EQ(state.code, 200);
        EXPECT_LT(state.seconds, 1.0);
        Reply settings = call(port, "GET", "/api/settings");
        ASSERT_EQ(settings.code, 200);
        const double target = -20.0 - round;
        settings.body["meter"]["target_lufs"] = target;
        const Reply put = call(port, "PUT", "/api/settings", settings.body.dump());
        EXPECT_EQ(put.code, 200);
        EXPECT_EQ(put.body.value("ok", false), true) << put.body.dump();
        EXPECT_LT(put.seconds, 1.0);
        const auto saved = nlohmann::json::parse(read_file(data / "state.json"));
        EXPECT_EQ(saved["meter"]["target_lufs"], target);

        // The listing no longer has the device once the dead stream is closed.
        EXPECT_TRUE(eventually(
            [&] {
                lost();
                return seen.count("device_missing") > 0;
            },
            10.0, 0.05))
            << todays_log(data);

        ASSERT_TRUE(jack.start(reason)) << reason;
        EXPECT_TRUE(eventually(capturing, 10.0, 0.1)) << jack.output() << todays_log(data);
    }

    // Restarted at once, before the program noticed: the dead stream gives way to a new one.
    jack.kill_now();
    ASSERT_TRUE(jack.start(reason)) << reason;
    EXPECT_TRUE(eventually(
        [&] {
            return call(port, "GET", "/api/state").body.value("warning_code", "") == "no_signal";
        },
        5.0, 0.05));
    EXPECT_TRUE(eventually(capturing, 10.0, 0.1)) << jack.output() << todays_log(data);

    // Shutdown with the stream dead but still installed.
    jack.kill_now();
    EXPECT_TRUE(eventually(
        [&] { return call(port, "GET", "/api/state").body.value("audio_alive", true) == false; },
        5.0, 0.02));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(5.0), 0) << read_file(tmp / "stderr.txt");
    EXPECT_FALSE(fs::exists(data / "port.txt"));
    const std::string log = todays_log(data);
    EXPECT_EQ(log.find("手放します"), std::string::npos) << "no stream was given up:\n" << log;
    EXPECT_NE(log.find("入力デバイス（system）が戻りました"), std::string::npos) << log;
}

#endif

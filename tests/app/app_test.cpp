/*
 * Runs App through start, failed start and shutdown on fake parts, and checks which steps run, in
 * what order, and what is logged or left on disk. Recorder builds an AppParts whose steps append
 * their names to one list and throw on request; a test starts or stops an App, then takes the list
 * and compares it. Taking empties the list, so a comparison covers only the calls since the last
 * one. The fixture gives each test its own folder for port.txt, recorder and log capture. The
 * closing tests check the static folder and the version text.
 */
#include "brenvik/app/app.h"
#include "brenvik/app/app_runloop.h"
#include "brenvik/app/app_startup.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

using namespace brenvik;
namespace fs = std::filesystem;

namespace {

// Parts that record each call in order; a step named in `fail` throws.
struct Recorder {
    // Guards calls, since shutdown may run the steps on another thread. fail is read without it,
    // so set it only while no step can be running.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::set<std::string> fail;
    std::vector<std::string> reported;
    int port = 8832;

    // The name is recorded before the throw, so a failing step still appears in the list. The
    // function keeps a pointer to this Recorder, which must outlive the App using it.
    std::function<void()> step(const std::string &name) {
        return [this, name] {
            {
                std::lock_guard lock(mutex);
                calls.push_back(name);
            }
            if (fail.count(name))
                throw std::runtime_error(name + " failed");
        };
    }

    // With with_services false the MIDI and OSC functions stay empty, which is how an App is told
    // that it has neither service.
    AppParts parts(const fs::path &root, bool with_services = true) {
        AppParts p;
        p.root = root;
        p.open_audio = step("open_audio");
        p.start_sender = step("start_sender");
        // Kept apart from calls, so a reported error does not show up in the order comparisons.
        p.report_start_error = [this](const std::exception &e) { reported.push_back(e.what()); };
        p.start_ui = step("start_ui");
        p.ui_port = [this] { return port; };
        p.stop_ui = step("stop_ui");
        p.stop_sender = step("stop_sender");
        p.close_audio = step("close_audio");
        p.stop_presence = step("stop_presence");
        p.close_monitor_windows = step("close_windows");
        if (with_services) {
            p.start_midi = step("start_midi");
            p.stop_midi = step("stop_midi");
            // The step is named and run on the spot because the port is known only at the call. To
            // make it fail, a test must name it with the port: "start_osc:8832".
            p.start_osc = [this](int web_port) { step("start_osc:" + std::to_string(web_port))(); };
            p.stop_osc_receiver = step("stop_osc_receiver");
            p.stop_osc_output = step("stop_osc_output");
        }
        return p;
    }

    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

using Calls = std::vector<std::string>;

// The full order with both services present. Guarded steps that fail must not change it.
const Calls STOP_ORDER{"stop_ui",         "stop_osc_receiver", "stop_midi",     "stop_sender",
                       "stop_osc_output", "close_audio",       "stop_presence", "close_windows"};

// Each test's App is a local, so it is gone before rec, which its parts point into, and before the
// folder.
class AppLifeCycle : public ::testing::Test {
protected:
    test::TempDir dir;
    Recorder rec;
    test::LogCapture logs;
};

} // namespace

TEST_F(AppLifeCycle, StartRunsInOrderWritesThePortAndLogsTheStartLine) {
    App app(rec.parts(dir.path()));
    app.start();
    // start_osc receives the web port, so the web server has to start before it.
    EXPECT_EQ(rec.taken(),
              (Calls{"open_audio", "start_sender", "start_ui", "start_midi", "start_osc:8832"}));
    EXPECT_EQ(test::read_file(dir / "port.txt"), "8832");
    EXPECT_EQ(logs.count("起動しました。監視画面 http://127.0.0.1:8832/"), 1u);
    EXPECT_EQ(app.ui_port(), 8832);
}

TEST_F(AppLifeCycle, AudioOrSenderFailureIsReportedAndStartGoesOn) {
    rec.fail = {"open_audio", "start_sender"};
    App app(rec.parts(dir.path()));
    app.start();
    EXPECT_EQ(rec.reported, (std::vector<std::string>{"open_audio failed", "start_sender failed"}));
    // Both failures share one message, hence two records; the second also shows that the sender
    // was still tried after the audio failed.
    EXPECT_EQ(logs.count("開始処理でエラー（音声・送信を開始できません）"), 2u);
    EXPECT_EQ(logs.count("起動しました。"), 1u);
}

TEST_F(AppLifeCycle, MidiOrOscFailureLeavesOnlyThatServiceOff) {
    rec.fail = {"start_midi", "start_osc:8832"};
    App app(rec.parts(dir.path()));
    app.start();
    EXPECT_EQ(logs.count("MIDI を始められませんでした（MIDI の機能だけ止めます）"), 1u);
    EXPECT_EQ(logs.count("OSC を始められませんでした（OSC の機能だけ止めます）"), 1u);
    // MIDI starts before OSC, so the first record is the MIDI one; its detail carries the text of
    // the exception.
    EXPECT_NE(logs.records()[0].detail.find("start_midi failed"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "port.txt"));
    EXPECT_EQ(logs.count("起動しました。"), 1u);
}

TEST_F(AppLifeCycle, WebServerFailureEndsStartBeforeTheRest) {
    rec.fail = {"start_ui"};
    App app(rec.parts(dir.path()));
    // Unlike audio, sender, MIDI and OSC, a web server that fails ends the start: the exception
    // leaves start(), and neither the port file nor the start line is written.
    EXPECT_THROW(app.start(), std::runtime_error);
    EXPECT_EQ(rec.taken(), (Calls{"open_audio", "start_sender", "start_ui"}));
    EXPECT_FALSE(fs::exists(dir / "port.txt"));
    EXPECT_EQ(logs.count("起動しました。"), 0u);

    // A failing stop_sender would cut shutdown() short, but the cleanup after a failed start goes
    // on past it and does not throw.
    rec.fail = {"stop_sender"};
    app.stop_after_failed_start();
    // close_windows is not among these steps, and done() stays false because this was no shutdown.
    EXPECT_EQ(rec.taken(), (Calls{"stop_ui", "stop_osc_receiver", "stop_midi", "stop_sender",
                                  "stop_osc_output", "close_audio", "stop_presence"}));
    EXPECT_FALSE(app.done());
}

TEST_F(AppLifeCycle, UnwritablePortFileIsAWarning) {
    // The folder is never created, so writing port.txt into it fails while the start still
    // completes.
    App app(rec.parts(dir / "missing"));
    app.start();
    const auto records = logs.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].level, LogLevel::warning);
    EXPECT_EQ(records[0].message, "ポートのファイルを書けませんでした");
    EXPECT_FALSE(records[0].detail.empty());
    EXPECT_EQ(logs.count("起動しました。"), 1u);
}

TEST_F(AppLifeCycle, ShutdownDeletesOnlyAPortFileItWrote) {
    // A folder under the name: the write fails and the folder stays.
    fs::create_directories(dir / "port.txt" / "inside");
    {
        App app(rec.parts(dir.path()));
        app.start();
        EXPECT_EQ(logs.count("ポートのファイルを書けませんでした"), 1u);
        app.shutdown();
        EXPECT_TRUE(fs::is_directory(dir / "port.txt" / "inside"));
    }
    // A file nobody here wrote (no start) stays too.
    fs::remove_all(dir / "port.txt");
    write_ui_port(dir.path(), 8830);
    App app(rec.parts(dir.path()));
    app.shutdown();
    EXPECT_EQ(test::read_file(dir / "port.txt"), "8830");
}

TEST_F(AppLifeCycle, WithoutMidiAndOscOnlyTheirStepsAreLeftOut) {
    App app(rec.parts(dir.path(), false));
    app.start();
    EXPECT_EQ(rec.taken(), (Calls{"open_audio", "start_sender", "start_ui"}));
    app.shutdown();
    EXPECT_EQ(rec.taken(),
              (Calls{"stop_ui", "stop_sender", "close_audio", "stop_presence", "close_windows"}));
}

TEST_F(AppLifeCycle, ShutdownRunsOnceInOrderAndDeletesThePortFile) {
    App app(rec.parts(dir.path()));
    app.start();
    // Drops the start steps so that the next comparison sees the stop steps alone.
    rec.taken();
    app.shutdown();
    EXPECT_EQ(rec.taken(), STOP_ORDER);
    EXPECT_FALSE(fs::exists(dir / "port.txt"));
    // A timeout of 0 only asks whether the shutdown has finished.
    EXPECT_TRUE(app.wait_finished(0));
    app.wait(); // returns at once

    // The second call runs no step and logs no second "終了します".
    app.shutdown();
    EXPECT_TRUE(rec.taken().empty());
    EXPECT_EQ(logs.count("終了します"), 1u);
}

TEST_F(AppLifeCycle, GuardedStopStepsLogAndGoOn) {
    // These three are the guarded steps: each error is logged under its own message, the remaining
    // steps run, and shutdown_failed() stays false. The App was never started, so shutdown does
    // not depend on a start.
    rec.fail = {"stop_osc_receiver", "stop_midi", "stop_osc_output"};
    App app(rec.parts(dir.path()));
    app.shutdown();
    EXPECT_EQ(rec.taken(), STOP_ORDER);
    EXPECT_FALSE(app.shutdown_failed());
    EXPECT_EQ(logs.count("OSC の受け口の停止でエラー"), 1u);
    EXPECT_EQ(logs.count("MIDI の停止でエラー"), 1u);
    EXPECT_EQ(logs.count("OSC の送り役の停止でエラー"), 1u);
    EXPECT_TRUE(app.done());
}

// Each expected list ends with the failing step, as nothing after it may run.
TEST_F(AppLifeCycle, UnguardedStopStepFailureSkipsTheRestSetsDoneAndPropagates) {
    struct Case {
        std::string failing;
        Calls expected;
    };
    const Case cases[] = {
        {"stop_ui", {"stop_ui"}},
        {"stop_sender", {"stop_ui", "stop_osc_receiver", "stop_midi", "stop_sender"}},
        {"close_audio",
         {"stop_ui", "stop_osc_receiver", "stop_midi", "stop_sender", "stop_osc_output",
          "close_audio"}},
        {"stop_presence",
         {"stop_ui", "stop_osc_receiver", "stop_midi", "stop_sender", "stop_osc_output",
          "close_audio", "stop_presence"}},
    };
    for (const auto &c : cases) {
        // A fresh Recorder per case, so no calls or failures carry over from the one before.
        Recorder r;
        r.fail = {c.failing};
        App app(r.parts(dir.path()));
        write_ui_port(dir.path(), 8830);
        // Logged while the done event is still clear: once it is set, main may end the process.
        int logged_before_done = 0;
        // The sink refers to app and the counter, both local to this round, so the previous one is
        // put back right after the shutdown.
        LogSink previous =
            set_log_sink([&](LogLevel, std::string_view message, std::string_view detail) {
                if (message == "終了処理でエラー" && !app.done() &&
                    detail.find(c.failing + " failed") != std::string_view::npos)
                    ++logged_before_done;
            });
        EXPECT_THROW(app.shutdown(), std::runtime_error) << c.failing;
        set_log_sink(std::move(previous));
        EXPECT_EQ(logged_before_done, 1) << c.failing;
        EXPECT_TRUE(app.shutdown_failed()) << c.failing;
        EXPECT_EQ(r.taken(), c.expected) << c.failing;
        // Done is set even on failure; otherwise a thread in wait() would never return.
        EXPECT_TRUE(app.wait_finished(0)) << c.failing;
        EXPECT_TRUE(fs::exists(dir / "port.txt")) << "the port file stays: " << c.failing;
        EXPECT_NO_THROW(app.shutdown()) << "a later call does nothing";
    }
}

TEST_F(AppLifeCycle, ConcurrentShutdownsRunTheStepsOnce) {
    std::atomic<bool> release{false};
    std::atomic<bool> in_stop{false};
    AppParts parts = rec.parts(dir.path());
    // Holds the first shutdown inside its first step until release is set, so the second one
    // arrives while it is still running.
    parts.stop_ui = [&] {
        in_stop = true;
        while (!release)
            std::this_thread::yield();
    };
    App app(std::move(parts));
    std::thread first([&] { app.shutdown(); });
    // Without this wait the second thread might get in first and the roles would be swapped.
    while (!in_stop)
        std::this_thread::yield();
    std::atomic<bool> second_returned{false};
    std::thread second([&] {
        app.shutdown();
        second_returned = true;
    });
    // The 50 ms show that the shutdown is not finished and also give the second call time to
    // return too early. These are EXPECTs, so a failure still reaches the release and the joins;
    // leaving with a joinable thread would end the process.
    EXPECT_FALSE(app.wait_finished(0.05));
    EXPECT_FALSE(second_returned.load());
    release = true;
    first.join();
    second.join();
    EXPECT_TRUE(app.done());
    EXPECT_EQ(logs.count("終了します"), 1u);
}

TEST(AppWait, WaitReturnsAfterAShutdownOnAnotherThread) {
    test::TempDir dir;
    Recorder rec;
    test::LogCapture logs;
    App app(rec.parts(dir.path()));
    EXPECT_FALSE(app.wait_finished(0));
    std::thread quitter([&] { app.shutdown(); });
    // The shutdown may finish before or after this call begins; wait() has to return either way.
    app.wait();
    quitter.join();
    EXPECT_TRUE(app.done());
}

TEST(StaticDir, SitsBesideTheExecutableOrTheGivenBase) {
    EXPECT_EQ(static_dir(fs::path("/opt/q")), fs::path("/opt/q/brenvik/ui/static"));
    // On Linux this link names the running program, here the test binary, whose folder is the
    // default base.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(static_dir(), self.parent_path() / "brenvik" / "ui" / "static");
}

// Spells the version out, so raising APP_VERSION means changing this text as well.
TEST(AppVersion, IsTheReleaseText) {
    EXPECT_STREQ(APP_VERSION, "1.1.4");
}

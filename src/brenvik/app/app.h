#pragma once
// The application object: starts the built system in a fixed order, stops it once and in order,
// and lets the main thread wait until the stop has finished.
//
// App reaches the services through AppParts, the operations build_app fills from the real
// objects (tests fill them with fakes). Absent MIDI or OSC operations mean the application runs
// without that service.
#include "brenvik/app/version.h"
#include "brenvik/base/thread.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brenvik {

struct AppParts {
    std::filesystem::path root; // the settings store's folder, where "port.txt" lives

    // Engine.open_audio, DataLinqSender.start and Engine.report_start_error.
    std::function<void()> open_audio;
    std::function<void()> start_sender;
    std::function<void(const std::exception &)> report_start_error;
    // UIServer.start, its bound port, UIServer.stop.
    std::function<void()> start_ui;
    std::function<int()> ui_port;
    std::function<void()> stop_ui;
    // MidiService.start / stop; empty without a MIDI service.
    std::function<void()> start_midi;
    std::function<void()> stop_midi;
    // OscApi.start with the web port, stop_receiver, stop_output with the offline messages;
    // empty without an OSC API.
    std::function<void(int web_port)> start_osc;
    std::function<void()> stop_osc_receiver;
    std::function<void()> stop_osc_output;
    // DataLinqSender.stop with one "offline" frame; Engine.close_audio_at_exit, Engine.stop_presence.
    std::function<void()> stop_sender;
    std::function<void()> close_audio;
    std::function<void()> stop_presence;
    // Closes the monitor page's window at quit (platform hook).
    std::function<void()> close_monitor_windows;
};

class App {
public:
    // Stores the parts; starts nothing. `owned` keeps the objects behind the parts alive as
    // long as the App lives.
    explicit App(AppParts parts, std::shared_ptr<const void> owned = {});
    App(const App &) = delete;
    App &operator=(const App &) = delete;

    // Main thread, once. Audio and DataLinq failures are logged and shown as the engine's
    // warning; MIDI and OSC failures leave only that service off; a port file that cannot be
    // written is a warning. Throws what the web server's start throws.
    void start();

    // Any thread, any number of times; only the first call stops anything, and a concurrent
    // caller returns once that one has finished. Throws the error of a stopping step without a
    // guard of its own (the steps after it are skipped), after it is logged and the done event
    // is set.
    void shutdown();

    // After a failed start: stops what start() may have started (web server, OSC receiver, MIDI,
    // DataLinq, OSC sender, audio) and the presence thread, so that no thread or socket is left;
    // every failure is logged. No done event, no port file.
    void stop_after_failed_start();

    // Blocks until the done event is set (turning the run loop where there is one).
    void wait();
    // Waits at most timeout_s seconds; true when the done event is set.
    bool wait_finished(double timeout_s);
    bool done() const { return _done.is_set(); }
    // True once a shutdown skipped steps: threads of the skipped services may still run.
    bool shutdown_failed() const { return _shutdown_failed.load(); }

    // The web server's port: the bound one after start().
    int ui_port() const { return _parts.ui_port ? _parts.ui_port() : 0; }
    const AppParts &parts() const { return _parts; }

private:
    void _stop_steps();

    AppParts _parts;
    std::shared_ptr<const void> _owned;
    Event _done;
    std::atomic<bool> _shutdown_failed{false};
    std::atomic<bool> _port_written{false}; // start() wrote "port.txt"
    std::mutex _shutdown_lock;
};

// The monitor page's folder "brenvik/ui/static" inside `base`; by default `base` is the folder
// of the running executable (symbolic links resolved). Touches no file besides that lookup.
std::filesystem::path static_dir(const std::optional<std::filesystem::path> &base = std::nullopt);

} // namespace brenvik

/*
 * Runs the application's life cycle over the callbacks in AppParts: start() brings the services
 * up, shutdown() takes them down through _stop_steps(), and stop_after_failed_start() clears up
 * when start() threw. Guarded steps log their failure and let the next step run, while a plain
 * call() lets the exception travel on. _done joins the two sides: wait() blocks on it, and
 * shutdown() sets it whether the steps succeeded or threw.
 */
#include "brenvik/app/app.h"

#include "brenvik/app/app_runloop.h"
#include "brenvik/app/app_startup.h"
#include "brenvik/base/log.h"

#include <fmt/format.h>
#include <system_error>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// Runs a step whose failure is only logged.
template <class F> void guarded(std::string_view message, F &&step) {
    try {
        step();
    } catch (...) {
        log_current_exception(message);
    }
}

void call(const std::function<void()> &step) {
    if (step)
        step();
}

} // namespace

App::App(AppParts parts, std::shared_ptr<const void> owned)
    : _parts(std::move(parts)), _owned(std::move(owned)) {}

void App::start() {
    // Each step has its own try, so a failing open_audio still lets start_sender run.
    for (const auto *step : {&_parts.open_audio, &_parts.start_sender}) {
        try {
            call(*step);
        } catch (const std::exception &e) {
            log_exception("開始処理でエラー（音声・送信を開始できません）", e);
            if (_parts.report_start_error)
                _parts.report_start_error(e);
        } catch (...) {
            const std::runtime_error e("unknown error");
            log_exception("開始処理でエラー（音声・送信を開始できません）", e);
            if (_parts.report_start_error)
                _parts.report_start_error(e);
        }
    }
    // Not guarded: an exception here leaves start() before MIDI, OSC and the port file. The port
    // is read afterwards because it is the bound one only then.
    call(_parts.start_ui);
    const int port = ui_port();
    if (_parts.start_midi)
        guarded("MIDI を始められませんでした（MIDI の機能だけ止めます）", _parts.start_midi);
    if (_parts.start_osc)
        guarded("OSC を始められませんでした（OSC の機能だけ止めます）",
                [&] { _parts.start_osc(port); });
    try {
        write_ui_port(_parts.root, port);
        _port_written.store(true);
    } catch (const std::system_error &) {
        log_current_exception(LogLevel::warning, "ポートのファイルを書けませんでした");
    }
    log_info(fmt::format("起動しました。監視画面 http://127.0.0.1:{}/", port));
}

void App::shutdown() {
    // Held through all the steps, so a second caller waits here and then finds _done set. The
    // mutex is not recursive: no step may call shutdown() on its own thread.
    std::lock_guard lock(_shutdown_lock);
    if (_done.is_set())
        return;
    log_info("終了します");
    try {
        _stop_steps();
    } catch (...) {
        // Logged here, before the done event: once it is set the process may be ending.
        log_current_exception("終了処理でエラー");
        _shutdown_failed.store(true);
        _done.set();
        throw;
    }
    _done.set();
}

// An exception from an unguarded step skips everything below it, removal of the port file
// included.
void App::_stop_steps() {
    call(_parts.stop_ui);
    if (_parts.stop_osc_receiver)
        guarded("OSC の受け口の停止でエラー", _parts.stop_osc_receiver);
    if (_parts.stop_midi)
        guarded("MIDI の停止でエラー", _parts.stop_midi);
    call(_parts.stop_sender);
    if (_parts.stop_osc_output)
        guarded("OSC の送り役の停止でエラー", _parts.stop_osc_output);
    call(_parts.close_audio);
    call(_parts.stop_presence);
    // Only our own file: whatever else sits under that name is someone else's.
    if (_port_written.load())
        remove_ui_port(_parts.root);
    call(_parts.close_monitor_windows);
}

void App::stop_after_failed_start() {
    guarded("停止でエラー", [&] { call(_parts.stop_ui); });
    guarded("停止でエラー", [&] { call(_parts.stop_osc_receiver); });
    // No MIDI worker or port stays open after a failed start.
    guarded("停止でエラー", [&] { call(_parts.stop_midi); });
    guarded("停止でエラー", [&] { call(_parts.stop_sender); });
    guarded("停止でエラー", [&] { call(_parts.stop_osc_output); });
    guarded("停止でエラー", [&] { call(_parts.close_audio); });
    guarded("停止でエラー", [&] { call(_parts.stop_presence); });
}

void App::wait() {
    wait_until_done(_done, run_loop_runner());
}

bool App::wait_finished(double timeout_s) {
    return _done.wait_for(timeout_s);
}

fs::path static_dir(const std::optional<fs::path> &base) {
    fs::path folder;
    if (base) {
        folder = *base;
    } else {
        std::error_code ec;
        // An executable /opt/x/app gives /opt/x/brenvik/ui/static; if the link cannot be read, the
        // current directory stands in.
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        folder = ec ? fs::current_path(ec) : exe.parent_path();
    }
    return folder / "brenvik" / "ui" / "static";
}

} // namespace brenvik

#include "brenvik/app/app_main.h"

#include "brenvik/app/app.h"
#include "brenvik/app/app_logging.h"
#include "brenvik/app/app_startup.h"
#include "brenvik/app/app_wiring.h"
#include "brenvik/app/platform.h"
#include "brenvik/base/log.h"
#include "brenvik/base/thread.h"
#include "brenvik/model/config_store.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The shutdown has logged its own failure before setting the done event; nothing may be logged
// after it, since main can be ending the process by then.
void run_shutdown(const std::shared_ptr<App> &app) {
    try {
        app->shutdown();
    } catch (...) {
    }
}

// Every SIGTERM or SIGINT starts the shutdown on a thread of its own; the shutdown runs once.
// The signals stay blocked everywhere, so only this thread takes them, outside any handler.
void start_signal_thread(const std::shared_ptr<App> &app) {
    std::thread([app] {
        set_current_thread_name("quorvel-signals");
        const sigset_t set = stop_signals();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0)
                continue;
            std::thread([app] { run_shutdown(app); }).detach();
        }
    }).detach();
}

std::string page_url(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// Records of detached threads may still be on their way; nothing of ours is buffered, but the
// standard streams are.
[[noreturn]] void end_now(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace

int app_main() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    platform::raise_open_file_limit();

    // What happens before the log file opens (a broken state file moved aside) reaches it too.
    keep_records_without_sink();
    const fs::path root = default_root();
    const std::string lang = startup_language(root);
    // A guard that cannot be taken at all fails the start once the log can tell why.
    std::exception_ptr guard_error;
    try {
        if (!acquire_single_instance(INSTANCE_NAME, root)) {
            if (const auto port = read_ui_port(root)) {
                open_browser(page_url(*port));
                return EXIT_OK;
            }
            message_box(message_text("already_running", lang), MESSAGE_WARNING);
            return EXIT_ALREADY_RUNNING;
        }
    } catch (const std::system_error &) {
        guard_error = std::current_exception();
    }

    // Kept until the process ends: detached threads (a shutdown, a request) may still use it.
    static auto *built = new BuiltApp();
    try {
        fs::create_directories(root);
        setup_logging(root);
        if (guard_error)
            std::rethrow_exception(guard_error);
        remove_stale_temp_files(root);
        BuildOptions options;
        options.midi_backend = std::string("auto");
        *built = build_app(root, std::move(options));
        built->app->start();
    } catch (...) {
        log_current_exception("起動できませんでした");
        if (built->app)
            built->app->stop_after_failed_start();
        message_box(message_text("start_failed", lang, {{"log", log_path(root).string()}}),
                    MESSAGE_ERROR);
        if (overrun_thread_count() > 0)
            end_now(EXIT_FAILED);
        return EXIT_FAILED;
    }
    const std::shared_ptr<App> app = built->app;
    start_signal_thread(app);

    const std::string url = page_url(app->ui_port());
    std::printf(
        "%s\n",
        message_text("ready", lang, {{"url", url}, {"log", log_path(root).string()}}).c_str());
    std::fflush(stdout);

    int code = EXIT_OK;
    try {
        open_browser(url);
        app->wait();
    } catch (...) {
        log_current_exception("予期しないエラーで終了します");
        run_shutdown(app);
        code = EXIT_FAILED;
    }
    if (overrun_thread_count() > 0 || app->shutdown_failed())
        end_now(code);
    return code;
}

} // namespace brenvik

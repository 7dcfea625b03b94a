/*
 * Lets the main thread wait for an Event while CoreFoundation's run loop gets turns on "darwin".
 * run_loop_runner resolves the framework's symbols through the given loader and returns a closure,
 * which wait_until_done calls slice after slice. An empty closure, from another platform or a
 * failed load, selects the plain blocking wait instead.
 */
#include "brenvik/app/app_runloop.h"

#include "brenvik/base/log.h"

#include <cstdint>
#include <dlfcn.h>
#include <stdexcept>

namespace brenvik {

namespace {

// Owns the dlopen handle, so addresses from symbol() are good only while this object lives.
class DlLibrary : public DynamicLibrary {
public:
    explicit DlLibrary(void *handle) : _handle(handle) {}
    ~DlLibrary() override { ::dlclose(_handle); }
    void *symbol(const char *name) override { return ::dlsym(_handle, name); }

private:
    void *_handle;
};

// The CoreFoundation signatures, written from what the wait needs: a CFStringRef mode, seconds,
// and the return-after-source flag; the result is a 32-bit status.
using CFRunLoopRunInModeFn = std::int32_t (*)(const void *mode, double seconds,
                                              unsigned char return_after_source);

std::string core_foundation_path(const std::string &name) {
    return "/System/Library/Frameworks/" + name + ".framework/" + name;
}

} // namespace

LibraryLoader default_library_loader() {
    return [](const std::string &name) -> std::unique_ptr<DynamicLibrary> {
        void *handle = ::dlopen(core_foundation_path(name).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror may return null, and a std::runtime_error must not be built from a null
            // pointer.
            const char *why = ::dlerror();
            throw std::runtime_error(why ? why : ("cannot load " + name));
        }
        return std::make_unique<DlLibrary>(handle);
    };
}

std::string_view current_platform() {
#if defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

RunOnce run_loop_runner(std::string_view platform, const LibraryLoader &loader) {
    if (platform != "darwin")
        return {};
    try {
        std::shared_ptr<DynamicLibrary> lib = loader("CoreFoundation");
        // dlsym gives the address of the exported variable, not its value, so the mode string
        // itself is read through this pointer below.
        auto *mode_slot = static_cast<const void *const *>(lib->symbol("kCFRunLoopDefaultMode"));
        void *run = lib->symbol("CFRunLoopRunInMode");
        if (!mode_slot || !run)
            throw std::runtime_error("CoreFoundation lacks the run-loop symbols");
        const void *mode = *mode_slot;
        auto fn = reinterpret_cast<CFRunLoopRunInModeFn>(run);
        // Capturing lib keeps the framework loaded as long as a copy of the closure exists; mode
        // and fn point into it. The 0 lets a turn go on handling sources until its time is up.
        return [lib, mode, fn](double seconds) { return fn(mode, seconds, 0) != RUN_FINISHED; };
    } catch (...) {
        log_current_exception(LogLevel::warning,
                              "CoreFoundation の実行ループを使えません（起動中につないだ MIDI "
                              "機器は再起動まで出ません）");
        return {};
    }
}

void wait_until_done(const Event &done, const RunOnce &run_once, double slice_s) {
    if (!run_once) {
        done.wait();
        return;
    }
    // The event is checked between turns, so with a slice of 0.25 s a stop can be noticed about
    // that much later.
    while (!done.is_set()) {
        bool ran;
        try {
            ran = run_once(slice_s);
        } catch (...) {
            log_current_exception(LogLevel::warning, "実行ループを回せません。ふつうに待ちます");
            done.wait();
            return;
        }
        // A run loop with nothing to run returns at once; without this pause the loop would spin.
        if (!ran)
            done.wait_for(slice_s);
    }
}

} // namespace brenvik

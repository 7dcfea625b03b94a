#pragma once
// The main thread's wait for the shutdown. A macOS build keeps the CoreFoundation run loop
// turning while it waits (MIDI devices plugged in later only show up then); elsewhere it is a
// plain wait. CoreFoundation is loaded at run time behind a small interface of our own.
#include "brenvik/base/thread.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brenvik {

inline constexpr double SLICE_S = 0.25;
inline constexpr int RUN_FINISHED = 1; // CFRunLoopRunInMode: nothing to run

// Turns the run loop once for at most `seconds`; true when it had something to run.
using RunOnce = std::function<bool(double seconds)>;

// A loaded system library. symbol() gives the address of an export or null.
class DynamicLibrary {
public:
    virtual ~DynamicLibrary() = default;
    virtual void *symbol(const char *name) = 0;
};
// Loads a system library by name; throws std::runtime_error when it cannot.
using LibraryLoader = std::function<std::unique_ptr<DynamicLibrary>(const std::string &name)>;
LibraryLoader default_library_loader();

// The name of the platform the program runs on ("linux", "darwin").
std::string_view current_platform();

// A RunOnce over CFRunLoopRunInMode in the default mode, or empty when the platform is not
// "darwin" or CoreFoundation cannot be used (logged as a warning).
RunOnce run_loop_runner(std::string_view platform = current_platform(),
                        const LibraryLoader &loader = default_library_loader());

// Returns once `done` is set: a plain wait without run_once; else turns the run loop in slices,
// pausing one slice after a turn that had nothing to do. A failing turn logs a warning and falls
// back to the plain wait.
void wait_until_done(const Event &done, const RunOnce &run_once, double slice_s = SLICE_S);

} // namespace brenvik

#pragma once
// The program's main: single instance, data folder, log, build, start, signals, monitor page,
// wait. Returns the exit code: 0 after a normal stop or when the running instance's page was
// opened, 1 when another instance runs without a readable port file, 2 when start-up fails or
// an unexpected error ends the run.
namespace brenvik {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ALREADY_RUNNING = 1;
inline constexpr int EXIT_FAILED = 2;

// Main thread only; call before any other thread exists (it blocks SIGTERM and SIGINT for
// every thread, so that one thread of its own receives them).
int app_main();

} // namespace brenvik

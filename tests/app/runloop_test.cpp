/*
 * Checks the macOS run loop support on other systems. run_loop_runner gets a fake loader whose
 * library hands out a fake mode constant and run function, and wait_until_done gets plain lambdas
 * as its turns. The fake run function is a bare function pointer without state of its own, so it
 * shares static members with the tests: they set the result, make the call and read back the
 * arguments. The wait tests set their Event from inside a turn or from a second thread.
 */
#include "brenvik/app/app_runloop.h"
#include "support/log_capture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <thread>

using namespace brenvik;

namespace {

// A CoreFoundation stand-in: the mode constant and the run function as plain symbols.
struct FakeCoreFoundation {
    // Only the address of mode_object matters. The symbol lookup yields the address of
    // default_mode, as for an exported variable, so the runner has to read through it once to
    // arrive at &mode_object.
    static inline const char mode_object = 'm';
    static inline const void *default_mode = &mode_object;
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> result{RUN_FINISHED};
    static inline const void *seen_mode = nullptr;
    static inline double seen_seconds = 0;
    // Starts at 2, so that finding 0 later proves a call has stored it.
    static inline unsigned char seen_flag = 2;

    static std::int32_t run(const void *mode, double seconds, unsigned char flag) {
        seen_mode = mode;
        seen_seconds = seconds;
        seen_flag = flag;
        ++calls;
        return result;
    }
};

class FakeLibrary : public DynamicLibrary {
public:
    explicit FakeLibrary(std::map<std::string, void *> symbols) : _symbols(std::move(symbols)) {}
    // Null for an unknown name is how a missing export reaches the code under test.
    void *symbol(const char *name) override {
        auto it = _symbols.find(name);
        return it == _symbols.end() ? nullptr : it->second;
    }

private:
    std::map<std::string, void *> _symbols;
};

// With with_run false the library still loads but lacks the run function, which separates a failed
// lookup from a failed load.
LibraryLoader fake_loader(bool with_run = true) {
    return [with_run](const std::string &name) -> std::unique_ptr<DynamicLibrary> {
        if (name != "CoreFoundation")
            throw std::runtime_error("no such library");
        std::map<std::string, void *> symbols{
            {"kCFRunLoopDefaultMode",
             const_cast<const void **>(&FakeCoreFoundation::default_mode)}};
        if (with_run)
            symbols["CFRunLoopRunInMode"] = reinterpret_cast<void *>(&FakeCoreFoundation::run);
        return std::make_unique<FakeLibrary>(symbols);
    };
}

} // namespace

TEST(RunLoopRunner, OnlyDarwinHasARunLoop) {
    int loads = 0;
    LibraryLoader counting = [&](const std::string &) -> std::unique_ptr<DynamicLibrary> {
        ++loads;
        throw std::runtime_error("not here");
    };
    // "Darwin" with a capital is refused too: the platform name is compared with its case.
    for (auto platform : {"linux", "win32", "", "Darwin"})
        EXPECT_FALSE(run_loop_runner(platform, counting)) << platform;
    EXPECT_EQ(loads, 0) << "nothing is loaded off macOS";
    // Called without arguments it goes by the platform of the build, so this line expects a build
    // that is not for macOS.
    EXPECT_FALSE(run_loop_runner()) << "this build's own platform";
}

TEST(RunLoopRunner, TurnsTheDefaultModeAndReadsTheResult) {
    const RunOnce run_once = run_loop_runner("darwin", fake_loader());
    ASSERT_TRUE(run_once);
    FakeCoreFoundation::result = RUN_FINISHED;
    // False means the turn was idle, which makes wait_until_done pause before the next one.
    EXPECT_FALSE(run_once(0.25));
    EXPECT_EQ(FakeCoreFoundation::seen_mode, &FakeCoreFoundation::mode_object);
    EXPECT_EQ(FakeCoreFoundation::seen_seconds, 0.25);
    EXPECT_EQ(FakeCoreFoundation::seen_flag, 0);
    FakeCoreFoundation::result = 3; // handled a source
    EXPECT_TRUE(run_once(0.25));
}

TEST(RunLoopRunner, UnusableCoreFoundationIsAWarningAndNoRunner) {
    test::LogCapture logs;
    EXPECT_FALSE(run_loop_runner("darwin", fake_loader(false)));
    EXPECT_FALSE(
        run_loop_runner("darwin", [](const std::string &) -> std::unique_ptr<DynamicLibrary> {
            throw std::runtime_error("dlopen failed");
        }));
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto &r : records) {
        EXPECT_EQ(r.level, LogLevel::warning);
        EXPECT_EQ(r.message, "CoreFoundation の実行ループを使えません（起動中につないだ MIDI "
                             "機器は再起動まで出ません）");
    }
    // The second record belongs to the loader that throws, as the calls ran in that order. The
    // exception's text goes to the detail, which keeps the message the same for both failures.
    EXPECT_NE(records[1].detail.find("dlopen failed"), std::string::npos);
}

TEST(WaitUntilDone, PlainWaitWithoutARunner) {
    Event done;
    std::thread setter([&] { done.set(); });
    // An empty runner selects the plain wait. The thread may set the event before or after the
    // wait begins, and both have to end it.
    wait_until_done(done, {});
    setter.join();
    EXPECT_TRUE(done.is_set());
}

TEST(WaitUntilDone, TurnsUntilDoneAndPausesAfterAnIdleTurn) {
    Event done;
    int turns = 0;
    std::vector<double> slices;
    wait_until_done(
        done,
        [&](double s) {
            slices.push_back(s);
            // The third turn sets the event yet still reports busy, so the loop must look at the
            // event after busy turns as well; a fourth turn would show up in the count.
            if (++turns == 3)
                done.set();
            return true; // busy: no pause between turns
        },
        0.25);
    EXPECT_EQ(turns, 3);
    EXPECT_EQ(slices, (std::vector<double>{0.25, 0.25, 0.25}));

    // An idle turn waits one slice on the event; setting it ends the wait early.
    Event done2;
    int idle_turns = 0;
    wait_until_done(
        done2,
        [&](double) {
            ++idle_turns;
            done2.set();
            return false;
        },
        30.0);
    EXPECT_EQ(idle_turns, 1);
}

TEST(WaitUntilDone, AFailingTurnWarnsOnceThenWaitsPlainly) {
    test::LogCapture logs;
    Event done;
    int turns = 0;
    std::thread setter;
    wait_until_done(done, [&](double) -> bool {
        ++turns;
        // The event is set only once the first turn has begun, so the loop cannot end before a
        // turn has failed. A second turn would assign to a thread that is still joinable, which
        // terminates the process.
        setter = std::thread([&] { done.set(); });
        throw std::runtime_error("run loop broke");
    });
    setter.join();
    EXPECT_EQ(turns, 1);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, LogLevel::warning);
    EXPECT_EQ(logs.records()[0].message, "実行ループを回せません。ふつうに待ちます");
}

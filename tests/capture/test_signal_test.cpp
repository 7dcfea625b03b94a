/*
 * Tests the generated signal first as a renderer and then as a paced block source. The first group
 * renders without opening the source: position, phase and last beat carry over from block to
 * block, and set_params() acts between blocks. The second group opens it, so that a thread renders
 * blocks, hands them to the handler and sleeps until the next grid time. There a fake clock mostly
 * replaces real time to make the timing exact, and events tell the test how far the thread has
 * come.
 */
#include "brenvik/capture/audio_input.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <numbers>
#include <thread>

namespace brenvik {

namespace test {
// Gives the tests the source's private state, and renders any number of frames instead of whole
// blocks. render() moves position and phase on just as a block does, so its frames count in later
// checks.
struct TestSignalProbe {
    static std::int64_t pos(const TestSignalInput &s) { return s._state->pos; }
    static double phase(const TestSignalInput &s) { return s._state->phase; }
    static double last_kick(const TestSignalInput &s) { return s._state->last_kick; }
    static std::shared_ptr<PinkNoise> noise(const TestSignalInput &s) { return s._noise; }
    static std::vector<double> render(TestSignalInput &s, std::size_t n) {
        // The view is copied into a vector, so the result stays valid whatever the source renders
        // next.
        const BlockView v = s._render(*s._state, n);
        return {v.data, v.data + v.size()};
    }
};
} // namespace test

namespace {

using Probe = test::TestSignalProbe;
constexpr double TWO_PI = 2.0 * std::numbers::pi;

TestSignalInput make(TestSignalOptions o = {}) {
    return TestSignalInput([](const BlockView &) {}, std::move(o));
}

// Samples are interleaved with left first, so the left channel sits at the even indices.
std::vector<double> left(const std::vector<double> &stereo) {
    std::vector<double> out;
    for (std::size_t i = 0; i < stereo.size(); i += 2)
        out.push_back(stereo[i]);
    return out;
}

// Radians per frame at the current position, read from the phase advance of one frame.
double freq_at_position(TestSignalInput &s) {
    const double before = Probe::phase(s);
    Probe::render(s, 1);
    // The phase is kept in [0, 2π), so a frame that crosses the end gives a negative difference
    // and needs one turn added back. One turn is enough because a frame advances by less than
    // that.
    double w = Probe::phase(s) - before;
    if (w < 0)
        w += TWO_PI;
    // Converts radians per frame to hertz: an advance of 0.002618 at 48000 frames per second gives
    // 20 Hz.
    return w * TEST_SIGNAL_FS / TWO_PI;
}

TEST(TestSignal, DefaultSourceIsAQuietSineBeforeOpen) {
    auto s = TestSignalInput([](const BlockView &) {});
    EXPECT_EQ(s.fs(), 48000);
    EXPECT_EQ(s.channels(), 2);
    EXPECT_EQ(s.block_len(), 480u);
    EXPECT_EQ(s.kind(), "sine");
    EXPECT_EQ(s.freq_hz(), 997.0);
    EXPECT_EQ(s.level_dbfs(), -23.0);
    EXPECT_EQ(s.sweep_s(), 10.0);
    EXPECT_EQ(s.kick_bpm(), 120.0);
    const BlockView b = s.next_block();
    ASSERT_EQ(b.frames, 480u);
    ASSERT_EQ(b.channels, 2u);
    // The level sets the sine's peak, not its RMS: 10^(-23/20) is about 0.0708.
    const double amp = std::pow(10.0, -23.0 / 20.0);
    EXPECT_EQ(b(0, 0), 0.0);
    double peak = 0.0;
    for (std::size_t i = 0; i < b.frames; ++i) {
        ASSERT_EQ(b(i, 0), b(i, 1));
        EXPECT_NEAR(b(i, 0), amp * std::sin(TWO_PI * 997.0 * i / 48000.0), 1e-12);
        peak = std::max(peak, std::abs(b(i, 0)));
    }
    EXPECT_NEAR(peak, 0.0708, 1e-4);
}

TEST(TestSignal, UnknownKindIsRejectedAtConstruction) {
    try {
        make({.kind = "noise"});
        ADD_FAILURE();
    } catch (const ValueError &e) {
        EXPECT_STREQ(e.what(), "テスト信号の種類が不正です: 'noise'");
    }
}

TEST(TestSignal, BlocksJoinIntoOneRendering) {
    for (std::string kind : {"sine", "sweep"}) {
        SCOPED_TRACE(kind);
        // A sweep of 0.015 s lasts 720 frames, so the 960 frames compared include a restart in the
        // middle of the second block. The sine ignores the sweep length.
        auto a = make({.kind = kind, .freq_hz = 1234.5, .sweep_s = 0.015});
        auto b = make({.kind = kind, .freq_hz = 1234.5, .sweep_s = 0.015});
        const auto two = a.generate(2);
        const auto one = Probe::render(b, 960);
        ASSERT_EQ(two.size(), one.size());
        for (std::size_t i = 0; i < one.size(); ++i)
            ASSERT_NEAR(two[i], one[i], 1e-12) << i;
        EXPECT_GE(Probe::phase(a), 0.0);
        EXPECT_LT(Probe::phase(a), TWO_PI);
    }
}

TEST(TestSignal, SweepRisesExponentiallyAndRestarts) {
    auto s = make({.kind = "sweep", .sweep_s = 10.0});
    // Measuring renders one frame itself, which is why the renders below are one frame short of
    // 240000.
    EXPECT_NEAR(freq_at_position(s), 20.0, 1e-9);
    Probe::render(s, 240000 - 1);
    // Halfway through the 10 s, an exponential sweep from 20 to 20000 Hz is at the geometric mean,
    // √(20 · 20000) = 632.46 Hz. A linear one would be at 10010 Hz.
    EXPECT_NEAR(freq_at_position(s), 632.4555320336758, 1e-6);
    Probe::render(s, 240000 - 1);
    EXPECT_EQ(Probe::pos(s), 480000);
    EXPECT_NEAR(freq_at_position(s), 20.0, 1e-9);
}

// The kick without its noise bed: the bed is the same seeded pink stream at 0.01 RMS.
std::vector<double> kick_burst(TestSignalInput &s, PinkNoise &bed, int blocks) {
    // The bed must have the source's seed and have been read exactly as far as the source's own
    // noise; otherwise the subtraction leaves noise instead of the burst.
    auto x = left(s.generate(blocks));
    const auto noise = bed.take(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] -= noise[i];
    return x;
}

TEST(TestSignal, KickAt120BpmOnEveryBeatOverAQuietBed) {
    auto s = make({.kind = "kick", .level_dbfs = 0.0, .seed = 11});
    PinkNoise bed(0.01, 11);
    // The bed stays at 0.01 RMS although the level is 0 dBFS: the level sets the burst alone.
    EXPECT_EQ(Probe::noise(s)->scale(), bed.scale());
    const auto x = kick_burst(s, bed, 110); // 52800 frames: onsets at 0, 24000, 48000
    for (std::size_t onset : {0u, 24000u, 48000u}) {
        SCOPED_TRACE(onset);
        // The burst is a sine that starts at phase zero, so the onset frame itself is silent. The
        // tolerance covers the rounding left by adding and subtracting the bed.
        EXPECT_NEAR(x[onset], 0.0, 1e-15);
        EXPECT_GT(std::abs(x[onset + 1]), 1e-3);
        // A burst lasts 60 ms, or 2880 frames, so this is its last frame: the fade has not quite
        // reached zero.
        EXPECT_NE(x[onset + 2879], 0.0);
        double peak = 0.0;
        std::size_t at = 0;
        for (std::size_t i = onset; i < onset + 2880; ++i)
            if (std::abs(x[i]) > peak)
                peak = std::abs(x[i]), at = i - onset;
        // The decay already acts while the sine rises, which keeps the peak below 1. It falls
        // about 192 frames after the onset.
        EXPECT_NEAR(peak, 0.903, 1e-3);
        EXPECT_NEAR(static_cast<double>(at), 0.004 * 48000, 10);
        // Full until 50 ms, then the raised-cosine fade.
        const double tau = 2400.0 / 48000.0;
        EXPECT_NEAR(x[onset + 2400],
                    std::sin(TWO_PI * KICK_HZ * tau) * std::exp(-tau / KICK_DECAY_S), 1e-12);
        for (std::size_t i = onset + 2880; i < onset + 24000 && i < x.size(); ++i)
            ASSERT_NEAR(x[i], 0.0, 1e-15) << i;
    }
    EXPECT_EQ(Probe::last_kick(s), 48000.0);

    s.set_params({.level_dbfs = -10.0});
    EXPECT_EQ(Probe::noise(s)->scale(), bed.scale());
}

TEST(TestSignal, KickAt110BpmHasFractionalOnsets) {
    auto s = make({.kind = "kick", .level_dbfs = 0.0, .kick_bpm = 110.0, .seed = 5});
    PinkNoise bed(0.01, 5);
    // One beat is 26181.82 frames, so the second onset falls between two samples. The source keeps
    // it unrounded; rounding would add up to a drift in tempo over many beats.
    const double beat = 60.0 / 110.0 * 48000.0;
    const auto x = kick_burst(s, bed, 55); // 26400 frames
    EXPECT_EQ(Probe::last_kick(s), beat);
    // Frame 26182 comes 0.18 of a frame after the onset, so its sample is the burst at that small
    // time and not at zero.
    const double tau = (26182.0 - beat) / 48000.0;
    EXPECT_GT(tau, 0.0);
    EXPECT_LT(tau, 1.0 / 48000.0);
    EXPECT_NEAR(x[26182], std::sin(TWO_PI * KICK_HZ * tau) * std::exp(-tau / KICK_DECAY_S), 1e-12);
    EXPECT_NEAR(x[26181], 0.0, 1e-15); // the previous beat's burst is long over
}

TEST(TestSignal, SwitchToKickStartsABeatAtTheNextBlock) {
    auto s = make({.kind = "sine", .level_dbfs = 0.0, .seed = 3});
    // A sine needs no noise, so the stream does not exist until a kind that uses it is set.
    EXPECT_EQ(Probe::noise(s), nullptr);
    s.generate(60); // 28800 frames: more than a beat since the onset at 0
    s.set_params({.kind = "kick"});
    ASSERT_NE(Probe::noise(s), nullptr);
    // The stream was created by the switch, not at construction, so a fresh bed from its first
    // sample matches although 28800 frames have already passed.
    PinkNoise bed(0.01, 3);
    const auto x = kick_burst(s, bed, 1);
    // The beat grid starts anew at the switch. Counting on from frame 0 would put the last beat at
    // 24000, and the new kick would begin in silence.
    EXPECT_EQ(Probe::last_kick(s), 28800.0);
    EXPECT_NEAR(x[0], 0.0, 1e-15);
    const double tau = 1.0 / 48000.0;
    EXPECT_NEAR(x[1], std::sin(TWO_PI * KICK_HZ * tau) * std::exp(-tau / KICK_DECAY_S), 1e-12);
}

TEST(TestSignal, SwitchFromKickToPinkKeepsTheNoiseStream) {
    auto s = make({.kind = "kick", .level_dbfs = -20.0, .seed = 8});
    s.generate(1);
    auto noise = Probe::noise(s);
    s.set_params({.kind = "pink"});
    // The same object must survive the switch: only its scale changes, from the bed's 0.01 RMS to
    // the 0.1 that -20 dBFS stands for.
    EXPECT_EQ(Probe::noise(s), noise);
    EXPECT_DOUBLE_EQ(noise->scale(), 0.1 / pink_gain());

    // Repeats the source's history on a second stream: one block at the bed's level, then the new
    // RMS. A stream restarted by the switch would fail the exact comparison.
    PinkNoise ref(0.01, 8);
    ref.take(480);
    ref.set_rms(0.1);
    const auto x = left(s.generate(1));
    EXPECT_EQ(x, ref.take(480));
}

TEST(TestSignal, SilenceIsZeros) {
    auto s = make({.kind = "silence"});
    for (double v : s.generate(2))
        ASSERT_EQ(v, 0.0);
}

TEST(TestSignal, GenerateStacksBlocks) {
    auto s = make();
    EXPECT_TRUE(s.generate(0).empty());
    // A negative count is treated like zero: nothing is rendered and the position stays put.
    EXPECT_TRUE(s.generate(-1).empty());
    EXPECT_EQ(Probe::pos(s), 0);
    EXPECT_EQ(s.generate(3).size(), 1440u * 2);
    EXPECT_EQ(Probe::pos(s), 1440);
}

TEST(TestSignal, SetParamsValidatesInOrderAndChangesNothingOnFailure) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        TestSignalParams params;
        const char *message;
    };
    // The frequency is checked before the level although the level is declared first, as the case
    // with both wrong shows. The last case has a valid level and frequency, which must not be
    // applied when the BPM after them fails.
    const Case cases[] = {
        {{.freq_hz = 0.0}, "テスト信号の周波数が不正です: 0.0"},
        {{.freq_hz = -5.0}, "テスト信号の周波数が不正です: -5.0"},
        {{.freq_hz = inf}, "テスト信号の周波数が不正です: inf"},
        {{.level_dbfs = -inf}, "テスト信号の音量が不正です: -inf"},
        {{.level_dbfs = nan}, "テスト信号の音量が不正です: nan"},
        {{.kick_bpm = 0.0}, "テスト信号のキックの BPM が不正です: 0.0"},
        {{.kick_bpm = -1e-05}, "テスト信号のキックの BPM が不正です: -1e-05"},
        {{.kind = "noise", .freq_hz = 500.0}, "テスト信号の種類が不正です: 'noise'"},
        {{.kind = "kick", .level_dbfs = nan, .freq_hz = 0.0}, "テスト信号の周波数が不正です: 0.0"},
        {{.level_dbfs = -6.0, .freq_hz = 440.0, .kick_bpm = inf},
         "テスト信号のキックの BPM が不正です: inf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        auto s = make();
        try {
            s.set_params(c.params);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(s.kind(), "sine");
        EXPECT_EQ(s.freq_hz(), 997.0);
        EXPECT_EQ(s.level_dbfs(), -23.0);
        EXPECT_EQ(s.kick_bpm(), 120.0);
        // The case that asks for a kick with other bad values must not leave a noise stream behind
        // either.
        EXPECT_EQ(Probe::noise(s), nullptr);
    }
}

TEST(TestSignal, SetParamsAppliesFromTheNextBlockWithoutPhaseJump) {
    auto s = make();
    s.set_params({});
    EXPECT_EQ(s.freq_hz(), 997.0);
    s.generate(1);
    // The next block has to begin at this phase. A source that computed the sine from position
    // times frequency would jump when the frequency changes.
    const double phase = Probe::phase(s);
    s.set_params({.level_dbfs = 0.0, .freq_hz = 440.0, .kick_bpm = 90.0});
    EXPECT_EQ(s.freq_hz(), 440.0);
    EXPECT_EQ(s.level_dbfs(), 0.0);
    EXPECT_EQ(s.kick_bpm(), 90.0);
    // Changing parameters renders nothing, so the position still marks the end of the first block.
    EXPECT_EQ(Probe::pos(s), 480);
    const BlockView b = s.next_block();
    EXPECT_NEAR(b(0, 0), std::sin(phase), 1e-15);
    EXPECT_NEAR(b(1, 0), std::sin(phase + TWO_PI * 440.0 / 48000.0), 1e-12);
}

TEST(TestSignal, NoiseRmsPerKind) {
    // The kick's bed ignores the level, while for pink noise the level is the RMS itself: -20 dBFS
    // gives 0.1.
    EXPECT_DOUBLE_EQ(TestSignalInput::_noise_rms("kick", -3.0), 0.01);
    EXPECT_DOUBLE_EQ(TestSignalInput::_noise_rms("pink", -20.0), 0.1);
}

// Runs the generator thread on a fake clock whose sleeps only advance it.
class GeneratorThread : public ::testing::Test {
protected:
    // Time stands still unless a sleep or a test advances it. The tests count on copies of the
    // clock sharing one time, and on a start at 1000.0.
    test::FakeClock clock;
    // Guards the three vectors below, which the generator thread fills.
    std::mutex m;
    std::vector<double> stamps; // last_block_time seen by each block
    std::vector<double> sleeps; // sleep requests, in order
    std::vector<double> firsts; // first sample of each block
    Event done;
    // How many blocks to record. run() sets it before the thread starts.
    std::size_t want = 0;
    std::function<void(std::size_t index)> during; // runs inside the handler
    std::unique_ptr<TestSignalInput> src;

    void build(TestSignalOptions o = {}) {
        // The sleep function owns its copy of the clock, so advancing it does not go through the
        // fixture.
        auto c = clock;
        src = std::make_unique<TestSignalInput>(
            [this](const BlockView &b) {
                std::size_t k;
                {
                    std::lock_guard lock(m);
                    // Blocks past the wanted number are not recorded. Since `done` is set by the
                    // first of them, the sleeps between all recorded blocks are in the list by
                    // then.
                    if (stamps.size() >= want) {
                        done.set();
                        return;
                    }
                    k = stamps.size();
                    // The handler reads `src`, which is safe to do because the pointer is assigned
                    // in build() and the thread starts only with open().
                    stamps.push_back(src->last_block_time());
                    firsts.push_back(b(0, 0));
                }
                // Called after the lock is released, so a hook may throw or move the clock without
                // holding up anyone who needs `m`.
                if (during)
                    during(k);
            },
            std::move(o), clock.clock(),
            [this, c](double s) mutable {
                {
                    std::lock_guard lock(m);
                    sleeps.push_back(s);
                }
                c.advance(s);
            });
    }
    // Opens, waits for `n` blocks, closes.
    void run(std::size_t n) {
        want = n;
        done.clear();
        src->open("", "");
        ASSERT_TRUE(done.wait_for(10.0));
        src->close();
    }
};

TEST_F(GeneratorThread, OneBlockPerPeriodOnAGridFromTheOpen) {
    build({.kind = "silence"});
    // Set after construction and before opening, so the stamps show that the grid starts at
    // open().
    clock.set(500.0);
    run(20);
    ASSERT_EQ(stamps.size(), 20u);
    for (std::size_t k = 0; k < 20; ++k)
        EXPECT_NEAR(stamps[k], 500.0 + 0.01 * k, 1e-9) << k;
    // Only the sleeps move this clock, so each one is a full period. There are 19 between 20
    // blocks.
    for (std::size_t k = 0; k < 19; ++k)
        EXPECT_NEAR(sleeps[k], 0.01, 1e-9) << k;
}

TEST_F(GeneratorThread, ShortStallIsCaughtUpBackToBack) {
    build({.kind = "silence"});
    // The stall happens inside the handler of block 5, so block 6, due at 1000.06, starts 0.29 s
    // late.
    during = [this](std::size_t k) {
        if (k == 5)
            clock.advance(0.3);
    };
    run(60);
    // Block 5 started at 1000.05 and ended at 1000.35: blocks 6 to 35 catch up without sleeping.
    for (std::size_t k = 6; k <= 35; ++k)
        EXPECT_NEAR(stamps[k], 1000.35, 1e-9) << k;
    for (std::size_t k = 36; k < 60; ++k)
        EXPECT_NEAR(stamps[k], 1000.0 + 0.01 * k, 1e-9) << k; // the old grid
}

TEST_F(GeneratorThread, LongStallRestartsTheGrid) {
    build({.kind = "silence"});
    during = [this](std::size_t k) {
        if (k == 5)
            clock.advance(0.6);
    };
    run(20);
    // Block 6 was due at 1000.06 and is 0.59 s late. That is too much to catch up, so its own
    // start becomes the origin of a new grid and the missed periods are dropped; a delay of 0.29 s
    // is still made up.
    EXPECT_NEAR(stamps[6], 1000.65, 1e-9);
    for (std::size_t k = 7; k < 20; ++k)
        EXPECT_NEAR(stamps[k], 1000.65 + 0.01 * (k - 6), 1e-9) << k;
}

TEST_F(GeneratorThread, HandlerErrorsAreLoggedAndBlocksGoOn) {
    test::LogCapture logs;
    build({.kind = "silence"});
    // The block is recorded before the hook throws, so the stamps still count every failed call up
    // to the tenth.
    during = [](std::size_t) { throw std::runtime_error("handler broke"); };
    run(10);
    EXPECT_EQ(stamps.size(), 10u);
    EXPECT_GE(logs.count("テスト信号のブロック処理でエラー"), 10u);
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_NE(records[0].detail.find("handler broke"), std::string::npos);
    // Nine periods after the open: the errors have neither delayed the grid nor stopped the
    // thread.
    EXPECT_NEAR(stamps[9], 1000.09, 1e-9);
}

TEST_F(GeneratorThread, OpenAgainRestartsTheSignalOnANewThread) {
    build({.freq_hz = 1000.0});
    run(3);
    const double restarted = firsts[0];
    {
        // run() compares `want` with the number of stamps, so without clearing them the second run
        // would finish at its first block and record nothing.
        std::lock_guard lock(m);
        stamps.clear();
        firsts.clear();
    }
    // The time between closing and opening must not count as a stall: the new thread starts its
    // own grid, and its blocks are 0.01 s apart from the outset.
    clock.advance(5.0);
    run(3);
    EXPECT_EQ(firsts[0], restarted); // frame 0 again
    EXPECT_EQ(firsts[0], 0.0);
    EXPECT_NEAR(stamps[1] - stamps[0], 0.01, 1e-9);
}

TEST(GeneratorThreadRealTime, PacesOnTheRealClockAndClosesPromptly) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> stamps;
    TestSignalInput *self = nullptr;
    TestSignalInput s([&](const BlockView &) {
        std::lock_guard lock(m);
        stamps.push_back(self->last_block_time());
        cv.notify_all();
    });
    // The handler needs the source's address, which exists only after construction, so it is
    // filled in before open() starts the thread.
    self = &s;
    const double opened = monotonic_now();
    s.open("", "");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return stamps.size() >= 5; }));
    }
    // Closed without holding `m`: the handler takes that lock, so a close that waits for the
    // thread could otherwise be held up by it.
    s.close();
    std::lock_guard lock(m);
    EXPECT_GE(stamps[0], opened);
    // Five blocks take four periods at least: the thread does not run ahead of the grid.
    EXPECT_GE(stamps[4] - stamps[0], 0.04 - 1e-3);
}

TEST_F(GeneratorThread, CloseFromInsideTheHandlerReturnsAtOnce) {
    // Sets `ended` once the last copy of the handler is gone; the event outlives the setter.
    struct Sentinel {
        explicit Sentinel(std::shared_ptr<Event> e) : ended(std::move(e)) {}
        ~Sentinel() { ended->set(); }
        std::shared_ptr<Event> ended;
    };
    auto ended = std::make_shared<Event>();
    Event closed;
    std::atomic<int> blocks{0};
    {
        auto sentinel = std::make_shared<Sentinel>(ended);
        TestSignalInput *self = nullptr;
        // The sleep function gets its own copy of the clock, because the thread may go on after
        // the source is destroyed.
        auto c = clock;
        auto s = std::make_unique<TestSignalInput>(
            [&, sentinel](const BlockView &) {
                // The third block closes the source from the generator thread itself, where
                // waiting for that thread to end would never finish.
                if (++blocks == 3) {
                    self->close();
                    closed.set();
                }
            },
            TestSignalOptions{}, clock.clock(), [c](double d) mutable { c.advance(d); });
        self = s.get();
        // Drops the test's own reference, so that only copies of the handler keep the sentinel
        // alive.
        sentinel.reset();
        s->open("", "");
        ASSERT_TRUE(closed.wait_for(10.0));
        // The source still holds its handler here, so the sentinel cannot be gone yet.
        EXPECT_FALSE(ended->is_set());
        s.reset(); // the thread's copy of the handler is the last one left
    }
    ASSERT_TRUE(ended->wait_for(10.0));
    // Read after the handler's last copy is gone, so no late block can follow: closing during the
    // third one stopped the delivery.
    EXPECT_EQ(blocks.load(), 3);
}

TEST_F(GeneratorThread, ThreadLeftBehindByATimedOutCloseDeliversNoMore) {
    // Sets `ended` once the last copy of the handler is gone; the event outlives the setter.
    struct Sentinel {
        explicit Sentinel(std::shared_ptr<Event> e) : ended(std::move(e)) {}
        ~Sentinel() { ended->set(); }
        std::shared_ptr<Event> ended;
    };
    auto ended = std::make_shared<Event>();
    Event release, stuck, fresh;
    std::thread::id old_id;
    std::atomic<int> old_blocks{0}, new_blocks{0}, leaked{0};
    std::atomic<int> generation{1};
    {
        auto sentinel = std::make_shared<Sentinel>(ended);
        auto c = clock;
        auto s = std::make_unique<TestSignalInput>(
            [&, sentinel](const BlockView &) {
                if (generation.load() == 1) {
                    // The id is stored before `stuck` is set, and the second thread is opened only
                    // after that. The first thread is still alive then, so the two ids differ.
                    old_id = std::this_thread::get_id();
                    ++old_blocks;
                    stuck.set();
                    // Holds the first thread inside the handler until the second one is delivering
                    // blocks. The limit lets it end even if the test fails earlier.
                    release.wait_for(30.0);
                } else if (std::this_thread::get_id() == old_id) {
                    ++leaked;
                } else {
                    ++new_blocks;
                    fresh.set();
                }
            },
            TestSignalOptions{}, clock.clock(), [c, sentinel](double d) mutable { c.advance(d); });
        sentinel.reset();
        s->open("", "");
        ASSERT_TRUE(stuck.wait_for(10.0));
        const double t0 = monotonic_now();
        s->close(); // gives up after 2 s, in total
        EXPECT_LT(monotonic_now() - t0, 2.2);
        // Changed before the second open, so any call from here on is counted by thread: the old
        // one as leaked, the new one as regular.
        generation = 2;
        s->open("", "");
        ASSERT_TRUE(fresh.wait_for(10.0));
        // The old thread resumes while the source is open again with a new one. It must notice
        // that its own run is over and not take the reopened source for its own.
        release.set();
        s.reset();
    }
    // Both threads have ended once the last copy of the handler is gone.
    ASSERT_TRUE(ended->wait_for(10.0));
    EXPECT_EQ(old_blocks.load(), 1);
    EXPECT_EQ(leaked.load(), 0);
    EXPECT_GT(new_blocks.load(), 0);
}

} // namespace
} // namespace brenvik

/*
 * Tests the life of an OscOutput: starting, ticking, sleeping, stopping and the offline messages
 * sent on the way out. A LifeRig joins the output to a fake engine, network and clock. Timing
 * tests call loop_step by hand on the frozen clock, while thread tests start the real worker and
 * poll for a state before the next step. OscOutputProbe reads and locks internals, so that a test
 * can hold a race open. The last test sends through real sockets to two peers.
 */
#include "brenvik/osc/output.h"

#include "output_support.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/osc_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>

namespace brenvik::osc {
namespace {

using fake::config_of;
using fake::destination;
using fake::FakeEngine;
using fake::FakeNet;
using fake::route;
using P = OscOutputProbe;

// Number of offline messages for one destination that sends everything: 2 groups give 43, 3 give
// 53 and 5 give 73. The totals differ, so a test can tell from the size alone which group count
// was used.
constexpr std::size_t offline_count(int groups) {
    return 23 + 10 * static_cast<std::size_t>(groups);
}

// The output is declared last and so destroyed first, while the engine, network and clock it was
// given still exist.
struct LifeRig {
    FakeEngine engine;
    FakeNet net;
    brenvik::test::FakeClock clock;
    std::unique_ptr<OscOutput> out;

    // An empty clock or factory selects the fake one. The group counts are set before the output
    // is built. They differ in some tests to show whether the last frame or the saved count was
    // used.
    explicit LifeRig(OscConfig cfg, int frame_groups = 2, int saved_groups = 2,
                     MonotonicClock real = {}, ClientFactory factory = {}) {
        engine.set_groups(frame_groups);
        engine.saved_groups = saved_groups;
        out = std::make_unique<OscOutput>(
            engine.link(), std::move(cfg), real ? real : clock.clock(),
            [] { return std::string("12:00:00.000"); }, factory ? factory : net.factory());
    }
    ~LifeRig() {
        out->stop(false);
        // A worker that outlived its join must be gone before the sender is.
        EXPECT_TRUE(brenvik::test::eventually([&] { return P::loops_running(*out) == 0; }));
    }
    // Returns a reference to the live state, so a test can close a client or move reconnect_at in
    // place.
    DestinationState &st(const std::string &id) { return P::state(*out, id); }
    // Taking empties the record, so messages to other ports are discarded too and a second call
    // counts only newer ones.
    std::size_t sent_to(int port) {
        const auto sent = net.take();
        return std::count_if(sent.begin(), sent.end(),
                             [port](const FakeNet::Sent &s) { return s.port == port; });
    }
};

TEST(OscOutputLife, StartTwiceKeepsOneWorkerAndGeneration) {
    LifeRig rig(config_of({destination("d1")}));
    rig.out->start();
    // This shared pointer keeps the worker alive after the output lets go of it, so it can still
    // be asked whether it runs.
    const std::shared_ptr<Worker> first = P::worker(*rig.out);
    rig.out->start();
    EXPECT_EQ(P::worker(*rig.out), first);
    EXPECT_EQ(P::gen(*rig.out), 1u);
    EXPECT_TRUE(first->running());
    EXPECT_EQ(first->name(), "quorvel-osc-out");
    rig.out->stop(false);
    EXPECT_FALSE(first->running());
    EXPECT_EQ(P::worker(*rig.out), nullptr);
}

TEST(OscOutputLife, OfflineMessagesGoOutOnceBetweenTwoStarts) {
    LifeRig rig(config_of({destination("d1")}), 2, 3);
    // The output was never started or ticked, so there is no frame to count groups from and the
    // saved 3 apply. The client opened just for these 53 messages is closed again.
    rig.out->stop(true);
    std::vector<FakeNet::Sent> sent = rig.net.take();
    ASSERT_EQ(sent.size(), offline_count(3)) << "the saved group count before any tick";
    EXPECT_EQ(sent[0].address, "/quorvel/status");
    EXPECT_EQ(std::get<std::string>(sent[0].value), "offline");
    EXPECT_TRUE(P::stopped(*rig.out));
    EXPECT_EQ(rig.net.closed, 1);
    EXPECT_TRUE(rig.st("d1").idle);
    rig.out->stop(true);
    EXPECT_TRUE(rig.net.take().empty()) << "a second stop sends none";

    LifeRig quiet(config_of({destination("d1")}));
    // A silent stop also uses up the one chance to send: the stop(true) after it sends nothing
    // until another start clears the stopped state.
    quiet.out->stop(false);
    quiet.out->stop(true);
    EXPECT_TRUE(quiet.net.take().empty());
    quiet.out->start();
    EXPECT_FALSE(P::stopped(*quiet.out));
    quiet.out->stop(true);
    sent = quiet.net.take();
    ASSERT_GE(sent.size(), offline_count(2));
    // The worker may have sent ordinary messages before the stop, so the offline block is found by
    // counting back from the end. The size check above keeps this unsigned subtraction from
    // wrapping.
    EXPECT_EQ(sent[sent.size() - offline_count(2)].address, "/quorvel/status");
}

// Only d1 may get offline messages: d2 sends by routes alone, and d3 and d4 are disabled. The tick
// makes the 3 groups of the frame replace the 5 saved ones, so 53 messages are expected and not
// 73.
TEST(OscOutputLife, OfflineSkipsRoutesOnlyDisabledAndHostlessAndUsesTheLastFrame) {
    Destination routes = destination("d2", "127.0.0.1", 9002);
    routes.send_all = false;
    routes.routes = {route("g1_m", "/m")};
    const Destination off = destination("d3", "127.0.0.1", 9003, false);
    const Destination hostless = destination("d4", "", 9004, false);
    LifeRig rig(config_of({destination("d1"), routes, off, hostless}), 3, 5);
    rig.out->tick(1000.0);
    rig.net.take();
    // d1 waits to reconnect: the offline messages still go out, through a new client.
    rig.st("d1").close();
    // The clock stands at 1000.0, so the reconnect time is still ahead and an ordinary tick would
    // have to wait for it.
    rig.st("d1").reconnect_at = 1001.0;
    const int made = rig.net.made;
    // Read after the close above, so that the closing of d1's old client is not counted.
    const int closed = rig.net.closed;
    rig.out->stop(true);
    const std::vector<FakeNet::Sent> sent = rig.net.take();
    EXPECT_EQ(sent.size(), offline_count(3)) << "three groups in the frame, five saved";
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(),
                            [](const FakeNet::Sent &s) { return s.port == 9000; }));
    EXPECT_EQ(rig.net.made, made + 1);
    EXPECT_EQ(rig.st("d1").client, nullptr) << "closed by the teardown";
    EXPECT_EQ(rig.net.closed, closed + 2) << "d1's new client and d2's";
}

TEST(OscOutputLife, SocketErrorOnAnOfflineMessageStopsOnlyThatDestinationSilently) {
    brenvik::test::LogCapture logs;
    LifeRig rig(config_of({destination("d1"), destination("d2", "127.0.0.1", 9001)}));
    rig.out->tick(1000.0);
    rig.net.take();
    const std::string status_before = rig.out->brief()["d1"]["status"];
    // The failure hits d1 first. None of its remaining messages are tried, while d2 still gets its
    // full 43.
    rig.net.fail_sends(ECONNREFUSED);
    rig.out->stop(true);
    const std::vector<FakeNet::Sent> sent = rig.net.take();
    EXPECT_EQ(sent.size(), offline_count(2));
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(),
                            [](const FakeNet::Sent &s) { return s.port == 9001; }));
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(rig.out->brief()["d1"]["status"], status_before) << "stop changes no status";

    // Making the client fails the same way.
    LifeRig other(config_of({destination("d1"), destination("d2", "127.0.0.1", 9001)}));
    // The script holds one failure, used up by the first client made, so d2's client is created
    // normally.
    other.net.create_script.push_back([] { throw fake::socket_error(EACCES); });
    other.out->stop(true);
    EXPECT_EQ(other.sent_to(9001), offline_count(2));
    EXPECT_TRUE(logs.records().empty());
}

// Forces a start into the gap between a stop's join and its teardown. The late stop must leave the
// second worker running, keep the output unstopped and send no offline status, or receivers would
// be told that a live output is gone.
TEST(OscOutputLife, StartBetweenAStopsJoinAndItsTeardownIsLeftRunning) {
    LifeRig rig(config_of({destination("d1")}));
    std::atomic<int> frames{0};
    rig.engine.on_frame = [&] { ++frames; };
    rig.out->start();
    // The frozen clock keeps the worker waiting after its first tick.
    ASSERT_TRUE(brenvik::test::eventually([&] { return frames >= 1; }));
    // Holding this lock parks the stop after its join. It must be released before stopper.join(),
    // or both threads would wait forever.
    std::unique_lock<std::mutex> cfg = P::hold_config(*rig.out);
    std::thread stopper([&] { rig.out->stop(true); });
    // The stop has joined its worker and now waits for the configuration lock.
    ASSERT_TRUE(brenvik::test::eventually([&] { return P::worker(*rig.out) == nullptr; }));
    // Called only once the old worker is cleared, since a start with a worker in place keeps that
    // one. It also has to return while this thread holds the configuration lock.
    rig.out->start();
    const std::shared_ptr<Worker> second = P::worker(*rig.out);
    cfg.unlock();
    stopper.join();
    EXPECT_EQ(P::gen(*rig.out), 2u);
    EXPECT_EQ(P::worker(*rig.out), second);
    EXPECT_TRUE(second->running());
    EXPECT_FALSE(P::stopped(*rig.out));
    const std::vector<FakeNet::Sent> sent = rig.net.take();
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const FakeNet::Sent &s) {
        return s.address == "/quorvel/status" && std::get<std::string>(s.value) == "offline";
    }));
}

// The first tick takes 2.5 slots, so slots 1 and 2 have passed when it ends. One tick makes up for
// both, and the next is due at slot 3, so a slow tick causes neither a burst nor a shifted grid.
TEST(OscOutputLife, LoopTicksOnItsGridAndSkipsSlotsASlowTickMissed) {
    LifeRig rig(config_of({destination("d1")}));
    int frames = 0;
    bool slow = true;
    rig.engine.on_frame = [&] {
        ++frames;
        if (slow)
            rig.clock.advance(2.5 * TICK_SEC);
    };
    double next_at = rig.clock.now();
    EXPECT_EQ(P::loop_step(*rig.out, next_at), 0.0);
    EXPECT_EQ(frames, 1);
    slow = false;
    EXPECT_EQ(P::loop_step(*rig.out, next_at), 0.0) << "the passed slot ticks at once";
    EXPECT_EQ(frames, 2);
    EXPECT_DOUBLE_EQ(next_at, 1000.0 + 3 * TICK_SEC) << "then back on the grid";
    const double wait = P::loop_step(*rig.out, next_at);
    // Slot 3 is half a slot away. The step returns a wait of at most 0.02 and does not tick.
    EXPECT_GT(wait, 0.0);
    EXPECT_LE(wait, 0.02);
    EXPECT_EQ(frames, 2);
    rig.clock.set(next_at);
    EXPECT_EQ(P::loop_step(*rig.out, next_at), 0.0) << "now equal to the slot ticks";
    EXPECT_EQ(frames, 3);
    // Even after falling a whole second behind, the wait asked for stays within the same bound.
    rig.clock.advance(1.0);
    P::loop_step(*rig.out, next_at);
    EXPECT_LT(P::loop_step(*rig.out, next_at), 0.02 + 1e-12);
}

TEST(OscOutputLife, WithEveryDestinationOffTheLoopSleepsUntilAChangeOrStop) {
    Destination off = destination("d1");
    off.enabled = false;
    {
        // Stepped by hand first: a return of -1.0 asks for sleep without a time limit, unlike 0.0
        // or a positive wait.
        LifeRig rig(config_of({off}));
        double next_at = rig.clock.now();
        EXPECT_EQ(P::loop_step(*rig.out, next_at), -1.0) << "asks to sleep";
        EXPECT_EQ(rig.st("d1").status, "off");
    }

    LifeRig rig(config_of({off}), 2, 2, steady_clock());
    std::atomic<int> frames{0};
    rig.engine.on_frame = [&] { ++frames; };
    rig.out->start();
    // The change comes only after the loop is seen asleep. Otherwise it could be picked up by a
    // running loop and would not show that it wakes one.
    ASSERT_TRUE(brenvik::test::eventually([&] { return P::sleeping(*rig.out); }));
    rig.out->set_config(config_of({destination("d1")}));
    ASSERT_TRUE(brenvik::test::eventually([&] { return !rig.net.take().empty(); }))
        << "the change woke it";
    EXPECT_FALSE(P::sleeping(*rig.out));
    rig.out->set_config(config_of({off}));
    ASSERT_TRUE(brenvik::test::eventually([&] { return P::sleeping(*rig.out); }));
    // Read while the loop sleeps, so the count cannot move until something wakes it.
    const int before = frames;
    rig.out->stop(false);
    EXPECT_EQ(P::loops_running(*rig.out), 0) << "stop woke and joined the sleeping loop";
    EXPECT_EQ(frames, before) << "and it ended without another tick";
}

TEST(OscOutputLife, FailedTicksAreLoggedOncePerTenSeconds) {
    brenvik::test::LogCapture logs;
    LifeRig rig(config_of({destination("d1")}));
    rig.engine.on_frame = [] { throw std::runtime_error("no frame"); };
    double next_at = rig.clock.now();
    // The 21 steps are one second apart and every tick throws. Errors are logged at 1000, 1010 and
    // 1020, so exactly ten seconds is enough for the next entry, and a failed tick does not end
    // the loop.
    for (int s = 0; s <= 20; ++s) {
        rig.clock.set(1000.0 + s);
        P::loop_step(*rig.out, next_at);
    }
    EXPECT_EQ(logs.count("OSC の送信でエラー（この刻みは飛ばして続けます）"), 3u);
    // A missing frame is not blamed on a destination.
    EXPECT_EQ(logs.count("OSC の送り先"), 0u);
}

// Blocks a tick inside on_frame until the stop's join has timed out. The stop must still wait for
// that tick before it tears down, because the tick could otherwise use a client that is being
// closed.
TEST(OscOutputLife, StopWaitsForATickHeldPastTheJoin) {
    LifeRig rig(config_of({destination("d1")}), 2, 2, steady_clock());
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> frames{0};
    rig.engine.on_frame = [&] {
        ++frames;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    };
    const int overruns = overrun_thread_count();
    rig.out->start();
    // The counter rises before the wait, so from here on the worker is known to be inside its
    // tick.
    ASSERT_TRUE(brenvik::test::eventually([&] { return frames == 1; }));
    // It opens the gate even if no overrun is seen in time, so a failing run ends at the count
    // check below and does not hang.
    std::thread opener([&] {
        // Opened only once the join has given up on the worker.
        brenvik::test::eventually([&] { return overrun_thread_count() > overruns; }, 10.0, 0.01);
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    });
    rig.out->stop(true);
    opener.join();
    EXPECT_EQ(overrun_thread_count(), overruns + 1);
    EXPECT_TRUE(P::stopped(*rig.out));
    EXPECT_EQ(rig.st("d1").client, nullptr) << "torn down after the tick";
    ASSERT_TRUE(brenvik::test::eventually([&] { return P::loops_running(*rig.out) == 0; }));
    // The gate stays open, so a further tick would pass through and be counted.
    EXPECT_EQ(frames, 1) << "no tick after the held one";
}

TEST(OscOutputLifePeers, OfflineMessagesAreTheLastEachPeerGets) {
    brenvik::test::OscPeer quorvel_peer, show_peer;
    Destination a = destination("d1", "127.0.0.1", quorvel_peer.port());
    Destination b = destination("d2", "127.0.0.1", show_peer.port());
    b.prefix = "/show";
    LifeRig rig(config_of({a, b}), 2, 5, steady_clock(), default_client_factory);
    rig.out->start();
    // One message from each peer proves that a tick has begun. The offline block must then follow
    // the frame's 2 groups and not the 5 saved.
    ASSERT_TRUE(quorvel_peer.read());
    ASSERT_TRUE(show_peer.read());
    rig.out->stop(true);
    for (auto [peer, prefix] :
         {std::pair{&quorvel_peer, "/quorvel"}, std::pair{&show_peer, "/show"}}) {
        const std::vector<brenvik::test::OscMessage> got = peer->drain();
        const auto want = offline_messages(prefix, 2);
        ASSERT_GE(got.size(), want.size()) << prefix;
        // Ordinary messages come first, so only the tail is compared: with 50 received and 43
        // wanted, it starts at index 7.
        const std::size_t first = got.size() - want.size();
        for (std::size_t i = 0; i < want.size(); ++i) {
            const auto &m = got[first + i];
            EXPECT_EQ(m.address, want[i].first) << prefix << " " << i;
            const OscValue &v = want[i].second;
            // Values narrow on the wire: 64-bit integers arrive as 32-bit "i" and doubles as "f".
            // The wanted double is cast to float before comparing, since 0.1 as a double does not
            // equal 0.1 as a float.
            if (const auto *n = std::get_if<std::int64_t>(&v)) {
                EXPECT_EQ(m.tags, "i") << m.address;
                EXPECT_EQ(std::get<std::int32_t>(m.value), *n) << m.address;
            } else if (const auto *x = std::get_if<double>(&v)) {
                EXPECT_EQ(m.tags, "f") << m.address;
                EXPECT_EQ(std::get<float>(m.value), static_cast<float>(*x)) << m.address;
            } else {
                EXPECT_EQ(m.tags, "s") << m.address;
                EXPECT_EQ(std::get<std::string>(m.value), std::get<std::string>(v)) << m.address;
            }
        }
        EXPECT_EQ(got[first].address, std::string(prefix) + "/status");
        EXPECT_EQ(std::get<std::string>(got[first].value), "offline");
        EXPECT_EQ(got[first + 1].tags, "i");
        EXPECT_EQ(std::get<std::string>(got[first + 2].value), "");
    }
    rig.out->stop(true);
    // Silence can only be shown by waiting, so each peer is given a short time in which nothing
    // may arrive.
    EXPECT_FALSE(quorvel_peer.read(0.2)) << "a second stop sends nothing";
    EXPECT_FALSE(show_peer.read(0.2));
}

} // namespace
} // namespace brenvik::osc

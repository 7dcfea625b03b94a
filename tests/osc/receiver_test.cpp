/*
 * Drives a real Receiver over loopback UDP and checks what reaches its sink, its counters, its
 * status and its log lines. Test bodies send datagrams from the test thread, while the receiver's
 * serving thread calls the Sink, which stores events under a mutex; results are therefore polled
 * with eventually() or fenced with settle(). Time comes from a FakeClock set before sending, which
 * makes time stamps and log intervals exact. A hook on the Sink lets a test throw or stop the
 * receiver from inside the serving thread. The last test exercises OscWarningFilter alone, with no
 * socket.
 */
#include "brenvik/osc/receiver.h"

#include "osc_bytes.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/osc_peer.h"

#include "support/udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace brenvik::osc {
namespace {

namespace b = test::oscb;
using midi::EventKind;
using midi::MidiEvent;
using test::eventually;

using test::Sender;

// Collects the events a receiver hands on; optionally runs a hook on the serving thread.
class Sink {
public:
    // The returned callback captures this, so the Sink must outlive each receiver it is given to.
    // The fixture owns the Sink and the test bodies own the receivers, which gives that order.
    OscSink sink() {
        return [this](const MidiEvent &e) {
            // Runs before the event is stored and outside the lock. A hook that throws therefore
            // leaves its event out of the list, which the size checks of the throwing test depend
            // on.
            if (hook)
                hook(e);
            std::lock_guard g(_mutex);
            _events.push_back(e);
        };
    }
    // Returns a copy taken under the lock, so a test can index the result while the serving thread
    // goes on appending.
    std::vector<MidiEvent> events() const {
        std::lock_guard g(_mutex);
        return _events;
    }
    std::size_t size() const { return events().size(); }
    // Not guarded by the mutex: set it before the receiver starts, because the serving thread
    // reads it for each event.
    std::function<void(const MidiEvent &)> hook;

private:
    mutable std::mutex _mutex;
    std::vector<MidiEvent> _events;
};

// Threads of this process named "quorvel-osc-in".
int serving_threads() {
    int n = 0;
    // Linux lists one directory per thread here, and its comm file holds the thread's name. The
    // kernel keeps at most 15 characters; the 14 of this name fit uncut.
    for (const auto &t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Adds 0 or 1. A thread that ended after being listed leaves the name empty and counts as
        // 0.
        n += name == "quorvel-osc-in";
    }
    return n;
}

// A message with an empty argument list. Each one sent through settle() adds an event to the sink,
// so the sizes expected below include it.
const std::string SENTINEL = b::msg("/sentinel", ",");

class ReceiverTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so senders must ask bound_port(). All receivers
    // made here share the fixture's sink and clock. The status check is an EXPECT because gtest's
    // ASSERT macros need a function that returns void.
    std::unique_ptr<Receiver> make(std::vector<std::string> allow) {
        auto r = std::make_unique<Receiver>("127.0.0.1", 0, allow, sink.sink(), clock.clock());
        r->start();
        EXPECT_EQ(r->status(), "listening");
        return r;
    }
    // Sends sentinel bytes after the case and waits until they are handed on, so everything sent
    // before has been judged.
    void settle(const Receiver &r, const Sender &from) {
        // Counted before sending, so a test can settle several times and still wait for the new
        // sentinel. The sender must pass the receiver's allow list, otherwise the sentinel never
        // arrives and the wait fails.
        const std::size_t before = sentinels();
        from.send(r.bound_port(), SENTINEL);
        ASSERT_TRUE(eventually([&] { return sentinels() > before; }));
    }
    std::size_t sentinels() const {
        std::size_t n = 0;
        for (const MidiEvent &e : sink.events())
            n += e.address == "/sentinel";
        return n;
    }

    test::FakeClock clock;
    Sink sink;
    Sender allowed{"127.0.0.2"};
    Sender refused{"127.0.0.3"};
};

TEST_F(ReceiverTest, AcceptedMessagesBecomeEventsWithTheFirstArgument) {
    const auto r = make({"127.0.0.2"});
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    // Both fields empty means that only the address is expected, as for a blob or nil argument. In
    // "/ft" the first argument decides: 0.5 is kept and the string "x" does not appear. The values
    // survive exact comparison: 0.25 is exact as a float, 0.1 travels as a double, and 2^40 =
    // 1099511627776 is well within the 53 bits of a double.
    const struct {
        std::string bytes;
        std::optional<double> number;
        std::optional<std::string> text;
    } cases[] = {
        {b::str("/none"), {}, {}},
        {b::msg("/t", ",T"), 1.0, {}},
        {b::msg("/f", ",F"), 0.0, {}},
        {b::msg("/i", ",i", b::be32(static_cast<std::uint32_t>(-3))), -3.0, {}},
        {b::msg("/h", ",h", b::be64(std::uint64_t{1} << 40)), 1099511627776.0, {}},
        {b::msg("/f32", ",f", b::f32(0.25f)), 0.25, {}},
        {b::msg("/d", ",d", b::f64(0.1)), 0.1, {}},
        {b::msg("/nan", ",f", b::f32(std::nanf(""))), NaN, {}},
        {b::msg("/s", ",s", b::str("テキスト")), {}, "テキスト"},
        {b::msg("/S", ",S", b::str("sym")), {}, "sym"},
        {b::msg("/b", ",b", b::be32(2) + std::string("ab\0\0", 4)), {}, {}},
        {b::msg("/n", ",N"), {}, {}},
        {b::msg("/ft", ",fs", b::f32(0.5f) + b::str("x")), 0.5, {}},
    };
    // Set before the first send, since the serving thread may stamp an event as soon as it
    // arrives.
    clock.set(1234.5);
    for (const auto &c : cases)
        allowed.send(r->bound_port(), c.bytes);
    // One event per datagram, in sending order, is what lets events[i] be compared with cases[i]
    // below.
    ASSERT_TRUE(eventually([&] { return sink.size() == std::size(cases); }));
    const auto events = sink.events();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const MidiEvent &e = events[i];
        SCOPED_TRACE(e.address);
        EXPECT_EQ(e.kind, EventKind::osc);
        EXPECT_EQ(e.channel, 0);
        EXPECT_EQ(e.number, 0);
        EXPECT_EQ(e.value, 0);
        EXPECT_EQ(e.port, "127.0.0.2");
        EXPECT_EQ(e.time, 1234.5);
        EXPECT_EQ(e.text, cases[i].text);
        // An ASSERT, because the branches below dereference the optional.
        ASSERT_EQ(e.number_value.has_value(), cases[i].number.has_value());
        // NaN is unequal to itself, so EXPECT_EQ would fail even on a correct result.
        if (cases[i].number && std::isnan(*cases[i].number)) {
            EXPECT_TRUE(std::isnan(*e.number_value));
        } else if (cases[i].number) {
            EXPECT_EQ(*e.number_value, *cases[i].number);
        }
    }
    EXPECT_EQ(events[0].address, "/none");
    EXPECT_EQ(r->last_source(), "127.0.0.2");
    EXPECT_EQ(r->last_time(), 1234.5);
    EXPECT_EQ(r->filtered(), 0);
    EXPECT_EQ(r->invalid(), 0);
}

TEST_F(ReceiverTest, TheAllowListRefusesOtherSendersBeforeAnyDecoding) {
    const auto r = make({"127.0.0.2"});
    refused.send(r->bound_port(), b::msg("/x", ","));
    refused.send(r->bound_port(), "hello"); // not OSC either: only filtered
    settle(*r, allowed);
    // Both refused datagrams count here, and "hello" does not raise the invalid counter, as it
    // would if it were decoded.
    EXPECT_EQ(r->filtered(), 2);
    EXPECT_EQ(r->invalid(), 0);
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(r->last_source(), "127.0.0.2");

    // An empty allow list accepts every sender. This second receiver feeds the same sink, so its
    // events follow the first sentinel: index 1 is "/from3" and index 2 the new sentinel.
    const auto open = make({});
    refused.send(open->bound_port(), b::msg("/from3", ","));
    settle(*open, allowed);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].address, "/from3");
    EXPECT_EQ(events[1].port, "127.0.0.3");
    EXPECT_EQ(open->filtered(), 0);
}

TEST_F(ReceiverTest, ABundleHandsOnEveryMessageInOrderAndCountsNothing) {
    const auto r = make({"127.0.0.2"});
    allowed.send(r->bound_port(),
                 b::bundle({b::msg("/1", ",i", b::be32(1)),
                            b::bundle({b::msg("/2", ",s", b::str("two"))}), b::str("/3")}));
    // The nested bundle is flattened in place, giving /1, /2, /3. The last element is a bare
    // address without type tags, which is also a message.
    ASSERT_TRUE(eventually([&] { return sink.size() == 3; }));
    const auto events = sink.events();
    EXPECT_EQ(events[0].address, "/1");
    EXPECT_EQ(events[0].number_value, 1.0);
    EXPECT_EQ(events[1].address, "/2");
    EXPECT_EQ(events[1].text, "two");
    EXPECT_EQ(events[2].address, "/3");
    EXPECT_EQ(r->filtered(), 0);
    EXPECT_EQ(r->invalid(), 0);
}

TEST_F(ReceiverTest, IncompletePacketsCountAsInvalidOnceAndAreNotLogged) {
    const auto r = make({"127.0.0.2"});
    // Created after make(), so the line logged on opening the port is not captured and the log can
    // be expected to stay empty.
    test::LogCapture logs;
    // Each case breaks one rule of the format. "cut int" announces two ints but carries 4 of the 8
    // bytes, the blob claims 64 bytes and has 4, and the element size 8 is followed by only 4.
    // 65,507 leaves a remainder of 3 when divided by 4. The explicit length 8 keeps the terminator
    // of "#bundle", which a plain literal would lose.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"hello", "hello"},
        {"size not a multiple of 4", b::msg("/a", ",") + "x"},
        {"no slash", b::msg("a", ",")},
        {"tags without a comma", b::msg("/a", "i", b::be32(1))},
        {"unterminated tags", b::str("/a") + ",iii"},
        {"cut int", b::msg("/a", ",ii", b::be32(1))},
        {"unterminated string", b::str("/a") + b::str(",s") + "abcd"},
        {"unknown tag", b::msg("/a", ",x", b::be32(1))},
        {"last blob longer than the datagram", b::msg("/a", ",b", b::be32(64) + "abcd")},
        {"bare #bundle", std::string("#bundle\0", 8)},
        {"element size past the end", b::bundle({}) + b::be32(8) + b::str("/a")},
        {"element size not a multiple of 4", b::bundle({}) + b::be32(3) + b::str("/a")},
        {"65,507 bytes", std::string(65507, '/')},
    };
    long long n = 0;
    for (const auto &c : cases) {
        allowed.send(r->bound_port(), c.bytes);
        ++n;
        // Waiting after each datagram ties a failure to its case name. The same bytes from the
        // refused sender must raise only the filtered counter.
        ASSERT_TRUE(eventually([&] { return r->invalid() == n; })) << c.what;
        refused.send(r->bound_port(), c.bytes);
        ASSERT_TRUE(eventually([&] { return r->filtered() == n; })) << c.what;
    }
    settle(*r, allowed);
    // Checked again once everything has been handled, which catches a packet counted twice after
    // its wait had already succeeded.
    EXPECT_EQ(r->invalid(), n);
    EXPECT_EQ(r->filtered(), n);
    EXPECT_EQ(sink.size(), 1u) << "only the sentinel";
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ReceiverTest, TheLargestMessageArrivesWhole) {
    const auto r = make({});
    // 65,507 bytes is the largest UDP payload; a message is a multiple of 4, so 65,504.
    const std::string text(65504 - 8 - 4 - 4, 'x');
    // "/big" with its padding takes 8 bytes and ",s" takes 4. The text is 65,488 long, already a
    // multiple of 4, so its terminator needs 4 more: 8 + 4 + 65,488 + 4 = 65,504.
    const std::string big = b::msg("/big", ",s", b::str(text));
    ASSERT_EQ(big.size(), 65504u);
    allowed.send(r->bound_port(), big);
    ASSERT_TRUE(eventually([&] { return sink.size() == 1; }));
    EXPECT_EQ(sink.events()[0].text, text);
}

TEST_F(ReceiverTest, AThrowingSinkLogsOneLineNamingTheSenderAtMostEveryTenSeconds) {
    sink.hook = [](const MidiEvent &e) {
        if (e.address == "/boom")
            throw std::runtime_error("sink failed");
    };
    const auto r = make({});
    test::LogCapture logs;
    const std::string line =
        "OSC: 受け口の処理でエラー（送り元 127.0.0.2。このメッセージは捨てます）";
    // The bundle's second message is dropped with the first: the datagram's handling ends.
    allowed.send(r->bound_port(), b::bundle({b::str("/boom"), b::str("/lost")}));
    // That the sentinel gets through shows the serving loop outlives an exception from the sink.
    settle(*r, allowed);
    ASSERT_EQ(logs.count(line), 1u);
    const auto rec = logs.records().at(0);
    EXPECT_EQ(rec.level, LogLevel::error);
    EXPECT_NE(rec.detail.find("sink failed"), std::string::npos);
    EXPECT_EQ(sink.size(), 1u) << "only the sentinel";
    EXPECT_EQ(r->last_source(), "127.0.0.2");

    // 9.9 s after the logged error the next one is silent; 0.1 s later the full ten seconds are
    // reached and a line appears again. The silent error does not restart the interval, or the
    // third would be suppressed too.
    clock.advance(9.9);
    allowed.send(r->bound_port(), b::str("/boom"));
    settle(*r, allowed);
    EXPECT_EQ(logs.count(line), 1u);
    clock.advance(0.1);
    allowed.send(r->bound_port(), b::str("/boom"));
    settle(*r, allowed);
    EXPECT_EQ(logs.count(line), 2u);
    EXPECT_EQ(r->invalid(), 0);
    EXPECT_EQ(r->status(), "listening");
}

TEST_F(ReceiverTest, AHeldPortGivesInUseWithoutAThreadAndListensOnceFreed) {
    // Occupies a port so that the receiver's bind fails with EADDRINUSE.
    auto holder = std::make_unique<test::OscPeer>();
    const int port = holder->port();
    test::LogCapture logs;
    Receiver r("127.0.0.1", port, {}, sink.sink(), clock.clock());
    r.start();
    EXPECT_EQ(r.status(), "in_use");
    EXPECT_EQ(r.error(), std::strerror(EADDRINUSE));
    EXPECT_EQ(serving_threads(), 0);
    EXPECT_EQ(r.bound_port(), 0);
    EXPECT_EQ(logs.count("OSC: 受け口を開けません（127.0.0.1:" + std::to_string(port) + "）: "),
              1u);
    EXPECT_EQ(r.brief(0.0)["error"], std::strerror(EADDRINUSE));

    holder.reset();
    // The same object can be started again after a failed bind; success also clears the error
    // text.
    r.start();
    EXPECT_EQ(r.status_error(), std::make_pair(std::string("listening"), std::string()));
    EXPECT_EQ(r.bound_port(), port);
    // The thread names itself once it runs.
    ASSERT_TRUE(eventually([] { return serving_threads() == 1; }));
    r.start(); // changes nothing
    // Meaningful only after the wait above: before the first thread has its name, a second one
    // could go unnoticed.
    EXPECT_EQ(serving_threads(), 1);
    EXPECT_EQ(logs.count("OSC: 受け口を開きました（127.0.0.1:" + std::to_string(port) + "）"), 1u);
    EXPECT_EQ(r.status(), "listening");

    r.stop();
    EXPECT_EQ(r.status_error(), std::make_pair(std::string("off"), std::string()));
    // Checked without polling, so stop() called from another thread must not return before the
    // serving thread has ended.
    EXPECT_EQ(serving_threads(), 0);
    test::OscPeer again(port); // the socket is closed
}

TEST_F(ReceiverTest, OtherBindFailuresGiveErrorAndStopClearsThem) {
    // 70000 is above the largest port, 65535, so opening fails for a reason other than a port in
    // use.
    Receiver r("127.0.0.1", 70000, {}, sink.sink(), clock.clock());
    r.start();
    EXPECT_EQ(r.status(), "error");
    EXPECT_FALSE(r.error().empty());
    r.stop();
    EXPECT_EQ(r.status_error(), std::make_pair(std::string("off"), std::string()));

    // Stopping a receiver that was never started leaves it "off".
    Receiver never("127.0.0.1", 0, {}, sink.sink());
    never.stop();
    EXPECT_EQ(never.status(), "off");
}

TEST_F(ReceiverTest, StopInsideTheSinkReturnsAtOnceAndTheLoopEnds) {
    // Declared before the hook, which captures it by reference. make() has assigned it by the time
    // "/stop" is sent, so the hook never sees a null pointer.
    std::unique_ptr<Receiver> r;
    std::atomic<bool> returned{false};
    sink.hook = [&](const MidiEvent &e) {
        if (e.address != "/stop")
            return;
        // Runs on the serving thread itself, which cannot wait for its own end; stop() has to
        // return here and let the loop finish afterwards.
        r->stop();
        returned = true;
    };
    r = make({});
    const int port = r->bound_port();
    allowed.send(port, b::str("/stop"));
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    EXPECT_EQ(r->status(), "off");
    // Polled, because the thread is still unwinding from the hook when stop() returns.
    ASSERT_TRUE(eventually([&] { return serving_threads() == 0; }));

    // The old loop has let go of the port: a new start binds it again.
    Receiver again("127.0.0.1", port, {}, sink.sink(), clock.clock());
    again.start();
    EXPECT_EQ(again.status(), "listening");
    again.stop();
    r.reset(); // destroying a receiver stopped from its sink does not wait again
}

TEST_F(ReceiverTest, CountersAndTheLastSenderSurviveARestart) {
    const auto r = make({"127.0.0.2"});
    refused.send(r->bound_port(), b::str("/x"));
    // Four bytes pass the size rule, but without a leading slash the packet is invalid.
    allowed.send(r->bound_port(), "junk");
    settle(*r, allowed);
    r->stop();
    r->start();
    EXPECT_EQ(r->status(), "listening");
    EXPECT_EQ(r->filtered(), 1);
    EXPECT_EQ(r->invalid(), 1);
    EXPECT_EQ(r->last_source(), "127.0.0.2");
    // With configured port 0 the restart may bind another port, so settle() asks for it again. The
    // sink then holds one sentinel from before and one from after the restart.
    settle(*r, allowed);
    EXPECT_EQ(sink.size(), 2u);
}

TEST_F(ReceiverTest, BriefAgesTheLastMessageToATenth) {
    const auto r = make({});
    Json before = r->brief(5.0);
    // The port shown is the configured 0, not the bound one. Before any message the age is null
    // rather than 0.
    EXPECT_EQ(before.dump(), R"({"status":"listening","port":0,"last_source":"","last_age_s":null,)"
                             R"("filtered":0,"invalid":0,"error":""})");
    clock.set(10.0);
    settle(*r, allowed);
    // The last message came at 10.0, so the age 2.34 is cut to 2.3. Below, 0.25 is exact in binary
    // and thus a true tie, and a time before the message gives 0.0 instead of -1.0.
    EXPECT_EQ(r->brief(12.34)["last_age_s"], 2.3);
    EXPECT_EQ(r->brief(10.25)["last_age_s"], 0.2) << "a tie goes to the even digit";
    EXPECT_EQ(r->brief(9.0)["last_age_s"], 0.0);
    EXPECT_EQ(r->brief(9.0)["last_source"], "127.0.0.2");
}

TEST(OscWarningFilter, LetsTheParameterTypeWarningThroughOncePerMinute) {
    test::FakeClock clock;
    OscWarningFilter f(clock.clock());
    const LogRecord root{LogLevel::warning, ROOT_LOGGER, "Unhandled parameter type: 'x'", ""};
    const LogRecord own{LogLevel::warning, LOGGER_NAME, "Unhandled parameter type: 'x'", ""};
    const LogRecord other{LogLevel::warning, ROOT_LOGGER, "something else", ""};
    // The filter keeps state, so the order matters. After 1000.0 the root warning is held back at
    // 1059.9 and passes at 1060.0, exactly 60 s later. From there 1119.0 is too early and 1120.0
    // passes. Records from another logger or with other text pass in between.
    const struct {
        double at;
        const LogRecord &record;
        bool passes;
    } cases[] = {
        {1000.0, root, true}, {1059.9, root, false}, {1059.9, own, true},  {1059.9, other, true},
        {1060.0, root, true}, {1119.0, root, false}, {1120.0, root, true},
    };
    for (const auto &c : cases) {
        clock.set(c.at);
        EXPECT_EQ(f.filter(c.record), c.passes) << c.at << " " << c.record.logger;
    }
}

} // namespace
} // namespace brenvik::osc

// Cost of one DataLinq frame exactly as the sender sends it: the engine's frame (eight groups),
// its nested compact text with framing, and the send to a TCP receiver on 127.0.0.1 that drains
// the connection. Hot: send ticks back to back on a fake clock. Paced: the sender's own thread at
// 60 frames per second on the real clock, each frame timed in wall and in the thread's CPU time.
// "bytes_per_frame" is what the receiver got, divided by the frames sent. The FrameText cases are
// the frame's build and text alone (what the sender's writer does), hot and at 60 per second.
#include "brenvik/outputs/datalinq.h"
#include "bench_support.h"
#include "brenvik/base/clock.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace brenvik;
using Clock = std::chrono::steady_clock;

// A TCP receiver that accepts one connection at a time and counts what it reads.
struct Receiver {
    int fd = -1;
    int port = 0;
    std::atomic<long long> bytes{0};
    std::atomic<bool> done{false};
    std::thread thread;

    Receiver() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            std::vector<char> buf(1 << 16);
            while (!done) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0)
                    return;
                ssize_t n;
                while ((n = ::read(c, buf.data(), buf.size())) > 0)
                    bytes += n;
                ::close(c);
            }
        });
    }
    ~Receiver() {
        done = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
};

// An engine with eight active groups that has measured a few seconds of programme.
struct EngineRig {
    FakeAudioInput *source = nullptr;
    std::unique_ptr<Engine> engine;

    EngineRig() {
        Settings s = Settings::defaults();
        s.input.device_name = "Bench";
        s.input.group_count = MAX_GROUPS;
        s.meter.auto_start = true;
        s.bpm.auto_ = true;
        for (int g = 0; g < MAX_GROUPS; ++g) {
            s.groups[static_cast<std::size_t>(g)].left_ch = 1;
            s.groups[static_cast<std::size_t>(g)].right_ch = 2;
        }
        engine = std::make_unique<Engine>(
            s,
            [this](BlockHandler h, MonotonicClock c) -> std::unique_ptr<AudioSource> {
                auto f = std::make_unique<FakeAudioInput>(std::move(h), 48000, 2, std::move(c));
                source = f.get();
                return f;
            },
            [] { return std::vector<DeviceInfo>{}; });
        engine->open_audio();
        const auto audio = bench::programme(48000 * 3, 48000.0);
        source->feed(audio.data(), audio.size() / 2, 2);
    }
    ~EngineRig() { engine->close_audio(); }

    outputs::FrameTextWriter writer() {
        Engine *e = engine.get();
        return outputs::FrameTextWriter(
            [e](std::string &out, long long seq, const std::string &now) {
                e->frame_text(out, seq, now);
            });
    }
};

// As the application wires it: the engine's frame behind the sender.
std::unique_ptr<outputs::DataLinqSender> make_sender(EngineRig &rig, int port,
                                                     outputs::DataLinqSeams seams) {
    return std::make_unique<outputs::DataLinqSender>(
        rig.writer(), "127.0.0.1", port, 60.0, "stx", "etx",
        outputs::DataLinqSender::TargetProvider{}, outputs::DataLinqSender::BpmProvider{},
        std::move(seams));
}

void wait_for_bytes(const Receiver &r, long long at_least) {
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (r.bytes.load() < at_least && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void BM_DataLinqSendHot(benchmark::State &state) {
    EngineRig rig;
    Receiver receiver;
    double now = 1000.0;
    outputs::DataLinqSeams seams;
    seams.clock = [&now] { return now; };
    seams.sleep = [&now](double d) { now += d; };
    auto sender = make_sender(rig, receiver.port, std::move(seams));
    // The first tick connects and sends; the receiver's count starts after it.
    while (sender->step() > 0.0) {
    }
    wait_for_bytes(receiver, 1);
    bench::Samples frames(1 << 20);
    const long long sent0 = sender->sent_count();
    const long long bytes0 = receiver.bytes.load();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (double pause; (pause = sender->step()) > 0.0;)
            now += pause;
        frames.add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const long long sent = sender->sent_count() - sent0;
    sender->stop(false);
    frames.report(state);
    state.counters["frames"] = static_cast<double>(sent);
    // All sent frames arrive before the receiver sees the close.
    const auto end = Clock::now() + std::chrono::seconds(2);
    long long last = -1;
    while (Clock::now() < end && receiver.bytes.load() != last) {
        last = receiver.bytes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.counters["bytes_per_frame"] =
        sent ? static_cast<double>(receiver.bytes.load() - bytes0) / static_cast<double>(sent) : 0;
}
BENCHMARK(BM_DataLinqSendHot)->Unit(benchmark::kMicrosecond);

// The sender's thread at 60 Hz; its pause seam sleeps on the real clock and times the work
// between two pauses (one send tick) in wall and thread CPU time.
void BM_DataLinqSendPaced(benchmark::State &state) {
    const double seconds = static_cast<double>(state.range(0));
    EngineRig rig;
    Receiver receiver;
    bench::Samples wall(100000), cpu(100000);
    std::atomic<bool> recording{false};
    Clock::time_point woke = Clock::now();
    double woke_cpu = 0.0;
    outputs::DataLinqSender *self = nullptr;
    long long last_sent = 0;
    outputs::DataLinqSeams seams;
    seams.sleep = [&](double d) {
        const double w = std::chrono::duration<double, std::micro>(Clock::now() - woke).count();
        const double c = (bench::thread_cpu_seconds() - woke_cpu) * 1e6;
        const long long sent = self->sent_count();
        if (recording.load() && sent != last_sent) {
            wall.add(w);
            cpu.add(c);
        }
        last_sent = sent;
        std::this_thread::sleep_for(std::chrono::duration<double>(d));
        woke = Clock::now();
        woke_cpu = bench::thread_cpu_seconds();
    };
    auto sender = make_sender(rig, receiver.port, std::move(seams));
    self = sender.get();
    for (auto _ : state) {
        sender->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long long sent0 = sender->sent_count();
        const long long bytes0 = receiver.bytes.load();
        const double cpu0 = bench::named_threads_cpu_seconds("datalinq-sende");
        recording = true;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu1 = bench::named_threads_cpu_seconds("datalinq-sende");
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        recording = false;
        const long long sent = sender->sent_count() - sent0;
        const long long bytes = receiver.bytes.load() - bytes0;
        sender->stop(false);
        state.SetIterationTime(elapsed);
        state.counters["frames_per_s"] = static_cast<double>(sent) / elapsed;
        state.counters["thread_cpu_us_per_frame"] =
            sent ? (cpu1 - cpu0) * 1e6 / static_cast<double>(sent) : 0.0;
        state.counters["thread_cpu_cores"] = (cpu1 - cpu0) / elapsed;
        state.counters["bytes_per_frame"] =
            sent ? static_cast<double>(bytes) / static_cast<double>(sent) : 0.0;
    }
    wall.report(state);
    cpu.report(state, "cpu_");
}
BENCHMARK(BM_DataLinqSendPaced)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One frame's build and text as the sender's writer makes it, into a buffer reused across frames.
void write_frame(EngineRig &rig, std::string &buf, long long seq) {
    buf.clear();
    rig.engine->frame_text(buf, seq, now_text());
}

void BM_FrameTextHot(benchmark::State &state) {
    EngineRig rig;
    std::string buf;
    long long seq = 0;
    for (auto _ : state) {
        write_frame(rig, buf, ++seq);
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_FrameTextHot)->Unit(benchmark::kMicrosecond);

void BM_FrameTextPaced(benchmark::State &state) {
    const int frames = static_cast<int>(state.range(0));
    EngineRig rig;
    std::string buf;
    bench::Samples wall(static_cast<std::size_t>(frames)), cpu(static_cast<std::size_t>(frames));
    for (auto _ : state) {
        auto next = Clock::now();
        for (int n = 1; n <= frames; ++n) {
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
            const double c0 = bench::thread_cpu_seconds();
            const auto t0 = Clock::now();
            write_frame(rig, buf, n);
            wall.add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            cpu.add((bench::thread_cpu_seconds() - c0) * 1e6);
        }
    }
    wall.report(state);
    cpu.report(state, "cpu_");
}
BENCHMARK(BM_FrameTextPaced)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

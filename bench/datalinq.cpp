// Cost of one DataLinq frame exactly as the sender sends it: the engine's frame (eight groups),
// its nested compact text with framing, and the send to a TCP receiver on 127.0.0.1 that drains
// the connection. Hot: send ticks back to back on a fake clock. Paced: the sender's own thread at
// 60 frames per second on the real clock against the floor of a paced send (see there).
// "bytes_per_frame" is what the receiver got, divided by the frames sent. The FrameText cases are
// the frame's build and text alone (what the sender's writer does), hot and at 60 per second.
#include "brenvik/outputs/datalinq.h"
#include "bench_support.h"
#include "brenvik/base/clock.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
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
            [e, storage = Engine::FrameStorage{}](std::string &out, long long seq,
                                                  const std::string &now) mutable {
                e->frame_text(storage, out, seq, now);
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

// The live sender thread at 60 frames per second on the real clock, with its own waits (no
// seams), against the floor of any such sender: a thread that waits on a stop event until the
// next 1/60 s and sends a fixed buffer of the same size to the same kind of receiver. Both run in
// turns (rounds of 10 s, 5 rounds each, 3 000 frames a side), so that the floor is measured
// under the same load. Per frame: the thread CPU time from one frame to the next (wake-up, loop,
// build, send), p50 / p99 / max over all rounds; "cpu_us_per_frame" is the thread's CPU over a
// window divided by its frames. "above_floor_p50_us": sender p50 minus floor p50 of the same
// round, min / median / max over rounds. "bytes_per_frame" is what the receiver got per frame.
struct FrameCpu {
    bench::Samples samples{100000};
    double last = -1.0;
    std::atomic<bool> recording{false};
    // On the measured thread, once per frame.
    void mark() {
        const double now = bench::thread_cpu_seconds();
        if (recording.load() && last >= 0.0)
            samples.add((now - last) * 1e6);
        last = now;
    }
};

struct RoundFigures {
    double p50_us = 0.0;
    double cpu_us_per_frame = 0.0;
    double frames_per_s = 0.0;
    double bytes_per_frame = 0.0;
};

RoundFigures measure_round(FrameCpu &f, const Receiver &receiver, const char *thread_prefix,
                           const std::function<long long()> &frames, double seconds) {
    bench::Samples before = f.samples;
    const long long sent0 = frames();
    const long long bytes0 = receiver.bytes.load();
    const double cpu0 = bench::named_threads_cpu_seconds(thread_prefix);
    f.recording = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    f.recording = false;
    const double cpu1 = bench::named_threads_cpu_seconds(thread_prefix);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    wait_for_bytes(receiver, receiver.bytes.load());
    const long long sent = frames() - sent0;
    bench::Samples round(f.samples.size());
    for (std::size_t i = before.size(); i < f.samples.size(); ++i)
        round.add(f.samples.values()[i]);
    RoundFigures r;
    r.p50_us = round.percentile(50.0);
    r.cpu_us_per_frame = sent ? (cpu1 - cpu0) * 1e6 / static_cast<double>(sent) : 0.0;
    r.frames_per_s = static_cast<double>(sent) / elapsed;
    r.bytes_per_frame =
        sent ? static_cast<double>(receiver.bytes.load() - bytes0) / static_cast<double>(sent)
             : 0.0;
    return r;
}

// The floor: wait for the next period on a stop event, then send `frame` whole.
struct FloorSender {
    std::string frame;
    FrameCpu &cpu;
    std::atomic<long long> sent{0};
    int fd = -1;
    Worker thread;

    FloorSender(std::string frame_, FrameCpu &cpu_, int port)
        : frame(std::move(frame_)), cpu(cpu_),
          thread("datalinq-floor", [this](const Event &stop) { run(stop); }) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~FloorSender() {
        thread.stop(2.0);
        ::close(fd);
    }
    void run(const Event &stop) {
        double next = monotonic_now();
        while (!stop.is_set()) {
            const double now = monotonic_now();
            if (now < next) {
                stop.wait_for(std::min(next - now, 0.02));
                continue;
            }
            next += 1.0 / 60.0;
            cpu.mark();
            std::size_t off = 0;
            while (off < frame.size()) {
                const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                off += static_cast<std::size_t>(n);
            }
            ++sent;
        }
    }
};

std::string min_median_max(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1f / %.1f / %.1f", v.front(), v[v.size() / 2], v.back());
    return buf;
}

void BM_DataLinqSendPaced(benchmark::State &state) {
    const double seconds = static_cast<double>(state.range(0));
    constexpr int rounds = 5;
    EngineRig rig;
    Receiver receiver;
    FrameCpu sender_cpu, floor_cpu;
    Engine *e = rig.engine.get();
    outputs::DataLinqSender sender(
        outputs::FrameTextWriter(
            [e, &sender_cpu, storage = Engine::FrameStorage{}](std::string &out, long long seq,
                                                               const std::string &now) mutable {
                sender_cpu.mark();
                e->frame_text(storage, out, seq, now);
            }),
        "127.0.0.1", receiver.port, 60.0, "stx", "etx");
    std::string frame = "\x02";
    Engine::FrameStorage storage;
    e->frame_text(storage, frame, 1, now_text());
    frame += "\x03";
    std::vector<double> above, sender_p50, floor_p50;
    RoundFigures last_sender, last_floor;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            // The floor first in even rounds, the sender first in odd ones.
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (r % 2 == 0)) {
                    FloorSender floor(frame, floor_cpu, receiver.port);
                    floor_cpu.last = -1.0;
                    floor.thread.start();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    last_floor = measure_round(
                        floor_cpu, receiver, "datalinq-floor", [&] { return floor.sent.load(); },
                        seconds);
                    floor_p50.push_back(last_floor.p50_us);
                } else {
                    sender_cpu.last = -1.0;
                    sender.start();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    last_sender = measure_round(
                        sender_cpu, receiver, "datalinq-sende", [&] { return sender.sent_count(); },
                        seconds);
                    sender.stop(false);
                    sender_p50.push_back(last_sender.p50_us);
                }
            }
            above.push_back(sender_p50.back() - floor_p50.back());
        }
        state.SetIterationTime(2.0 * rounds * seconds);
    }
    sender_cpu.samples.report(state, "cpu_");
    floor_cpu.samples.report(state, "floor_cpu_");
    state.counters["cpu_us_per_frame"] = last_sender.cpu_us_per_frame;
    state.counters["floor_cpu_us_per_frame"] = last_floor.cpu_us_per_frame;
    state.counters["frames_per_s"] = last_sender.frames_per_s;
    state.counters["bytes_per_frame"] = last_sender.bytes_per_frame;
    state.counters["frames"] = static_cast<double>(sender_cpu.samples.size());
    state.SetLabel("above_floor_p50_us " + min_median_max(above) + ", sender p50 " +
                   min_median_max(sender_p50) + ", floor p50 " + min_median_max(floor_p50));
}
BENCHMARK(BM_DataLinqSendPaced)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The sender's thread with no receiver at its target (the idle program's case): its CPU share
// and wake-ups per second over 10 s.
void BM_DataLinqNoReceiver(benchmark::State &state) {
    EngineRig rig;
    int port;
    {
        Receiver gone;
        port = gone.port;
    }
    outputs::DataLinqSender sender(rig.writer(), "127.0.0.1", port, 60.0);
    for (auto _ : state) {
        sender.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bench::ThreadUse u0 = bench::named_threads_use("datalinq-sende");
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const bench::ThreadUse u1 = bench::named_threads_use("datalinq-sende");
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        sender.stop(false);
        state.SetIterationTime(elapsed);
        state.counters["thread_cpu_percent"] = 100.0 * (u1.cpu_seconds - u0.cpu_seconds) / elapsed;
        state.counters["wakeups_per_s"] = static_cast<double>(u1.switches - u0.switches) / elapsed;
    }
}
BENCHMARK(BM_DataLinqNoReceiver)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One frame's build and text as the sender's writer makes it, into a buffer reused across frames.
void write_frame(EngineRig &rig, Engine::FrameStorage &storage, std::string &buf, long long seq) {
    buf.clear();
    rig.engine->frame_text(storage, buf, seq, now_text());
}

void BM_FrameTextHot(benchmark::State &state) {
    EngineRig rig;
    Engine::FrameStorage storage;
    std::string buf;
    long long seq = 0;
    for (auto _ : state) {
        write_frame(rig, storage, buf, ++seq);
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_FrameTextHot)->Unit(benchmark::kMicrosecond);

void BM_FrameTextPaced(benchmark::State &state) {
    const int frames = static_cast<int>(state.range(0));
    EngineRig rig;
    Engine::FrameStorage storage;
    std::string buf;
    bench::Samples wall(static_cast<std::size_t>(frames)), cpu(static_cast<std::size_t>(frames));
    for (auto _ : state) {
        auto next = Clock::now();
        for (int n = 1; n <= frames; ++n) {
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
            const double c0 = bench::thread_cpu_seconds();
            const auto t0 = Clock::now();
            write_frame(rig, storage, buf, n);
            wall.add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            cpu.add((bench::thread_cpu_seconds() - c0) * 1e6);
        }
    }
    wall.report(state);
    cpu.report(state, "cpu_");
}
BENCHMARK(BM_FrameTextPaced)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

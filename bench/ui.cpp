// Cost of the monitor page's live state: one "/events" event (state build + JSON text) hot and
// paced at 30 per second (as the server builds it, once per tick whatever the number of pages),
// the same written to a socket, and the CPU and wake-ups a set of open event streams takes on a
// running server whose engine measures the live test signal. The state carries a real MIDI
// service's brief: 8 devices over a fake back end and 32 mappings.
#include "bench_support.h"
#include "brenvik/base/json.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config.h"
#include "brenvik/model/config_store.h"
#include "brenvik/ui/http.h"
#include "brenvik/ui/server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace brenvik;

std::filesystem::path temp_root() {
    std::random_device rd;
    auto p = std::filesystem::temp_directory_path() / ("brenvik-bench-ui-" + std::to_string(rd()));
    std::filesystem::create_directories(p);
    return p;
}

constexpr int MIDI_DEVICES = 8;
constexpr int MIDI_MAPPINGS = 32;

// A "midi.json" with 32 CC mappings on the first device, gains of groups 1..8 on 4 channels.
void save_mappings(const std::filesystem::path &root) {
    midi::MidiConfig cfg;
    for (int i = 0; i < MIDI_MAPPINGS; ++i) {
        auto m = std::make_shared<midi::Mapping>();
        m->port = "Pad 1";
        m->kind = midi::EventKind::cc;
        m->channel = 1 + i / MAX_GROUPS;
        m->number = 20 + i % MAX_GROUPS;
        m->target =
            *midi::validate_target(Json{{"type", "group_gain"}, {"group", 1 + i % MAX_GROUPS}});
        m->min = -20.0;
        m->max = 20.0;
        cfg.mappings.push_back(std::move(m));
    }
    midi::MidiStore(root).save(cfg);
}

// An engine with eight active groups measuring the live test signal (its own thread, one block
// per 10 ms), a MIDI service with its devices open, and the monitor server on both.
struct Rig {
    std::filesystem::path root = temp_root();
    std::unique_ptr<ConfigStore> store;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<midi::MidiStore> midi_store;
    std::unique_ptr<midi::Ports> ports;
    std::unique_ptr<midi::MidiService> service;
    std::unique_ptr<ui::UIServer> server;

    Rig() {
        store = std::make_unique<ConfigStore>(root);
        Settings s;
        s.input.device_name = "Bench";
        s.input.group_count = MAX_GROUPS;
        s.meter.auto_start = true;
        s.bpm.auto_ = true;
        for (int g = 0; g < MAX_GROUPS; ++g) {
            s.groups[g].left_ch = 1;
            s.groups[g].right_ch = 2;
        }
        engine = std::make_unique<Engine>(s, [](BlockHandler on_block, MonotonicClock clock) {
            return std::unique_ptr<AudioSource>(
                std::make_unique<TestSignalInput>(std::move(on_block), TestSignalOptions{}, clock));
        });
        engine->open_audio();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<std::string> names;
        for (int d = 1; d <= MIDI_DEVICES; ++d)
            names.push_back("Pad " + std::to_string(d));
        save_mappings(root);
        midi_store = std::make_unique<midi::MidiStore>(root);
        ports = std::make_unique<midi::Ports>(std::make_shared<midi::FakeBackend>(names), "linux");
        ConfigStore *cs = store.get();
        service = std::make_unique<midi::MidiService>(*engine, *midi_store, *ports, midi::AppOps{},
                                                      [cs] { return cs->list_presets(); });
        service->start();
        ui::UIServerOptions options;
        options.port = 0;
        options.midi = service.get();
        server = std::make_unique<ui::UIServer>(*engine, ui::SenderLink{}, *store, root / "static",
                                                std::function<void()>{}, options);
    }
    ~Rig() {
        server.reset();
        service->stop();
        service.reset();
        ports.reset();
        engine->close_audio();
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void BM_StateEvent(benchmark::State &st) {
    Rig rig;
    std::size_t bytes = 0;
    for (auto _ : st) {
        std::string event = "data: " + rig.server->state_text() + "\n\n";
        bytes = event.size();
        benchmark::DoNotOptimize(event.data());
    }
    st.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateEvent)->Unit(benchmark::kMicrosecond);

// One event built every 1/30 s for 30 s, as the server's tick does; caches are cold as live, so
// this is the figure for a live budget, not the hot one. cores_at_30_per_s: the mean thread CPU
// of one build times 30.
void BM_StateEventPaced(benchmark::State &st) {
    Rig rig;
    constexpr int events = 900;
    bench::Samples wall(events), cpu(events);
    for (auto _ : st) {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < events; ++i) {
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
            const double c0 = bench::thread_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            std::string event = "data: " + rig.server->state_text() + "\n\n";
            benchmark::DoNotOptimize(event.data());
            wall.add(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
            cpu.add((bench::thread_cpu_seconds() - c0) * 1e6);
        }
    }
    wall.report(st);
    cpu.report(st, "cpu_");
    st.counters["cores_at_30_per_s"] = cpu.mean() * 30.0 / 1e6;
    st.counters["events"] = static_cast<double>(wall.size());
}
BENCHMARK(BM_StateEventPaced)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StateEventToSocket(benchmark::State &st) {
    Rig rig;
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        while (::read(sv[1], buf.data(), buf.size()) > 0) {
        }
    });
    for (auto _ : st) {
        std::string event = "data: " + rig.server->state_text() + "\n\n";
        std::size_t off = 0;
        while (off < event.size()) {
            ssize_t n = ::send(sv[0], event.data() + off, event.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(sv[0], SHUT_RDWR);
    ::close(sv[0]);
    reader.join();
    ::close(sv[1]);
}
BENCHMARK(BM_StateEventToSocket)->Unit(benchmark::kMicrosecond);

// N pages hold "/events" open on the running server for ten seconds; reader threads of our own
// ("bench-reader") only drain their sockets. server_cores: CPU seconds per second of the server's
// threads (all named "quorvel-web...": the serving thread, the housekeeping tick, the event
// writer and the request threads, which inherit the serving thread's name), readers, engine and
// the rest of the process left out; server_wakeups_per_s: their context switches per second;
// process_cores_no_readers: the whole process but the bench's own reader threads.
void BM_OpenEventStreams(benchmark::State &st) {
    const int streams = static_cast<int>(st.range(0));
    Rig rig;
    rig.server->start();
    const int port = rig.server->port();
    std::atomic<long long> received{0};
    std::atomic<long long> events{0};
    for (auto _ : st) {
        std::vector<int> fds;
        std::vector<std::thread> readers;
        for (int i = 0; i < streams; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            std::string req = "GET /events HTTP/1.0\r\n\r\n";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
            readers.emplace_back([fd, &received, &events] {
                ::pthread_setname_np(::pthread_self(), "bench-reader");
                std::vector<char> buf(1 << 16);
                ssize_t n;
                while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
                    received += n;
                    for (ssize_t i = 1; i < n; ++i)
                        if (buf[static_cast<std::size_t>(i)] == '\n' &&
                            buf[static_cast<std::size_t>(i - 1)] == '\n')
                            ++events;
                }
            });
        }
        // Every stream under way before the count starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long long received0 = received.load();
        const long long events0 = events.load();
        const bench::ThreadUse server0 = bench::named_threads_use("quorvel-web");
        const double readers0 = bench::named_threads_cpu_seconds("bench-reader");
        const double process0 = bench::process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const bench::ThreadUse server1 = bench::named_threads_use("quorvel-web");
        const double readers1 = bench::named_threads_cpu_seconds("bench-reader");
        const double process1 = bench::process_cpu_seconds();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long long got = received.load() - received0;
        const long long evs = events.load() - events0;
        for (int fd : fds)
            ::shutdown(fd, SHUT_RDWR);
        for (auto &t : readers)
            t.join();
        for (int fd : fds)
            ::close(fd);
        st.counters["server_cores"] = (server1.cpu_seconds - server0.cpu_seconds) / wall;
        st.counters["server_wakeups_per_s"] =
            static_cast<double>(server1.switches - server0.switches) / wall;
        st.counters["server_threads"] = server1.threads;
        st.counters["process_cores_no_readers"] =
            ((process1 - process0) - (readers1 - readers0)) / wall;
        st.counters["events_per_s_per_stream"] = static_cast<double>(evs) / wall / streams;
        st.counters["bytes_per_s"] = static_cast<double>(got) / wall;
        st.SetIterationTime(wall);
    }
    rig.server->stop();
}
BENCHMARK(BM_OpenEventStreams)
    ->Arg(1)
    ->Arg(50)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

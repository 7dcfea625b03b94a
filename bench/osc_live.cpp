// The OSC sender against real receivers: 16 send-all destinations at rate 60, each with its own
// reading UDP socket on 127.0.0.1, fed a live-like frame (two groups on a steady test tone, the
// beat clock running, the time text and elapsed time moving), so about 12 datagrams per
// destination per tick go out, near the 10 400 per second of the live set-up.
//
// BM_TickMovingLoopback: one tick on the benchmark thread, hot, per-tick percentiles.
// BM_SenderThreadLive: the real worker "quorvel-osc-out" paced by its own 60 Hz loop for a few
//   seconds; its CPU (user and kernel apart) per second and per datagram. Goals: under 6 % of a
//   core in all, user CPU per datagram half of what it was.
// BM_SenderThreadIdle: the worker with no destination at all. Goal: under 0.02 % of a core.
//
// Only the sender's public interface is used, so the same file measures any version of it.
#include "bench_support.h"
#include "brenvik/osc/output.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brenvik;
using namespace brenvik::osc;

constexpr int DESTS = 16;

// Drains one UDP socket on 127.0.0.1 on a thread of its own and counts the datagrams.
class Reader {
public:
    Reader() {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&a), &len);
        _port = ntohs(a.sin_port);
        const int rcvbuf = 4 << 20;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv{0, 50000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        _thread = std::thread([this] {
            char buf[65536];
            while (!_done)
                if (::recv(_fd, buf, sizeof buf, 0) > 0)
                    ++_count;
        });
    }
    ~Reader() {
        _done = true;
        _thread.join();
        ::close(_fd);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    int port() const { return _port; }
    long long count() const { return _count.load(); }

private:
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _done{false};
    std::atomic<long long> _count{0};
    std::thread _thread;
};

// A frame as the engine gives it with two groups on a steady tone: the levels stay, the beat
// clock runs.
FrameValues live_frame(double t) {
    FrameValues fv;
    fv.running = true;
    fv.status = "running";
    for (int g = 1; g <= 2; ++g) {
        GroupValues v;
        v.name = "Group " + std::to_string(g);
        v.m = -20.0 - g;
        v.s = -21.0 - g;
        v.i = -23.0 - g;
        v.lra = 5.0;
        v.tp = -3.0;
        v.tpmax = -1.0;
        v.bars[0] = 0.5;
        fv.groups.push_back(v);
    }
    fv.elapsed = t;
    const double phase = std::fmod(t * 2.0, 1.0);
    fv.beat = {{"bpm", 120.0},          {"beats_per_bar", 4},     {"beat", 1},
               {"beat_phase", phase},   {"beat_tri", phase},      {"beat_sine", phase},
               {"beat_hit", 1 - phase}, {"beat_square", 1},       {"beat_count", 2},
               {"downbeat", 0},         {"bar_phase", phase / 4}, {"half_phase", phase / 2},
               {"double_phase", phase}, {"bpm_detected", 120.0},  {"bpm_confidence", 0.9}};
    return fv;
}

double mono() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

EngineLink live_link() {
    return {[] { return std::pair<FrameValues, double>(live_frame(mono()), -23.0); },
            [] { return 2; }};
}

std::vector<std::unique_ptr<Reader>> make_readers(int n) {
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < n; ++i)
        readers.push_back(std::make_unique<Reader>());
    return readers;
}

OscConfig live_config(const std::vector<std::unique_ptr<Reader>> &readers) {
    OscConfig cfg;
    for (std::size_t n = 0; n < readers.size(); ++n) {
        Destination d;
        d.id = "d" + std::to_string(n);
        d.host = "127.0.0.1";
        d.port = readers[n]->port();
        d.enabled = true;
        d.rate = 60;
        d.send_all = true;
        cfg.destinations.push_back(d);
    }
    return cfg;
}

long long received(const std::vector<std::unique_ptr<Reader>> &readers) {
    long long n = 0;
    for (const auto &r : readers)
        n += r->count();
    return n;
}

// Once the readers have drained their sockets.
long long received_settled(const std::vector<std::unique_ptr<Reader>> &readers) {
    long long n = received(readers);
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long long m = received(readers);
        if (m == n)
            break;
        n = m;
    }
    return n;
}

struct ThreadCpu {
    double user = 0.0;  // seconds, clock-tick resolution
    double sys = 0.0;   // seconds, clock-tick resolution
    double total = 0.0; // seconds on the CPU, from schedstat (nanoseconds)
};

// The CPU used so far by this process's threads named name.
ThreadCpu thread_cpu(const std::string &name) {
    ThreadCpu out;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR *d = ::opendir("/proc/self/task");
    if (!d)
        return out;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::ifstream(base + "/comm") >> comm;
        if (comm != name)
            continue;
        std::ifstream stat(base + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)),
                               std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i)
            fields >> skip;
        double ut = 0.0, stime = 0.0;
        fields >> ut >> stime;
        out.user += ut / hz;
        out.sys += stime / hz;
        double ns = 0.0;
        std::ifstream(base + "/schedstat") >> ns;
        out.total += ns * 1e-9;
    }
    ::closedir(d);
    return out;
}

void BM_TickMovingLoopback(benchmark::State &st) {
    const auto readers = make_readers(DESTS);
    double now = 1000.0;
    OscOutput out(live_link(), live_config(readers), [&now] { return now; });
    for (int i = 0; i < 3; ++i) {
        now += 1.0 / 60;
        out.tick(now); // the first ticks send everything
    }
    const long long before = received_settled(readers);
    std::vector<double> us;
    us.reserve(4096);
    const double cpu0 = bench::thread_cpu_seconds();
    for (auto _ : st) {
        now += 1.0 / 60; // every tick a due slot
        const auto t0 = std::chrono::steady_clock::now();
        out.tick(now);
        us.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() *
                     1e6);
    }
    const double cpu = bench::thread_cpu_seconds() - cpu0;
    const long long got = received_settled(readers) - before;
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    double sum = 0.0;
    for (double u : us)
        sum += u;
    st.counters["mean_us"] = sum / static_cast<double>(us.size());
    st.counters["p50_us"] = pct(0.5);
    st.counters["p99_us"] = pct(0.99);
    st.counters["max_us"] = us.back();
    st.counters["dgrams_per_tick"] = static_cast<double>(got) / static_cast<double>(us.size());
    st.counters["cpu_us_per_dgram"] = cpu * 1e6 / static_cast<double>(std::max(got, 1LL));
}
BENCHMARK(BM_TickMovingLoopback)->Unit(benchmark::kMicrosecond)->Iterations(600);

void BM_SenderThreadLive(benchmark::State &st) {
    const double seconds = static_cast<double>(st.range(0));
    for (auto _ : st) {
        const auto readers = make_readers(DESTS);
        OscOutput out(live_link(), live_config(readers));
        out.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the first full sends
        const ThreadCpu c0 = thread_cpu("quorvel-osc-out");
        const long long r0 = received(readers);
        const double t0 = mono();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const ThreadCpu c1 = thread_cpu("quorvel-osc-out");
        const long long r1 = received(readers);
        const double wall = mono() - t0;
        out.stop(false);
        st.SetIterationTime(wall);
        const double dgrams = static_cast<double>(r1 - r0);
        st.counters["dgrams_per_s"] = dgrams / wall;
        st.counters["cpu_pct"] = (c1.total - c0.total) / wall * 100.0;
        st.counters["user_pct"] = (c1.user - c0.user) / wall * 100.0;
        st.counters["sys_pct"] = (c1.sys - c0.sys) / wall * 100.0;
        st.counters["user_us_per_dgram"] = (c1.user - c0.user) * 1e6 / std::max(dgrams, 1.0);
        st.counters["cpu_us_per_dgram"] = (c1.total - c0.total) * 1e6 / std::max(dgrams, 1.0);
    }
}
BENCHMARK(BM_SenderThreadLive)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SenderThreadIdle(benchmark::State &st) {
    const double seconds = static_cast<double>(st.range(0));
    for (auto _ : st) {
        OscOutput out(live_link(), OscConfig{});
        out.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const ThreadCpu c0 = thread_cpu("quorvel-osc-out");
        const double t0 = mono();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const ThreadCpu c1 = thread_cpu("quorvel-osc-out");
        const double wall = mono() - t0;
        out.stop(false);
        st.SetIterationTime(wall);
        st.counters["cpu_pct"] = (c1.total - c0.total) / wall * 100.0;
    }
}
BENCHMARK(BM_SenderThreadIdle)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

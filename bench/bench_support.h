#pragma once
// Pieces the benchmark programs share: programme-like stereo material, the real-time counter,
// per-call percentiles and the CPU time of the process and of named threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

namespace brenvik::bench {

// Interleaved stereo: a 997 Hz and a 211 Hz tone under a slow 0.7 Hz swell, so the meter's
// gating and every step of its schedule have work to do.
inline std::vector<double> programme(std::size_t frames, double fs) {
    std::vector<double> a(frames * 2);
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / fs;
        const double env = 0.2 + 0.15 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
        a[2 * n] = env * std::sin(2.0 * std::numbers::pi * 997.0 * t);
        a[2 * n + 1] = env * std::sin(2.0 * std::numbers::pi * 211.0 * t + 0.3);
    }
    return a;
}

// "x_realtime_cpu": audio seconds handled per CPU second of the benchmark thread, each iteration
// being `seconds` of audio. Google Benchmark divides rates by the thread's CPU time, not by wall
// time; the paced benchmarks give the wall-clock figures.
inline void set_realtime(benchmark::State &state, double seconds) {
    state.counters["x_realtime_cpu"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * seconds, benchmark::Counter::kIsRate);
}

// Durations of single calls, in microseconds; sized before the run so that adding never
// allocates while it is measured.
class Samples {
public:
    explicit Samples(std::size_t capacity = 0) { _v.reserve(capacity); }
    void add(double us) { _v.push_back(us); }
    std::size_t size() const { return _v.size(); }
    double mean() const {
        double s = 0.0;
        for (double x : _v)
            s += x;
        return _v.empty() ? 0.0 : s / static_cast<double>(_v.size());
    }
    // Nearest-rank percentile, p in [0, 100].
    double percentile(double p) const {
        if (_v.empty())
            return 0.0;
        std::vector<double> s = _v;
        std::sort(s.begin(), s.end());
        const auto rank =
            static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(s.size())));
        return s[std::min(s.size() - 1, rank == 0 ? 0 : rank - 1)];
    }
    double max() const { return _v.empty() ? 0.0 : *std::max_element(_v.begin(), _v.end()); }
    const std::vector<double> &values() const { return _v; }

    // "<prefix>mean_us", "<prefix>p50_us", "<prefix>p99_us", "<prefix>max_us".
    void report(benchmark::State &state, const std::string &prefix = "") const {
        state.counters[prefix + "mean_us"] = mean();
        state.counters[prefix + "p50_us"] = percentile(50.0);
        state.counters[prefix + "p99_us"] = percentile(99.0);
        state.counters[prefix + "max_us"] = max();
    }

private:
    std::vector<double> _v;
};

// Splits per-block samples into the blocks that ran the tempo estimate (one in `hop`, at the
// phase whose mean is highest) and the others.
inline std::pair<Samples, Samples> split_by_phase(const Samples &all, std::size_t hop) {
    const auto &v = all.values();
    std::size_t best = 0;
    double best_mean = -1.0;
    for (std::size_t r = 0; r < hop; ++r) {
        double s = 0.0;
        std::size_t n = 0;
        for (std::size_t i = r; i < v.size(); i += hop, ++n)
            s += v[i];
        if (n && s / static_cast<double>(n) > best_mean) {
            best_mean = s / static_cast<double>(n);
            best = r;
        }
    }
    Samples hit(v.size() / hop + 1), rest(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        (i % hop == best ? hit : rest).add(v[i]);
    return {hit, rest};
}

inline double seconds_of(const timespec &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time (user + system) of the calling thread, seconds.
inline double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return seconds_of(t);
}

// CPU time (user + system) of the whole process, seconds.
inline double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return seconds_of(t);
}

// What the live threads of this process whose name starts with prefix have used so far: CPU
// seconds (/proc/self/task/*/schedstat, nanoseconds on the CPU) and context switches, voluntary
// and not (/proc/self/task/*/status: each one a wake-up). A thread that has ended no longer
// counts; an empty prefix takes every thread.
struct ThreadUse {
    double cpu_seconds = 0.0;
    long long switches = 0;
    int threads = 0;
};
inline ThreadUse named_threads_use(std::string_view prefix) {
    ThreadUse total;
    DIR *d = ::opendir("/proc/self/task");
    if (!d)
        return total;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (!std::string_view(comm).starts_with(prefix))
            continue;
        double ns = 0.0;
        std::ifstream(base + "/schedstat") >> ns;
        total.cpu_seconds += ns * 1e-9;
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                total.switches += std::atoll(line.c_str() + line.find(':') + 1);
        ++total.threads;
    }
    ::closedir(d);
    return total;
}

inline double named_threads_cpu_seconds(std::string_view prefix) {
    return named_threads_use(prefix).cpu_seconds;
}

} // namespace brenvik::bench

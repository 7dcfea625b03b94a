// Start-up cost of an "osc.json" whose allow list has 100 000 distinct entries, read through the
// store as the program does at start, and of the same list sent to the receive edit's check
// (refused). Goal: the load under 1 s.
#include "../tests/support/temp_dir.h"
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/osc/store.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace brenvik;
using namespace brenvik::osc;

constexpr int ENTRIES = 100000;

Json allow_list() {
    Json allow = Json::array();
    for (int i = 0; i < ENTRIES; ++i)
        allow.push_back("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                        "." + std::to_string(i & 255));
    return allow;
}

// A data folder holding an "osc.json" with the huge allow list.
struct Folder : test::TempDir {
    Folder() {
        Json d = OscConfig{}.to_dict();
        d["receive"]["allow"] = allow_list();
        write("osc.json", dump_file_json(d));
    }
};

void BM_LoadHugeAllowList(benchmark::State &state) {
    const LogSink quiet = set_log_sink([](LogLevel, std::string_view, std::string_view) {});
    Folder folder;
    std::size_t kept = 0;
    for (auto _ : state) {
        OscStore store(folder.path());
        kept = store.load().receive.allow.size();
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = static_cast<double>(kept);
    set_log_sink(quiet);
}
BENCHMARK(BM_LoadHugeAllowList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckHugeAllowList(benchmark::State &state) {
    const Json allow = allow_list();
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(check_allow(allow));
        } catch (const ValueError &) {
        }
    }
}
BENCHMARK(BM_CheckHugeAllowList)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

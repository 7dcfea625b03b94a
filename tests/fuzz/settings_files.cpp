// links: brenvik_model
// The tolerant settings reader and the store's file readers: any bytes as a JSON value, as
// "state.json" and as a preset file.
#include "brenvik/base/log.h"
#include "brenvik/model/config.h"
#include "brenvik/model/config_store.h"
#include "fuzz/fuzz_folder.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace brenvik;
namespace fs = std::filesystem;

namespace {

const fs::path &root() {
    static const fs::path r = [] {
        set_log_sink([](LogLevel, std::string_view, std::string_view) {});
        return fuzz::fresh_folder();
    }();
    return r;
}

void write(const fs::path &p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 200000)
        return -1;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        const Json v = parse_json(text);
        const Settings s = Settings::from_dict(v);
        // Whatever it read, the record is valid and reads back as itself.
        if (!(Settings::from_dict(s.to_dict()) == s))
            std::abort();
        test_signal_from_dict(v);
        try {
            check_test_signal(v, s.test_signal);
        } catch (const ValueError &) {
        }
    } catch (const ValueError &) {
    }

    ConfigStore store(root());
    write(root() / "state.json", text);
    store.load_state();
    write(store.presets_dir() / "a.json", text);
    for (const auto &name : store.list_presets()) {
        try {
            store.load_preset(name);
        } catch (const std::exception &) {
            // A file that changed between listing and reading; not the case here, but allowed.
        }
    }
    std::error_code ec;
    fs::remove(root() / "state.json", ec);
    fs::remove(root() / "state.json.broken", ec);
    fs::remove(store.presets_dir() / "a.json", ec);
    return 0;
}

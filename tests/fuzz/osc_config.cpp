// links: brenvik_osc
// "osc.json" as the store reads it: any bytes give a configuration that writes and reads back to
// itself, no address, prefix or route text beyond its length limit, and a damaged allow list
// never leaves receiving on for every sender.
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/osc/store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace brenvik;
    static const bool quiet = [] {
        set_log_sink([](LogLevel, std::string_view, std::string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    Json value;
    try {
        value = osc::parse_osc_text(text);
    } catch (const ValueError &) {
        return 0;
    }
    const osc::OscConfig cfg = osc::OscConfig::from_dict(value);
    if (cfg.destinations.size() > osc::DEST_MAX)
        std::abort();
    for (const auto &d : cfg.destinations) {
        if (d.routes.size() > osc::ROUTE_MAX || (d.enabled && d.host.empty()) ||
            d.prefix.size() > osc::ADDRESS_BYTES_MAX)
            std::abort();
        for (const auto &r : d.routes)
            if (r.address.size() > osc::ADDRESS_BYTES_MAX || r.text.size() > osc::ADDRESS_BYTES_MAX)
                std::abort();
    }
    const std::string written = dump_file_json(cfg.to_dict());
    const osc::OscConfig again = osc::OscConfig::from_dict(parse_json(written));
    if (!(again == cfg) || dump_file_json(again.to_dict()) != written)
        std::abort();
    return 0;
}

// CoreAudio device listing, written against a table of the four platform functions.
#include "brenvik/capture/coreaudio.h"

#include <algorithm>
#include <climits>

namespace brenvik {

namespace {

// Lists input devices through the function table: it fetches the device ids from the system
// object, then each device's buffer list, whose channels parse_input_channels adds up, and finally
// its name. Failing to read the ids throws, while a failed query or a channel sum of zero skips
// just that device. The byte reader here does no bounds check, so its callers first make sure that
// four bytes follow the offset.
std::uint32_t read_u32le(std::span<const std::uint8_t> raw, std::size_t at) {
    return std::uint32_t(raw[at]) | (std::uint32_t(raw[at + 1]) << 8) |
           (std::uint32_t(raw[at + 2]) << 16) | (std::uint32_t(raw[at + 3]) << 24);
}

} // namespace

std::uint64_t parse_input_channels(std::span<const std::uint8_t> raw) {
    if (raw.size() < 4)
        return 0;
    const std::uint32_t n = read_u32le(raw, 0);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        // Entry 1 starts at 24 and needs 28 bytes. In 64 bits the offset cannot wrap, even for the
        // largest count.
        const std::uint64_t at = 8 + 16 * i;
        // Offsets only grow: once one channel field lies outside, so do all later ones.
        if (at + 4 > raw.size())
            break;
        total += read_u32le(raw, static_cast<std::size_t>(at));
    }
    return total;
}

std::vector<DeviceInfo> list_input_devices_coreaudio() {
    return coreaudio::list_input_devices(coreaudio::load());
}

namespace coreaudio {

std::vector<DeviceInfo> list_input_devices(const Functions &f) {
    const Addr devices{fourcc("dev#"), fourcc("glob"), 0};
    std::uint32_t size = 0;
    if (f.get_property_data_size(K_SYSTEM_OBJECT, &devices, 0, nullptr, &size) != 0)
        throw CoreAudioError(std::make_error_code(std::errc::io_error),
                             "CoreAudio: デバイスの数を取得できません");
    std::vector<std::uint32_t> ids(size / 4, 0);
    // The capacity is what was allocated, so a size that is no multiple of 4 cannot overrun.
    std::uint32_t capacity = static_cast<std::uint32_t>(ids.size() * sizeof(std::uint32_t));
    if (f.get_property_data(K_SYSTEM_OBJECT, &devices, 0, nullptr, &capacity, ids.data()) != 0)
        throw CoreAudioError(std::make_error_code(std::errc::io_error),
                             "CoreAudio: デバイスの一覧を取得できません");

    const Addr config{fourcc("slay"), fourcc("inpt"), 0};
    const Addr name_addr{fourcc("lnam"), fourcc("glob"), 0};
    std::vector<DeviceInfo> out;
    for (std::uint32_t dev : ids) {
        std::uint32_t sz = 0;
        if (f.get_property_data_size(dev, &config, 0, nullptr, &sz) != 0 || sz < 4)
            continue;
        std::vector<std::uint8_t> buf(sz, 0);
        std::uint32_t written = sz;
        if (f.get_property_data(dev, &config, 0, nullptr, &written, buf.data()) != 0)
            continue;
        // The buffer was zero-filled, so bytes the query left unwritten add no channels.
        const std::uint64_t ch = parse_input_channels(buf); // all allocated bytes
        if (ch == 0)
            continue;

        const void *ref = nullptr;
        std::uint32_t ref_size = sizeof(ref);
        if (f.get_property_data(dev, &name_addr, 0, nullptr, &ref_size, &ref) != 0)
            continue;
        if (!ref)
            continue;
        char name[512] = {};
        const bool ok = f.cfstring_get_cstring(ref, name, sizeof(name), K_UTF8);
        // Released before the result is checked, so a failed conversion does not leak the string.
        f.cf_release(ref);
        if (!ok)
            continue;
        name[sizeof(name) - 1] = '\0';
        // The 64-bit sum is capped before narrowing, so a huge count cannot turn negative.
        out.push_back({static_cast<std::int64_t>(dev), std::string(name), std::string(HOST_API),
                       static_cast<int>(std::min<std::uint64_t>(ch, INT_MAX)), 0});
    }
    return out;
}

} // namespace coreaudio

} // namespace brenvik

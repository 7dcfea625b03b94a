#pragma once
// Input devices listed straight from CoreAudio (macOS), without PortAudio: re-initialises nothing
// and takes no lock of the capture module, so it may run on any thread while a stream is open.
// The four platform functions are looked up at run time on the first listing; elsewhere the
// listing fails with an OS error.
#include "brenvik/capture/audio_input.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brenvik {

// Total input channels of a CoreAudio buffer list (64-bit layout: u32 count, 4 bytes padding,
// then 16-byte entries whose first u32 is the channel count, all little-endian). Counts an entry
// only when its channel field lies inside raw; never fails on short data.
std::uint64_t parse_input_channels(std::span<const std::uint8_t> raw);

// Input devices in CoreAudio's device order, host_api "Core Audio", default_fs 0, index the
// CoreAudio device id. A device failing any of its queries is left out. Throws CoreAudioError
// when the device list cannot be read or CoreAudio is not available (every Linux call).
std::vector<DeviceInfo> list_input_devices_coreaudio();

// An OS error whose what() is exactly the given text.
class CoreAudioError : public std::system_error {
public:
    CoreAudioError(std::error_code code, std::string text)
        : std::system_error(code), _text(std::move(text)) {}
    const char *what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

namespace coreaudio {

inline constexpr std::string_view HOST_API = "Core Audio";
inline constexpr std::uint32_t K_SYSTEM_OBJECT = 1;
inline constexpr std::uint32_t K_UTF8 = 0x08000100;

// The four ASCII characters read as one big-endian u32 ("glob" → 0x676C6F62).
constexpr std::uint32_t fourcc(std::string_view s) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// CoreAudio's property address, passed by pointer: three native u32 (12 bytes).
struct Addr {
    std::uint32_t mSelector;
    std::uint32_t mScope;
    std::uint32_t mElement;
};
static_assert(sizeof(Addr) == 12);

// The platform functions with their C types; std::function so tests can fake them.
struct Functions {
    // (object, address, qualifier size, qualifier, out size in bytes) → status, 0 = success
    std::function<std::int32_t(std::uint32_t, const Addr *, std::uint32_t, const void *,
                               std::uint32_t *)>
        get_property_data_size;
    // (object, address, qualifier size, qualifier, in: capacity / out: bytes written, buffer)
    std::function<std::int32_t(std::uint32_t, const Addr *, std::uint32_t, const void *,
                               std::uint32_t *, void *)>
        get_property_data;
    // (string, buffer, buffer size, encoding) → true when all of it with its NUL fitted
    std::function<bool(const void *, char *, long, std::uint32_t)> cfstring_get_cstring;
    std::function<void(const void *)> cf_release;
};

// The loaded functions: located and bound once per process on success; a failed load is tried
// again at the next call. Throws CoreAudioError where CoreAudio does not exist.
const Functions &load();

// The listing against any function table (the real one from load(), or a test's).
std::vector<DeviceInfo> list_input_devices(const Functions &f);

} // namespace coreaudio

} // namespace brenvik

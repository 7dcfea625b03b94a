// Locating and binding the CoreAudio and CoreFoundation functions at run time.
#include "brenvik/capture/coreaudio.h"

#include <dlfcn.h>
#include <mutex>
#include <optional>

namespace brenvik::coreaudio {

namespace {

// Resolves the platform functions at run time and keeps them in one process-wide table. load()
// holds this mutex while it tests the optional and, if that is empty, fills it from
// load_frameworks(). On systems other than Apple's, load_frameworks() throws instead, so the table
// stays empty.
std::mutex &libs_mutex() {
    static std::mutex m;
    return m;
}

std::optional<Functions> &libs() {
    static std::optional<Functions> f;
    return f;
}

[[noreturn]] void unavailable(const std::string &why) {
    throw CoreAudioError(std::make_error_code(std::errc::function_not_supported),
                         "CoreAudio is not available: " + why);
}

#if defined(__APPLE__)
void *open_framework(const char *partial) {
    // A framework-relative name: dyld searches its framework paths, no path of ours.
    void *h = dlopen(partial, RTLD_LAZY | RTLD_LOCAL);
    if (!h)
        unavailable(dlerror());
    return h;
}

template <class Fn> Fn *bind(void *lib, const char *name) {
    void *sym = dlsym(lib, name);
    if (!sym)
        unavailable(std::string("missing ") + name);
    // Nothing checks the cast: Fn must match the C signature of the named function exactly.
    return reinterpret_cast<Fn *>(sym);
}

Functions load_frameworks() {
    // The handles are not closed, because the bound pointers are used for the rest of the process.
    void *audio = open_framework("CoreAudio.framework/CoreAudio");
    void *cf = open_framework("CoreFoundation.framework/CoreFoundation");
    using SizeFn =
        std::int32_t(std::uint32_t, const Addr *, std::uint32_t, const void *, std::uint32_t *);
    using DataFn = std::int32_t(std::uint32_t, const Addr *, std::uint32_t, const void *,
                                std::uint32_t *, void *);
    using CStringFn = unsigned char(const void *, char *, long, std::uint32_t);
    using ReleaseFn = void(const void *);
    auto size = bind<SizeFn>(audio, "AudioObjectGetPropertyDataSize");
    auto data = bind<DataFn>(audio, "AudioObjectGetPropertyData");
    auto cstring = bind<CStringFn>(cf, "CFStringGetCString");
    auto release = bind<ReleaseFn>(cf, "CFRelease");
    Functions f;
    f.get_property_data_size = size;
    f.get_property_data = data;
    // The C function returns an unsigned char, which the lambda turns into the table's bool.
    f.cfstring_get_cstring = [cstring](const void *s, char *b, long n, std::uint32_t e) {
        return cstring(s, b, n, e) != 0;
    };
    f.cf_release = release;
    return f;
}
#else
Functions load_frameworks() {
    unavailable("this system has no CoreAudio");
}
#endif

} // namespace

const Functions &load() {
    std::lock_guard lock(libs_mutex());
    // Assigned only after a complete load, so an exception leaves the optional empty. Once filled
    // it is not replaced, so the returned reference stays valid after the unlock.
    if (!libs())
        libs() = load_frameworks();
    return *libs();
}

} // namespace brenvik::coreaudio

#include "brenvik/ui/identity.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

namespace brenvik::ui {

namespace {

std::string hex16(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// FNV-1a: the same folder gives the same id in every run and on every build.
std::uint64_t stable_hash(const std::string &s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

} // namespace

std::string make_identity(const std::filesystem::path &data_dir) {
    std::random_device rd;
    const std::uint64_t run = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    std::error_code ec;
    // The same folder reached by a link or a relative name is the same folder.
    std::filesystem::path real = std::filesystem::weakly_canonical(data_dir, ec);
    if (ec)
        real = data_dir;
    return "run=" + hex16(run) + "; data=" + hex16(stable_hash(real.string()));
}

} // namespace brenvik::ui

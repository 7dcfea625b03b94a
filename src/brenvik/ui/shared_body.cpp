#include "brenvik/ui/shared_body.h"

#include <malloc.h>

namespace brenvik::ui {

namespace {

// Past this a freed body is worth a trim: the many request threads leave free pages spread over
// their heaps, which glibc keeps otherwise.
constexpr std::size_t TRIM_BYTES = 256 * 1024;

void release(const std::string *body) {
    const bool large = body->size() >= TRIM_BYTES;
    delete body;
    if (large)
        ::malloc_trim(0);
}

} // namespace

std::shared_ptr<const std::string> SharedBody::get(const Build &build) {
    const auto arrived = std::chrono::steady_clock::now();
    std::lock_guard lock(_build_lock);
    if (_last_began >= arrived)
        if (auto body = _last.lock())
            return body;
    const auto began = std::chrono::steady_clock::now();
    std::shared_ptr<const std::string> body(new std::string(build()), release);
    _last = body;
    _last_began = began;
    return body;
}

} // namespace brenvik::ui

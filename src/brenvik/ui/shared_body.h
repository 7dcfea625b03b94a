#pragma once
// One large reply body shared by the requests that ask for it at once: a request takes the body
// of a build that began after it arrived (as fresh as one of its own), or builds one itself, one
// build at a time. So a crowd of clients that never read costs one body and one build in flight,
// not one of each per client. The body lives while some reply holds it; freeing it gives the
// heap's free pages back to the system. Thread-safe.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brenvik::ui {

class SharedBody {
public:
    using Build = std::function<std::string()>;

    // The body; build's throw passes to the caller. Waits while another request builds.
    std::shared_ptr<const std::string> get(const Build &build);

private:
    std::mutex _build_lock; // held for the build
    std::weak_ptr<const std::string> _last;
    std::chrono::steady_clock::time_point _last_began;
};

} // namespace brenvik::ui

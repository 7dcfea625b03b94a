// The block path allocates nothing: counted by replacing the global allocation functions.
#include "rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// GCC sees free() on memory from operator new; here both are ours and pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool counting = false;
std::atomic<long> allocations{0};
} // namespace

// Every plain form is replaced so that allocation and release always pair (sanitizers replace
// the ones left out); the aligned forms stay the library's, with their own deletes.
namespace {
void *counted_malloc(std::size_t n) noexcept {
    if (counting)
        allocations.fetch_add(1);
    return std::malloc(n == 0 ? 1 : n);
}
} // namespace

void *operator new(std::size_t n) {
    if (void *p = counted_malloc(n))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) {
    if (void *p = counted_malloc(n))
        return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    return counted_malloc(n);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    return counted_malloc(n);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace brenvik {
namespace {

using test::Rig;

TEST(BlockPath, EightGroupsWithBandsAndTempoFollowAllocateNothing) {
    counting = true;
    auto probe = std::make_unique<int>(1); // the counter itself works
    counting = false;
    ASSERT_EQ(allocations.exchange(0), 1);
    Rig rig;
    rig.channels = 16;
    Settings s = Rig::device_settings("Desk", MAX_GROUPS);
    s.meter.auto_start = true;
    s.bpm.auto_ = true;
    for (int g = 0; g < MAX_GROUPS; ++g)
        s.groups[static_cast<std::size_t>(g)].band = g % 2 ? "mid" : "full";
    Engine &e = rig.make(s);
    e.open_audio();
    rig.feed_sine(650); // past the first tempo estimate
    std::vector<double> x(480 * 16, 0.05);
    FakeAudioInput *src = rig.source();
    counting = true;
    for (int i = 0; i < 200; ++i)
        src->feed(x.data(), 480, 16);
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(test::EngineProbe::blocks_since_open(e), 850);
}

} // namespace
} // namespace brenvik

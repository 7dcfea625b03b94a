#pragma once
// A byte ring for one producer thread and one consumer thread, carrying whole records (a size,
// then that many bytes). A record becomes visible to the consumer with one index store (release)
// after all its bytes are in; the consumer frees its room the same way. Neither side allocates,
// locks or waits, so the producer may be a real-time callback. A record that does not fit whole
// is dropped and counted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brenvik {

class SpscRing {
public:
    // Bytes of a record's size field.
    static constexpr std::size_t HEADER_BYTES = sizeof(std::uint32_t);

    // capacity: bytes of the ring, records and their size fields together; a power of two.
    // Throws std::invalid_argument for any other value. Allocates here, never later.
    explicit SpscRing(std::size_t capacity);
    SpscRing(const SpscRing &) = delete;
    SpscRing &operator=(const SpscRing &) = delete;

    // Producer only. Appends one record of size bytes; false, and one more drop counted, when
    // it does not fit whole (HEADER_BYTES + size free bytes are needed).
    bool push(const void *data, std::size_t size) noexcept;
    // Consumer only. Replaces out with the oldest record and frees its room; false when empty.
    // out allocates only while its capacity is below the record's size.
    bool pop(std::vector<std::uint8_t> &out);

    // Free bytes as the producer sees them. Producer only (exact there).
    std::size_t free_bytes() const noexcept;
    // Records dropped since construction. Any thread.
    std::uint64_t dropped() const noexcept { return _dropped.load(std::memory_order_relaxed); }
    std::size_t capacity() const noexcept { return _mask + 1; }

private:
    void _write(std::size_t at, const void *data, std::size_t size) noexcept;
    void _read(std::size_t at, void *out, std::size_t size) const noexcept;

    std::size_t _mask;
    std::unique_ptr<std::uint8_t[]> _bytes;
    // Byte counts since construction; only their low bits address the ring. Each side stores
    // only its own, kept on a cache line of its own.
    alignas(64) std::atomic<std::size_t> _written{0};
    std::atomic<std::uint64_t> _dropped{0};
    alignas(64) std::atomic<std::size_t> _read_at{0};
    static_assert(std::atomic<std::size_t>::is_always_lock_free);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

} // namespace brenvik

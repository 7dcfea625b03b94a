/*
 * Passes size-prefixed records from one producer to one consumer through a fixed byte array. Two
 * running byte counts describe the state: push advances one, pop the other, and their difference
 * is the number of bytes in use. The copy helpers turn a count into an array position and split a
 * copy that crosses the end.
 */
#include "brenvik/base/spsc_ring.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brenvik {

SpscRing::SpscRing(std::size_t capacity) : _mask(capacity - 1) {
    // Zero would pass the power-of-two test and is caught by the minimum size. The power of two
    // lets the mask stand in for a remainder: with 16 bytes, count 37 falls on position 5.
    if (capacity < HEADER_BYTES || (capacity & (capacity - 1)) != 0)
        throw std::invalid_argument("ring capacity must be a power of two of at least 4 bytes");
    _bytes = std::make_unique<std::uint8_t[]>(capacity);
}

std::size_t SpscRing::free_bytes() const noexcept {
    // Acquire: the consumer's reads of the room it gave back are over before it is reused.
    return capacity() -
           (_written.load(std::memory_order_relaxed) - _read_at.load(std::memory_order_acquire));
}

bool SpscRing::push(const void *data, std::size_t size) noexcept {
    // The size is checked against 32 bits first because the header can hold no more. Nothing has
    // been written yet, so a refused record leaves the ring as it was.
    if (size > UINT32_MAX || HEADER_BYTES + size > free_bytes()) {
        _dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const std::size_t at = _written.load(std::memory_order_relaxed);
    const auto header = static_cast<std::uint32_t>(size);
    _write(at, &header, HEADER_BYTES);
    _write(at + HEADER_BYTES, data, size);
    // Release: the size and the bytes are in before the consumer can see the record.
    _written.store(at + HEADER_BYTES + size, std::memory_order_release);
    return true;
}

bool SpscRing::pop(std::vector<std::uint8_t> &out) {
    const std::size_t at = _read_at.load(std::memory_order_relaxed);
    // Equal counts mean empty. The acquire pairs with the release in push, so a record seen here
    // has all its bytes in place.
    if (_written.load(std::memory_order_acquire) == at)
        return false;
    std::uint32_t size = 0;
    _read(at, &size, HEADER_BYTES);
    // If this allocation throws, the read count has not moved and the record stays in the ring.
    out.resize(size);
    _read(at + HEADER_BYTES, out.data(), size);
    // Release: the bytes are copied out before the producer may overwrite them.
    _read_at.store(at + HEADER_BYTES + size, std::memory_order_release);
    return true;
}

void SpscRing::_write(std::size_t at, const void *data, std::size_t size) noexcept {
    const std::size_t start = at & _mask;
    // Bytes that fit before the end of the array; the rest go to the front. With capacity 16,
    // position 14 and 4 bytes, 2 go to the end and 2 to the start.
    const std::size_t first = std::min(size, capacity() - start);
    const auto *src = static_cast<const std::uint8_t *>(data);
    // Skipped only for an empty record, whose pointer may be null, which memcpy does not allow.
    if (first)
        std::memcpy(_bytes.get() + start, src, first);
    if (size > first)
        std::memcpy(_bytes.get(), src + first, size - first);
}

void SpscRing::_read(std::size_t at, void *out, std::size_t size) const noexcept {
    const std::size_t start = at & _mask;
    const std::size_t first = std::min(size, capacity() - start);
    auto *dst = static_cast<std::uint8_t *>(out);
    if (first)
        std::memcpy(dst, _bytes.get() + start, first);
    if (size > first)
        std::memcpy(dst + first, _bytes.get(), size - first);
}

} // namespace brenvik

// The records ring: what fits, what is dropped, wrap-around, and two threads at once.
#include "brenvik/base/spsc_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

using namespace brenvik;

namespace {

// Record n's bytes, distinct per record and per position.
std::vector<std::uint8_t> record(std::size_t n, std::size_t size) {
    std::vector<std::uint8_t> r(size);
    // Neighbouring records start 31 apart: record 1 begins 31, 32, 33. The value is cut to a byte,
    // so the pattern comes round again after 256 records.
    for (std::size_t i = 0; i < size; ++i)
        r[i] = static_cast<std::uint8_t>(n * 31 + i);
    return r;
}

enum class Op { push, pop };

struct Step {
    Op op;
    std::size_t size; // push: the record's size; pop: the size expected
    bool ok;
    // Checked after refused calls too, which must leave the free space as it was.
    std::size_t free_after;
};

struct Case {
    const char *what;
    std::vector<Step> steps;
    // Refused pushes by the end of the case. A pop from an empty ring does not count.
    std::uint64_t dropped;
};

} // namespace

TEST(SpscRing, RecordsInAndOutOfA16ByteRing) {
    // Every record takes 4 bytes for its size beside its own bytes.
    const std::vector<Case> cases{
        {"empty", {{Op::pop, 0, false, 16}}, 0},
        {"bytes across the end",
         {{Op::push, 6, true, 6},
          {Op::pop, 6, true, 16},
          {Op::push, 6, true, 6},
          {Op::pop, 6, true, 16}},
         0},
        {"the size field across the end",
         {{Op::push, 10, true, 2},
          {Op::pop, 10, true, 16},
          {Op::push, 3, true, 9},
          {Op::pop, 3, true, 16}},
         0},
        {"one record filling the ring exactly",
         {{Op::push, 12, true, 0}, {Op::pop, 12, true, 16}, {Op::pop, 0, false, 16}},
         0},
        {"zero free: even an empty record is dropped",
         {{Op::push, 12, true, 0},
          {Op::push, 0, false, 0},
          {Op::push, 1, false, 0},
          {Op::pop, 12, true, 16},
          {Op::push, 0, true, 12}},
         2},
        {"full: what does not fit whole is dropped, a smaller one still fits",
         {{Op::push, 8, true, 4},
          {Op::push, 1, false, 4},
          {Op::push, 0, true, 0},
          {Op::pop, 8, true, 12},
          {Op::pop, 0, true, 16}},
         1},
        {"bigger than the ring", {{Op::push, 13, false, 16}, {Op::push, 40, false, 16}}, 2},
        {"order kept over several laps",
         {{Op::push, 5, true, 7},
          {Op::push, 1, true, 2},
          {Op::pop, 5, true, 11},
          {Op::push, 3, true, 4},
          {Op::pop, 1, true, 9},
          {Op::push, 5, true, 0},
          {Op::pop, 3, true, 7},
          {Op::pop, 5, true, 16}},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SpscRing ring(16);
        // Holds copies of the accepted records, oldest first, to compare with what the ring hands
        // out.
        std::deque<std::vector<std::uint8_t>> model;
        std::size_t n = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            SCOPED_TRACE(i);
            if (s.op == Op::push) {
                // The number advances even when the push is refused, so a refused record's bytes
                // would stand out if they turned up later.
                const auto r = record(n++, s.size);
                EXPECT_EQ(ring.push(r.data(), r.size()), s.ok);
                if (s.ok)
                    model.push_back(r);
            } else {
                // Starts with leftover bytes so that a pop which appends instead of replacing is
                // noticed.
                std::vector<std::uint8_t> out{1, 2, 3};
                ASSERT_EQ(ring.pop(out), s.ok);
                if (s.ok) {
                    ASSERT_EQ(out.size(), s.size);
                    EXPECT_EQ(out, model.front());
                    model.pop_front();
                }
            }
            EXPECT_EQ(ring.free_bytes(), s.free_after);
        }
        EXPECT_EQ(ring.dropped(), c.dropped);
    }
}

TEST(SpscRing, OnlyPowersOfTwoOfAtLeastTheSizeField) {
    // 1 and 2 are powers of two but can't hold the 4-byte size field, while 12 and 100 are big
    // enough but no powers of two.
    for (const std::size_t bad : {0, 1, 2, 3, 12, 100})
        EXPECT_THROW(SpscRing{bad}, std::invalid_argument) << bad;
    EXPECT_EQ(SpscRing(4).capacity(), 4u);
}

// Under ThreadSanitizer a missing release or acquire shows as a race on the record bytes.
TEST(SpscRing, TwoThreadsPassEveryRecordIntactAndInOrder) {
    constexpr std::uint32_t RECORDS = 100000;
    // Records take 8 to 36 bytes with their size field, so the ring holds few at a time and wraps
    // often.
    SpscRing ring(256);
    std::atomic<std::uint64_t> refused{0};
    // Tells the producer to give up. If the reader stops early, the ring stays full and the
    // producer would retry forever, so the join would hang.
    std::atomic<bool> quit{false};
    std::thread producer([&] {
        std::uint64_t failed = 0;
        for (std::uint32_t n = 0; n < RECORDS; ++n) {
            // At least 4 bytes, so the record number fits in front and tells apart records whose
            // byte pattern repeats.
            auto r = record(n, 4 + n % 29);
            std::memcpy(r.data(), &n, sizeof n);
            // A full ring refuses; the producer here tries again so that every record arrives.
            while (!ring.push(r.data(), r.size())) {
                ++failed;
                if (quit)
                    return;
                std::this_thread::yield();
            }
        }
        // Written once, after the last push. The early return skips it, but then the check on
        // `next` ends the test before the value is read.
        refused = failed;
    });
    std::vector<std::uint8_t> out;
    std::uint32_t next = 0;
    while (next < RECORDS) {
        if (!ring.pop(out)) {
            std::this_thread::yield();
            continue;
        }
        auto expected = record(next, 4 + next % 29);
        std::memcpy(expected.data(), &next, sizeof next);
        if (out != expected) {
            ADD_FAILURE() << "record " << next << " came wrong";
            break;
        }
        ++next;
    }
    quit = true;
    producer.join();
    ASSERT_EQ(next, RECORDS);
    EXPECT_FALSE(ring.pop(out));
    // Each failed attempt counts as a drop, including the retries of one record. Both numbers are
    // final because the producer has been joined.
    EXPECT_EQ(ring.dropped(), refused.load());
    EXPECT_EQ(ring.free_bytes(), 256u);
}

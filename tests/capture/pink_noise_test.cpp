/*
 * Checks the pink noise generator through its public calls: the filter's gain, the scale derived
 * from it, and the sample stream. Several tests run two generators on one seed and compare them
 * exactly, since take() advances the stream while the RMS only sets a factor on its output. The
 * others measure a long take, or evaluate the filter's response straight from PINK_B and PINK_A.
 */
#include "brenvik/capture/audio_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>

namespace brenvik {
namespace {

TEST(PinkNoise, GainIsComputedOnceFromTheImpulseResponse) {
    std::vector<double> seen(8);
    std::vector<std::thread> threads;
    // Eight threads may ask for the gain at the same moment; each writes its own slot, so the
    // vector needs no lock.
    for (auto &g : seen)
        threads.emplace_back([&g] { g = pink_gain(); });
    for (auto &t : threads)
        t.join();
    for (double g : seen)
        EXPECT_NEAR(g, 0.08619015221539512, 1e-15);
    EXPECT_EQ(pink_gain(), seen[0]);
}

TEST(PinkNoise, ScaleIsTheRmsOverTheGain) {
    // 0.01 / 0.08619015 gives 0.1160225, the factor that brings the filtered noise to the wanted
    // RMS.
    EXPECT_NEAR(PinkNoise(0.01, 1).scale(), 0.116022535556142, 1e-12);
    EXPECT_NEAR(PinkNoise(std::pow(10.0, -23.0 / 20.0), 1).scale(), 0.821376649405295, 1e-12);
}

TEST(PinkNoise, SeededStreamsRepeatAndJoinAcrossTakes) {
    PinkNoise a(0.1, 42), b(0.1, 42), c(0.1, 43);
    const auto one = a.take(960);
    auto first = b.take(480);
    const auto second = b.take(480);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(one, first);
    EXPECT_NE(c.take(960), one);
    PinkNoise u1(0.1), u2(0.1); // unseeded: from the OS's entropy
    EXPECT_NE(u1.take(16), u2.take(16));
}

TEST(PinkNoise, ExplicitScaleIsForThatTakeOnly) {
    PinkNoise a(0.1, 7), b(0.1, 7);
    const double scale = a.scale();
    // Halving is exact in binary floating point, so the two takes can be compared without a
    // tolerance.
    const auto half = a.take(480, 0.5);
    const auto unit = b.take(480, 1.0);
    for (std::size_t i = 0; i < 480; ++i)
        ASSERT_EQ(half[i], unit[i] * 0.5);
    EXPECT_EQ(a.scale(), scale);
    EXPECT_EQ(a.take(480), b.take(480, scale));
}

TEST(PinkNoise, SetRmsKeepsTheStream) {
    PinkNoise a(0.1, 9), b(0.2, 9);
    a.take(100);
    b.take(100);
    // Both streams stand at sample 100 here. Equality afterwards needs the level to act on the
    // filter's output and not inside its state.
    a.set_rms(0.2);
    EXPECT_EQ(a.take(100), b.take(100));
}

TEST(PinkNoise, LongTermRmsIsTheRequestedOne) {
    for (double rms : {0.01, 0.0707946, 0.5}) {
        PinkNoise n(rms, 3);
        const auto x = n.take(48000 * 20);
        double sum = 0.0;
        for (double v : x)
            sum += v * v;
        const double measured = std::sqrt(sum / static_cast<double>(x.size()));
        EXPECT_NEAR(20 * std::log10(measured / rms), 0.0, 0.3) << rms;
    }
}

TEST(PinkNoise, FilterFallsAboutThreeDecibelsPerOctave) {
    // 20·log10|H| at 48 kHz, from the filter's coefficients.
    const std::pair<double, double> cases[] = {
        {10, 0.5355},     {20, -0.2092},    {40, -2.2187},     {80, -5.5723},
        {160, -8.8716},   {320, -11.5077},  {640, -14.5390},   {1280, -17.9079},
        {2560, -20.6660}, {5120, -23.4971}, {10240, -26.9502}, {20000, -29.3769}};
    for (auto [f, db] : cases) {
        // z holds z⁻¹ on the unit circle, so zk runs through its powers 0 to 3 alongside the
        // coefficients.
        const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * f / 48000.0);
        std::complex<double> num = 0, den = 0, zk = 1;
        for (int k = 0; k < 4; ++k) {
            num += PINK_B[k] * zk;
            den += PINK_A[k] * zk;
            zk *= z;
        }
        EXPECT_NEAR(20 * std::log10(std::abs(num / den)), db, 1e-3) << f;
    }
}

TEST(PinkNoise, ZeroRmsIsSilentButAdvances) {
    PinkNoise a(0.0, 5), b(0.1, 5);
    for (double v : a.take(480))
        ASSERT_EQ(v, 0.0);
    // The silent take must have used up as much of the random stream as this one, or the next
    // takes would differ.
    b.take(480);
    a.set_rms(0.1);
    EXPECT_EQ(a.take(480), b.take(480));
}

} // namespace
} // namespace brenvik

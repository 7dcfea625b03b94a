// Pink noise: seeded white Gaussian noise through a fixed third-order filter.
#include "brenvik/capture/audio_input.h"

#include <cmath>
#include <random>

namespace brenvik {

namespace {

// Transposed direct form II; the state carries over, so pieces filter as one signal.
inline double pink_step(double x, std::array<double, 3> &z) {
    const double y = PINK_B[0] * x + z[0];
    z[0] = PINK_B[1] * x - PINK_A[1] * y + z[1];
    z[1] = PINK_B[2] * x - PINK_A[2] * y + z[2];
    z[2] = PINK_B[3] * x - PINK_A[3] * y;
    return y;
}

double compute_pink_gain() {
    // The impulse response has died out long before 2^18 samples.
    constexpr std::size_t n = 262144;
    std::array<double, 3> z{0.0, 0.0, 0.0};
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double h = pink_step(i == 0 ? 1.0 : 0.0, z);
        sum += h * h;
    }
    return std::sqrt(sum);
}

} // namespace

double pink_gain() {
    static const double gain = compute_pink_gain();
    return gain;
}

PinkNoise::PinkNoise(double rms, std::optional<std::uint64_t> seed) {
    if (seed) {
        _rng.seed(*seed);
    } else {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        _rng.seed(seq);
    }
    set_rms(rms);
}

void PinkNoise::take(std::span<double> out, std::optional<double> scale) {
    const double s = scale ? *scale : _scale;
    for (double &v : out)
        v = pink_step(_normal(_rng), _zi) * s;
}

std::vector<double> PinkNoise::take(std::size_t n, std::optional<double> scale) {
    std::vector<double> out(n);
    take(std::span<double>(out), scale);
    return out;
}

} // namespace brenvik

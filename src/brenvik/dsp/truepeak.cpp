#include "brenvik/dsp/truepeak.h"

#include "brenvik/dsp/rate.h"

#include "brenvik/base/error.h"
#include "brenvik/numeric/fir.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

// The vector helpers below are always inlined, so the ABI note about passing AVX-sized vectors
// by value does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brenvik::dsp {
namespace {

constexpr std::size_t TAPS = FIR_TAPS_PER_PHASE;
constexpr std::size_t HALF = TAPS / 2;
constexpr std::size_t HIST = TAPS - 1;
// Frames filtered per pass; blocks of any length go through in chunks, so nothing is allocated
// per block.
constexpr std::size_t CHUNK = 512;
// Inputs beyond this could overflow in the paired sums of the fast kernel.
constexpr double FAST_LIMIT = 1e300;

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Outputs side by side in vectors. Without AVX the compiler splits a vector into SSE2 pairs; the
// arithmetic per lane is the same at every width (no contraction), so every variant of the
// kernel gives the same results.
typedef double vec4 __attribute__((vector_size(32)));
typedef double vec8 __attribute__((vector_size(64)));

// Run-time variants are chosen by resolvers that run before ThreadSanitizer is set up and crash it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define BRENVIK_X86_VARIANTS 1
#endif

template <class V> [[gnu::always_inline]] inline V load(const double *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V> [[gnu::always_inline]] inline V vabs(V v) {
    return v < 0.0 ? -v : v;
}

// SSE2 width: this code runs in the default build.
typedef double vec2 __attribute__((vector_size(16)));
typedef long long vec2i __attribute__((vector_size(16)));

// Copies n samples spaced `stride` apart to out.
template <std::size_t Stride>
void gather(const double *in, std::size_t n, std::size_t stride, double *out) {
    const std::size_t st = Stride ? Stride : stride;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = in[i * st];
}

// Largest |x| over n contiguous samples, NaN as soon as one is NaN. Vectors, because the
// compiler leaves a scalar maximum that must keep NaN unvectorised.
double max_abs(const double *x, std::size_t n) {
    vec2 mx0 = {}, mx1 = {};
    vec2i bad = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const vec2 a = vabs(load<vec2>(x + i));
        const vec2 b = vabs(load<vec2>(x + i + 2));
        mx0 = a > mx0 ? a : mx0;
        mx1 = b > mx1 ? b : mx1;
        bad |= (a != a) | (b != b);
    }
    double m = std::max({mx0[0], mx0[1], mx1[0], mx1[1]});
    bool nan = (bad[0] | bad[1]) != 0;
    for (; i < n; ++i) {
        const double a = std::fabs(x[i]);
        m = a > m ? a : m;
        nan |= a != a;
    }
    return nan ? std::nan("") : m;
}

// Outputs k = from .. n-1 of every phase, straight from the taps (taps[j·F + p] weighs frame
// k − j for phase p), with IEEE semantics for non-finite samples. Returns NaN when one is NaN.
template <int F>
double direct_max(const double *x, std::size_t from, std::size_t n, const double *taps) {
    double m = 0.0;
    bool nan = false;
    for (std::size_t k = from; k < n; ++k)
        for (int p = 0; p < F; ++p) {
            double acc = 0.0;
            for (std::size_t j = 0; j < TAPS; ++j)
                acc += taps[j * F + p] * x[k - j];
            const double a = std::fabs(acc);
            m = a > m ? a : m;
            nan |= a != a;
        }
    return nan ? std::nan("") : m;
}

// Largest |y| over outputs 0 .. n-1 of every phase for tame samples. The taps are symmetric, so
// phase F−1−p runs phase p's taps backwards: with P = x[k−j], Q = x[k−47+j], phase p is
// Σ (A·P + B·Q) and its mirror Σ (B·P + A·Q), which are E + O and E − O for
// E = Σ (A+B)/2·(P+Q) and O = Σ (A−B)/2·(P−Q): half the multiplications. Runs of NV vectors of
// outputs are held in registers across all taps; the remainder goes through direct_max.
template <int F, class V, std::size_t NV>
[[gnu::always_inline]] inline double mirrored_body(const double *x, std::size_t n,
                                                   const double *pairs, const double *taps) {
    constexpr int PAIRS = F / 2;
    constexpr std::size_t LANES = sizeof(V) / sizeof(double);
    constexpr std::size_t RUN = LANES * NV;
    V mx[NV] = {};
    std::size_t k0 = 0;
    for (; k0 + RUN <= n; k0 += RUN) {
        V e[PAIRS][NV] = {}, o[PAIRS][NV] = {};
        for (std::size_t j = 0; j < HALF; ++j) {
            V s[NV], d[NV];
            for (std::size_t v = 0; v < NV; ++v) {
                const V p = load<V>(x + k0 + LANES * v - j);
                const V q = load<V>(x + k0 + LANES * v - HIST + j);
                s[v] = p + q;
                d[v] = p - q;
            }
            for (int pp = 0; pp < PAIRS; ++pp) {
                const double cp = pairs[(j * PAIRS + pp) * 2];
                const double cm = pairs[(j * PAIRS + pp) * 2 + 1];
                for (std::size_t v = 0; v < NV; ++v) {
                    e[pp][v] += cp * s[v];
                    o[pp][v] += cm * d[v];
                }
            }
        }
        for (int pp = 0; pp < PAIRS; ++pp)
            for (std::size_t v = 0; v < NV; ++v) {
                const V a = vabs(e[pp][v] + o[pp][v]);
                const V b = vabs(e[pp][v] - o[pp][v]);
                mx[v] = a > mx[v] ? a : mx[v];
                mx[v] = b > mx[v] ? b : mx[v];
            }
    }
    double m = 0.0;
    for (std::size_t v = 0; v < NV; ++v)
        for (std::size_t l = 0; l < LANES; ++l)
            m = std::max(m, mx[v][l]);
    return std::max(m, direct_max<F>(x, k0, n, taps));
}

#ifdef BRENVIK_X86_VARIANTS
__attribute__((target_clones("avx2", "default")))
#endif
double
mirrored_max4(const double *x, std::size_t n, const double *pairs, const double *taps) {
    return mirrored_body<4, vec4, 2>(x, n, pairs, taps);
}

#ifdef BRENVIK_X86_VARIANTS
__attribute__((target_clones("avx2", "default")))
#endif
double
mirrored_max2(const double *x, std::size_t n, const double *pairs, const double *taps) {
    return mirrored_body<2, vec4, 2>(x, n, pairs, taps);
}

#ifdef BRENVIK_X86_VARIANTS
// Twice the lanes where the processor has them; chosen once at construction.
[[gnu::target("avx512f")]] double mirrored_max4_wide(const double *x, std::size_t n,
                                                     const double *pairs, const double *taps) {
    return mirrored_body<4, vec8, 2>(x, n, pairs, taps);
}

[[gnu::target("avx512f")]] double mirrored_max2_wide(const double *x, std::size_t n,
                                                     const double *pairs, const double *taps) {
    return mirrored_body<2, vec8, 2>(x, n, pairs, taps);
}
#endif

PeakDetector::Kernel pick_kernel(int factor) {
#ifdef BRENVIK_X86_VARIANTS
    if (__builtin_cpu_supports("avx512f"))
        return factor == 4 ? mirrored_max4_wide : mirrored_max2_wide;
#endif
    return factor == 4 ? mirrored_max4 : mirrored_max2;
}

} // namespace

double dbfs(double x) {
    if (x <= 0.0)
        return NEG_INF;
    return 20.0 * std::log10(x);
}

PeakDetector::PeakDetector(double fs, std::size_t channels) {
    _fs = whole_rate(fs);
    if (channels == 0)
        throw ValueError("channels must be at least 1");
    _channels = channels;
    _factor = _fs >= 88200 ? 2 : 4;
    const std::size_t n = TAPS * static_cast<std::size_t>(_factor);
    _fir = numeric::firwin_kaiser(n, 1.0 / _factor, 8.0);
    for (auto &h : _fir)
        h *= _factor;
    const auto f = static_cast<std::size_t>(_factor);
    for (std::size_t j = 0; j < HALF; ++j)
        for (std::size_t p = 0; p < f / 2; ++p) {
            const double a = _fir[p + j * f];
            const double b = _fir[p + (TAPS - 1 - j) * f];
            _pairs.push_back((a + b) * 0.5);
            _pairs.push_back((a - b) * 0.5);
        }
    _kernel = pick_kernel(_factor);
    _history.assign(channels * (HIST + CHUNK), 0.0);
    _sample_peak_dbfs.assign(channels, NEG_INF);
}

void PeakDetector::process(const BlockView &block) {
    if (block.frames == 0)
        throw ValueError("block has no frames");
    if (block.channels < _channels)
        throw LookupError("block has " + std::to_string(block.channels) + " columns, expected " +
                          std::to_string(_channels));
    if (block.channels > _channels)
        throw ValueError("block has " + std::to_string(block.channels) + " columns, expected " +
                         std::to_string(_channels));

    const std::size_t ch = _channels;
    double peak = 0.0;
    bool nan = false;
    for (std::size_t c = 0; c < ch; ++c) {
        double *buf = _history.data() + c * (HIST + CHUNK);
        double *x = buf + HIST;
        double sample_max = 0.0;
        for (std::size_t start = 0; start < block.frames; start += CHUNK) {
            const std::size_t n = std::min(CHUNK, block.frames - start);
            const double *in = block.data + start * ch + c;
            if (ch == 2)
                gather<2>(in, n, ch, x);
            else
                gather<0>(in, n, ch, x);
            const double g = max_abs(x, n);
            sample_max = g > sample_max || g != g ? g : sample_max;
            double m;
            if (g <= FAST_LIMIT && max_abs(buf, HIST) <= FAST_LIMIT)
                m = _kernel(x, n, _pairs.data(), _fir.data());
            else
                m = _factor == 4 ? direct_max<4>(x, 0, n, _fir.data())
                                 : direct_max<2>(x, 0, n, _fir.data());
            nan |= m != m;
            peak = m > peak ? m : peak;
            // Keep the last HIST frames as the next chunk's history.
            std::copy(buf + n, buf + n + HIST, buf);
        }
        _sample_peak_dbfs[c] = dbfs(sample_max);
    }
    _true_peak_dbtp = nan ? std::nan("") : dbfs(peak);
}

} // namespace brenvik::dsp

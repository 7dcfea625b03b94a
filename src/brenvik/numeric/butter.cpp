/*
 * Designs Butterworth filters in terms of poles, zeros and gain, and forms polynomial coefficients
 * only at the very end. Each public function checks its arguments, pre-warps its edges, reshapes
 * the prototype's low-pass poles into the wanted band in the analog plane, and passes the result
 * through the bilinear transform. The digital roots are then sorted into conjugate pairs and reals
 * and grouped into second-order sections. That sorting must come before the grouping, which tells
 * real roots from complex ones by an imaginary part of exactly zero. Nothing is kept between
 * calls.
 */
#include "brenvik/numeric/butter.h"

#include "brenvik/base/error.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

namespace brenvik::numeric {
namespace {

using cplx = std::complex<double>;
using Roots = std::vector<cplx>;

// Internal sample rate of the design: edges are given as fractions of Nyquist, so fs = 2.
constexpr double design_fs = 2.0;

// Analog low-pass prototype poles; the middle pole of an odd order is exactly real.
Roots prototype_poles(int order) {
    Roots p;
    // Stepping m by 2 spaces the poles evenly on the left half of the unit circle. Order 2 gives m
    // = -1, 1 and poles at about -0.707 ± 0.707i; order 3 adds m = 0, where theta is 0 and the
    // pole is -1.
    for (int m = -order + 1; m < order; m += 2) {
        const double theta = std::numbers::pi * m / (2.0 * order);
        p.push_back(-cplx(std::cos(theta), std::sin(theta)));
    }
    return p;
}

// Maps a fraction of Nyquist to the analog frequency that the bilinear transform brings back to
// that same fraction. For wn = 0.5 this is 4 * tan(pi / 4) = 4, and bilinear sends 4i to (4 + 4i)
// / (4 - 4i) = i, a quarter turn, which is half of Nyquist again.
double prewarp(double wn) {
    return 2.0 * design_fs * std::tan(std::numbers::pi * wn / design_fs);
}

// Bilinear transform of analog roots and gain; zeros at infinity go to z = -1.
void bilinear(Roots &z, Roots &p, double &k) {
    const double fs2 = 2.0 * design_fs;
    // Unsigned, so there must be no more zeros than poles. It has to be taken before z grows
    // below. A band-pass of order 2 arrives with 4 poles and 2 zeros and so gains 2 zeros at -1; a
    // high-pass gains none.
    const std::size_t degree = p.size() - z.size();
    cplx num = 1.0, den = 1.0;
    for (auto &r : z) {
        // The gain factor needs the analog root, so it is multiplied in before r is overwritten
        // with the digital one.
        num *= fs2 - r;
        r = (fs2 + r) / (fs2 - r);
    }
    for (auto &r : p) {
        den *= fs2 - r;
        r = (fs2 + r) / (fs2 - r);
    }
    z.insert(z.end(), degree, cplx(-1.0, 0.0));
    k *= (num / den).real();
}

bool is_real(cplx c) {
    return c.imag() == 0.0;
}

// One root of each conjugate pair (positive imaginary part, pairs averaged) followed by the real
// roots, sorted by real part then |imag|, so pairing sees roots in a fixed order.
Roots conjugate_pairs_then_reals(Roots r) {
    const double tol = 100.0 * std::numeric_limits<double>::epsilon();
    std::stable_sort(r.begin(), r.end(), [](cplx a, cplx b) {
        if (a.real() != b.real())
            return a.real() < b.real();
        return std::abs(a.imag()) < std::abs(b.imag());
    });
    Roots reals, pos, neg;
    for (cplx c : r) {
        // The tolerance is relative, about 2.2e-14 of the root's magnitude. A root within it gets
        // an imaginary part of exactly 0, which is_real depends on later.
        if (std::abs(c.imag()) <= tol * std::abs(c))
            reals.push_back(cplx(c.real(), 0.0));
        else if (c.imag() > 0)
            pos.push_back(c);
        else
            neg.push_back(c);
    }
    // Must precede the steps below: they use positions and the length of pos to index neg as well.
    if (pos.size() != neg.size())
        throw ValueError("roots do not form conjugate pairs");
    // Within a run of equal real parts, order each half by |imag|.
    auto sort_runs = [&](Roots &half) {
        std::size_t start = 0;
        while (start < half.size()) {
            std::size_t stop = start + 1;
            while (stop < pos.size() &&
                   pos[stop].real() - pos[stop - 1].real() <= tol * std::abs(pos[stop - 1]))
                ++stop;
            std::stable_sort(half.begin() + start, half.begin() + stop, [](cplx a, cplx b) {
                return std::abs(a.imag()) < std::abs(b.imag());
            });
            start = stop;
        }
    };
    sort_runs(pos);
    sort_runs(neg);
    Roots out;
    for (std::size_t i = 0; i < pos.size(); ++i) {
        if (std::abs(pos[i] - std::conj(neg[i])) > tol * std::abs(neg[i]))
            throw ValueError("roots do not form conjugate pairs");
        out.push_back((pos[i] + std::conj(neg[i])) / 2.0);
    }
    out.insert(out.end(), reals.begin(), reals.end());
    return out;
}

enum class Which { any, real, complex };

// Index of the root in `from` nearest to `to`, optionally only among real or complex roots.
std::size_t nearest(const Roots &from, cplx to, Which which) {
    std::vector<std::size_t> order(from.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The stable sort settles ties by the lower index, so equally distant zeros, such as +1 and -1
    // seen from a pole on the imaginary axis, are picked repeatably.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::abs(from[a] - to) < std::abs(from[b] - to);
    });
    for (std::size_t i : order) {
        if (which == Which::any || (which == Which::real) == is_real(from[i]))
            return i;
    }
    throw ValueError("no root of the requested kind");
}

// The pole closest to the unit circle.
std::size_t worst(const Roots &p, const std::vector<std::size_t> &among) {
    // Needs at least one index in among. A pole of magnitude 0.99 (distance 0.01) wins over one of
    // 0.5, and the first of equals is kept.
    std::size_t best = among.front();
    double best_d = std::abs(1.0 - std::abs(p[best]));
    for (std::size_t i : among) {
        const double d = std::abs(1.0 - std::abs(p[i]));
        if (d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

std::vector<std::size_t> all_indices(const Roots &r) {
    std::vector<std::size_t> idx(r.size());
    for (std::size_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    return idx;
}

// Removes the root, so later ones move down by one and any index found earlier is stale; callers
// search again after each take.
cplx take(Roots &r, std::size_t i) {
    const cplx c = r[i];
    r.erase(r.begin() + static_cast<std::ptrdiff_t>(i));
    return c;
}

// Monic polynomial of up to two roots, right-aligned into three coefficients.
std::array<double, 3> poly2(const Roots &roots) {
    std::array<cplx, 3> c{1.0, 0.0, 0.0};
    std::size_t n = 1;
    for (cplx r : roots) {
        std::array<cplx, 3> next{};
        for (std::size_t i = 0; i < n; ++i) {
            next[i] += c[i];
            next[i + 1] += c[i] * -r;
        }
        c = next;
        ++n;
    }
    // Roots 0.5 and 0.25 give {1, -0.75, 0.125}. A single root r gives {0, 1, -r}, and no roots
    // give {0, 0, 1}.
    std::array<double, 3> out{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i)
        out[3 - n + i] = c[i].real();
    return out;
}

Sos section(const Roots &z, const Roots &p) {
    const auto b = poly2(z);
    const auto a = poly2(p);
    return {b[0], b[1], b[2], a[0], a[1], a[2]};
}

// Pairs each pole with the nearest zeros, the poles nearest the unit circle going last, and
// folds the gain into the first section.
std::vector<Sos> zpk_to_sos(Roots z, Roots p, double k) {
    if (z.empty() && p.empty())
        return {Sos{k, 0.0, 0.0, 1.0, 0.0, 0.0}};
    if (z.size() < p.size())
        z.insert(z.end(), p.size() - z.size(), cplx(0.0, 0.0));
    if (p.size() < z.size())
        p.insert(p.end(), z.size() - p.size(), cplx(0.0, 0.0));
    const std::size_t n_sections = (p.size() + 1) / 2;
    // A pole and a zero at the origin cancel, so this fills the last section without changing the
    // response. Order 3 high-pass: 3 poles become 4, in 2 sections.
    if (p.size() % 2 == 1) {
        p.push_back(0.0);
        z.push_back(0.0);
    }
    z = conjugate_pairs_then_reals(std::move(z));
    p = conjugate_pairs_then_reals(std::move(p));

    std::vector<Sos> sos(n_sections);
    auto count_real = [](const Roots &r) {
        return std::count_if(r.begin(), r.end(), [](cplx c) { return is_real(c); });
    };
    // Filled from the back: the pole nearest the unit circle is chosen first and lands in the last
    // section, together with the zeros closest to it.
    for (std::size_t si = n_sections; si-- > 0;) {
        const cplx p1 = take(p, worst(p, all_indices(p)));
        if (is_real(p1) && count_real(p) == 0) {
            const cplx z1 = take(z, nearest(z, p1, Which::real));
            sos[si] = section({z1, 0.0}, {p1, 0.0});
        } else if (p.size() + 1 == z.size() && !is_real(p1) && count_real(p) == 1 &&
                   count_real(z) == 1) {
            // One real pole and one real zero left: this pole must take a complex zero.
            const cplx z1 = take(z, nearest(z, p1, Which::complex));
            sos[si] = section({z1, std::conj(z1)}, {p1, std::conj(p1)});
        } else {
            cplx p2;
            if (is_real(p1)) {
                std::vector<std::size_t> reals;
                for (std::size_t i = 0; i < p.size(); ++i)
                    if (is_real(p[i]))
                        reals.push_back(i);
                // A real pole has no conjugate to complete its section, so it is joined by the
                // remaining real pole nearest the unit circle.
                p2 = take(p, worst(p, reals));
            } else {
                p2 = std::conj(p1);
            }
            if (z.empty()) {
                sos[si] = section({}, {p1, p2});
                continue;
            }
            const cplx z1 = take(z, nearest(z, p1, Which::any));
            // A complex entry stands for both members of its pair and fills the numerator alone,
            // while a real zero needs a second real one beside it.
            if (!is_real(z1)) {
                sos[si] = section({z1, std::conj(z1)}, {p1, p2});
            } else if (!z.empty()) {
                const cplx z2 = take(z, nearest(z, p1, Which::real));
                sos[si] = section({z1, z2}, {p1, p2});
            } else {
                sos[si] = section({z1}, {p1, p2});
            }
        }
    }
    // Indices 0 to 2 are the numerator; scaling the denominator too would cancel the gain.
    for (int i = 0; i < 3; ++i)
        sos[0][i] *= k;
    return sos;
}

void check_order(int order) {
    if (order < 1)
        throw ValueError("filter order must be at least 1, got " + std::to_string(order));
}

void check_edge(double hz, double fs) {
    // The negated form also rejects NaN, for which both comparisons are false.
    if (!(hz > 0.0 && hz < fs / 2.0))
        throw ValueError("filter edge must lie between 0 and half the sample rate");
}

} // namespace

std::vector<Sos> butter_bandpass(int order, double lo_hz, double hi_hz, double fs) {
    check_order(order);
    check_edge(lo_hz, fs);
    check_edge(hi_hz, fs);
    if (!(lo_hz < hi_hz))
        throw ValueError("band-pass low edge must lie below the high edge");
    const double w_lo = prewarp(lo_hz / (fs / 2.0));
    const double w_hi = prewarp(hi_hz / (fs / 2.0));
    const double bw = w_hi - w_lo;
    // With the geometric mean as centre, w_hi corresponds to +1 and w_lo to -1 on the prototype's
    // frequency axis, so both edges fall on its cut-off.
    const double wo = std::sqrt(w_lo * w_hi);

    const Roots proto = prototype_poles(order);
    Roots p;
    Roots minus;
    for (cplx r : proto) {
        // Each prototype pole r becomes the two solutions of s^2 - r * bw * s + wo^2 = 0, which
        // doubles the number of poles.
        const cplx lp = r * bw / 2.0;
        const cplx root = std::sqrt(lp * lp - wo * wo);
        p.push_back(lp + root);
        minus.push_back(lp - root);
    }
    p.insert(p.end(), minus.begin(), minus.end());
    Roots z(static_cast<std::size_t>(order), cplx(0.0, 0.0));
    double k = std::pow(bw, order);
    bilinear(z, p, k);
    return zpk_to_sos(std::move(z), std::move(p), k);
}

std::vector<Sos> butter_highpass(int order, double cutoff_hz, double fs) {
    check_order(order);
    check_edge(cutoff_hz, fs);
    const double wc = prewarp(cutoff_hz / (fs / 2.0));
    Roots p;
    cplx prod_neg = 1.0;
    for (cplx r : prototype_poles(order)) {
        // Replacing s by wc / s moves each pole to wc / r and leaves a factor of 1 / (-r) for the
        // gain, collected here. The product is real apart from rounding, hence real() below.
        prod_neg *= -r;
        p.push_back(wc / r);
    }
    Roots z(static_cast<std::size_t>(order), cplx(0.0, 0.0));
    double k = (1.0 / prod_neg).real();
    bilinear(z, p, k);
    return zpk_to_sos(std::move(z), std::move(p), k);
}

} // namespace brenvik::numeric

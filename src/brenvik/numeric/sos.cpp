/*
 * Runs a cascade of second-order recursive filters over interleaved blocks and, on request, adds
 * up the squared output of each channel. process chooses the loop by shape: one to four sections
 * on one or two channels go to templates with the section count fixed at compile time, other
 * shapes go to run_generic. The loops share one state layout, two doubles per channel within each
 * section, so it does not matter to the state which of them ran. State is loaded at the start of a
 * block and stored at its end, so blocks must arrive in signal order.
 */
#include "brenvik/numeric/sos.h"

#include "brenvik/base/error.h"

namespace brenvik::numeric {
namespace {

// Every section of one frame in a row, so the sections' and channels' recurrences overlap in the
// pipeline and the state stays in registers for the whole block. Each sample sees the same
// arithmetic as when filtering section after section, so results are bit-identical.
template <std::size_t NS>
void run_mono(const Sos *sos, double *zstate, const double *in, double *out, std::size_t frames,
              double *sum_squares) {
    // Local copies, because a write to out could otherwise alias the coefficients or the state and
    // force reloads inside the loop.
    double b0[NS], b1[NS], b2[NS], a1[NS], a2[NS], z1[NS], z2[NS];
    for (std::size_t s = 0; s < NS; ++s) {
        b0[s] = sos[s][0];
        b1[s] = sos[s][1];
        b2[s] = sos[s][2];
        // Index 3 is skipped: the constructor has made sure a0 is 1, so no division is needed.
        a1[s] = sos[s][4];
        a2[s] = sos[s][5];
        z1[s] = zstate[s * 2];
        z2[s] = zstate[s * 2 + 1];
    }
    double sq = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        double x = in[f];
        for (std::size_t s = 0; s < NS; ++s) {
            // With b0 = 0.5, a1 = -0.5, the rest 0 and cleared state, the input 1, 0 gives y =
            // 0.5, leaves z1 = 0.25, and then gives y = 0.25.
            const double y = b0[s] * x + z1[s];
            // z1 takes the old z2, so it must be updated before z2 is overwritten.
            z1[s] = b1[s] * x - a1[s] * y + z2[s];
            z2[s] = b2[s] * x - a2[s] * y;
            x = y;
        }
        out[f] = x;
        sq += x * x;
    }
    for (std::size_t s = 0; s < NS; ++s) {
        zstate[s * 2] = z1[s];
        zstate[s * 2 + 1] = z2[s];
    }
    if (sum_squares)
        sum_squares[0] += sq;
}

// Stereo: both channels in one vector register (each lane does the scalar IEEE arithmetic).
typedef double Pair __attribute__((vector_size(16)));

template <std::size_t NS>
void run_stereo(const Sos *sos, double *zstate, const double *in, double *out, std::size_t frames,
                double *sum_squares) {
    Pair b0[NS], b1[NS], b2[NS], a1[NS], a2[NS], z1[NS], z2[NS];
    for (std::size_t s = 0; s < NS; ++s) {
        b0[s] = Pair{sos[s][0], sos[s][0]};
        b1[s] = Pair{sos[s][1], sos[s][1]};
        b2[s] = Pair{sos[s][2], sos[s][2]};
        a1[s] = Pair{sos[s][4], sos[s][4]};
        a2[s] = Pair{sos[s][5], sos[s][5]};
        // Channel c of section s starts at (s * 2 + c) * 2: the second channel of section 1 has
        // its pair at 6 and 7.
        z1[s] = Pair{zstate[(s * 2) * 2], zstate[(s * 2 + 1) * 2]};
        z2[s] = Pair{zstate[(s * 2) * 2 + 1], zstate[(s * 2 + 1) * 2 + 1]};
    }
    Pair sq = {0.0, 0.0};
    for (std::size_t f = 0; f < frames; ++f) {
        Pair x;
        // memcpy, since the caller's buffer need not have the 16-byte alignment of Pair.
        __builtin_memcpy(&x, in + 2 * f, sizeof x);
        for (std::size_t s = 0; s < NS; ++s) {
            const Pair y = b0[s] * x + z1[s];
            z1[s] = b1[s] * x - a1[s] * y + z2[s];
            z2[s] = b2[s] * x - a2[s] * y;
            x = y;
        }
        __builtin_memcpy(out + 2 * f, &x, sizeof x);
        sq += x * x;
    }
    for (std::size_t s = 0; s < NS; ++s)
        for (std::size_t c = 0; c < 2; ++c) {
            zstate[(s * 2 + c) * 2] = z1[s][c];
            zstate[(s * 2 + c) * 2 + 1] = z2[s][c];
        }
    if (sum_squares) {
        sum_squares[0] += sq[0];
        sum_squares[1] += sq[1];
    }
}

// Any shape: section after section, channel by channel.
void run_generic(const std::vector<Sos> &sos, std::size_t ch, double *zstate, const double *in,
                 double *out, std::size_t frames, double *sum_squares) {
    // With no sections the output is the input; in place there is nothing to copy.
    if (sos.empty() && in != out)
        for (std::size_t i = 0; i < frames * ch; ++i)
            out[i] = in[i];
    for (std::size_t s = 0; s < sos.size(); ++s) {
        const double b0 = sos[s][0], b1 = sos[s][1], b2 = sos[s][2];
        const double a1 = sos[s][4], a2 = sos[s][5];
        double *z = zstate + s * ch * 2;
        // Later sections read what the previous one left in out, so each must finish the whole
        // block before the next starts.
        const double *src = s == 0 ? in : out;
        for (std::size_t c = 0; c < ch; ++c) {
            double z1 = z[2 * c], z2 = z[2 * c + 1];
            for (std::size_t f = 0; f < frames; ++f) {
                const double x = src[f * ch + c];
                const double y = b0 * x + z1;
                z1 = b1 * x - a1 * y + z2;
                z2 = b2 * x - a2 * y;
                out[f * ch + c] = y;
            }
            z[2 * c] = z1;
            z[2 * c + 1] = z2;
        }
    }
    if (!sum_squares)
        return;
    // A separate pass, since out holds the final signal only after the last section.
    for (std::size_t c = 0; c < ch; ++c) {
        double sq = 0.0;
        for (std::size_t f = 0; f < frames; ++f)
            sq += out[f * ch + c] * out[f * ch + c];
        sum_squares[c] += sq;
    }
}

// Returns false with nothing touched for other channel counts, so the caller can still run the
// generic loop on the same state.
template <std::size_t NS>
bool run_fixed(const Sos *sos, std::size_t ch, double *z, const double *in, double *out,
               std::size_t frames, double *sum_squares) {
    if (ch == 1)
        run_mono<NS>(sos, z, in, out, frames, sum_squares);
    else if (ch == 2)
        run_stereo<NS>(sos, z, in, out, frames, sum_squares);
    else
        return false;
    return true;
}

} // namespace

// _sos is declared before _z, so the state is sized from the moved-in rows: 2 sections on 2
// channels give 8 doubles.
SosFilter::SosFilter(std::vector<Sos> sections, std::size_t channels)
    : _sos(std::move(sections)), _channels(channels), _z(_sos.size() * channels * 2, 0.0) {
    if (channels == 0)
        throw ValueError("sections filter needs at least one channel");
    for (const auto &row : _sos)
        if (row[3] != 1.0)
            throw ValueError("second-order section with a0 != 1");
}

void SosFilter::process(const double *in, double *out, std::size_t frames) {
    process(in, out, frames, nullptr);
}

// sum_squares may be null; otherwise the sums are added to what it holds, so the caller zeroes it
// to begin a new measurement.
void SosFilter::process(const double *in, double *out, std::size_t frames, double *sum_squares) {
    const Sos *sos = _sos.data();
    double *z = _z.data();
    bool done = false;
    switch (_sos.size()) {
    case 1:
        done = run_fixed<1>(sos, _channels, z, in, out, frames, sum_squares);
        break;
    case 2:
        done = run_fixed<2>(sos, _channels, z, in, out, frames, sum_squares);
        break;
    case 3:
        done = run_fixed<3>(sos, _channels, z, in, out, frames, sum_squares);
        break;
    case 4:
        done = run_fixed<4>(sos, _channels, z, in, out, frames, sum_squares);
        break;
    // No sections, or more than four, leave done false and fall to the generic loop.
    default:
        break;
    }
    if (!done)
        run_generic(_sos, _channels, z, in, out, frames, sum_squares);
}

void SosFilter::reset() {
    for (auto &v : _z)
        v = 0.0;
}

} // namespace brenvik::numeric

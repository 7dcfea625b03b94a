#include "brenvik/numeric/sos.h"

#include "brenvik/base/error.h"

namespace brenvik::numeric {
namespace {

// All sections of one frame in a row, so the sections' and channels' recurrences overlap in the
// pipeline and the state stays in registers for the whole block. The arithmetic per sample is the
// same as filtering section after section, so results are bit-identical.
template <std::size_t NS, std::size_t CH>
void run_fixed(const Sos *sos, double *zstate, const double *in, double *out, std::size_t frames) {
    double b0[NS], b1[NS], b2[NS], a1[NS], a2[NS];
    double z1[NS][CH], z2[NS][CH];
    for (std::size_t s = 0; s < NS; ++s) {
        b0[s] = sos[s][0];
        b1[s] = sos[s][1];
        b2[s] = sos[s][2];
        a1[s] = sos[s][4];
        a2[s] = sos[s][5];
        for (std::size_t c = 0; c < CH; ++c) {
            z1[s][c] = zstate[(s * CH + c) * 2];
            z2[s][c] = zstate[(s * CH + c) * 2 + 1];
        }
    }
    for (std::size_t f = 0; f < frames; ++f) {
        double x[CH];
        for (std::size_t c = 0; c < CH; ++c)
            x[c] = in[f * CH + c];
        for (std::size_t s = 0; s < NS; ++s)
            for (std::size_t c = 0; c < CH; ++c) {
                const double y = b0[s] * x[c] + z1[s][c];
                z1[s][c] = b1[s] * x[c] - a1[s] * y + z2[s][c];
                z2[s][c] = b2[s] * x[c] - a2[s] * y;
                x[c] = y;
            }
        for (std::size_t c = 0; c < CH; ++c)
            out[f * CH + c] = x[c];
    }
    for (std::size_t s = 0; s < NS; ++s)
        for (std::size_t c = 0; c < CH; ++c) {
            zstate[(s * CH + c) * 2] = z1[s][c];
            zstate[(s * CH + c) * 2 + 1] = z2[s][c];
        }
}

void run_generic(const std::vector<Sos> &sos, std::size_t ch, double *zstate, const double *in,
                 double *out, std::size_t frames) {
    for (std::size_t s = 0; s < sos.size(); ++s) {
        const double b0 = sos[s][0], b1 = sos[s][1], b2 = sos[s][2];
        const double a1 = sos[s][4], a2 = sos[s][5];
        double *z = zstate + s * ch * 2;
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
}

template <std::size_t NS>
bool run_sections(const Sos *sos, std::size_t ch, double *z, const double *in, double *out,
                  std::size_t frames) {
    switch (ch) {
    case 1:
        run_fixed<NS, 1>(sos, z, in, out, frames);
        return true;
    case 2:
        run_fixed<NS, 2>(sos, z, in, out, frames);
        return true;
    default:
        return false;
    }
}

} // namespace

SosFilter::SosFilter(std::vector<Sos> sections, std::size_t channels)
    : _sos(std::move(sections)), _channels(channels), _z(_sos.size() * channels * 2, 0.0) {
    if (channels == 0)
        throw ValueError("sections filter needs at least one channel");
    for (const auto &row : _sos)
        if (row[3] != 1.0)
            throw ValueError("second-order section with a0 != 1");
}

void SosFilter::process(const double *in, double *out, std::size_t frames) {
    const std::size_t ch = _channels;
    if (_sos.empty()) {
        if (in != out)
            for (std::size_t i = 0; i < frames * ch; ++i)
                out[i] = in[i];
        return;
    }
    bool done = false;
    switch (_sos.size()) {
    case 1:
        done = run_sections<1>(_sos.data(), ch, _z.data(), in, out, frames);
        break;
    case 2:
        done = run_sections<2>(_sos.data(), ch, _z.data(), in, out, frames);
        break;
    case 3:
        done = run_sections<3>(_sos.data(), ch, _z.data(), in, out, frames);
        break;
    case 4:
        done = run_sections<4>(_sos.data(), ch, _z.data(), in, out, frames);
        break;
    default:
        break;
    }
    if (!done)
        run_generic(_sos, ch, _z.data(), in, out, frames);
}

void SosFilter::reset() {
    for (auto &v : _z)
        v = 0.0;
}

} // namespace brenvik::numeric

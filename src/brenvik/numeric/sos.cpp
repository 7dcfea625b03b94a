#include "brenvik/numeric/sos.h"

#include "brenvik/base/error.h"

namespace brenvik::numeric {

SosFilter::SosFilter(std::vector<Sos> sections, std::size_t channels)
    : _sos(std::move(sections)), _channels(channels), _z(_sos.size() * channels * 2, 0.0) {
    if (channels == 0)
        throw ValueError("sections filter needs at least one channel");
    for (const auto& row : _sos)
        if (row[3] != 1.0)
            throw ValueError("second-order section with a0 != 1");
}

void SosFilter::process(const double* in, double* out, std::size_t frames) {
    const std::size_t ch = _channels;
    for (std::size_t s = 0; s < _sos.size(); ++s) {
        const double b0 = _sos[s][0], b1 = _sos[s][1], b2 = _sos[s][2];
        const double a1 = _sos[s][4], a2 = _sos[s][5];
        double* z = _z.data() + s * ch * 2;
        const double* src = s == 0 ? in : out;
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
    if (_sos.empty() && in != out)
        for (std::size_t i = 0; i < frames * ch; ++i)
            out[i] = in[i];
}

void SosFilter::reset() {
    for (auto& v : _z)
        v = 0.0;
}

} // namespace brenvik::numeric

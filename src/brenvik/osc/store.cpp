#include "brenvik/osc/store.h"

namespace brenvik::osc {

namespace {

void mix(std::size_t &seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T> void mix_value(std::size_t &seed, const T &v) {
    mix(seed, std::hash<T>{}(v));
}

// 0.0 and -0.0 compare equal, so they must hash alike.
void mix_real(std::size_t &seed, double v) {
    mix_value(seed, v == 0.0 ? 0.0 : v);
}

} // namespace

std::size_t hash_value(const Route &r) {
    std::size_t seed = 0;
    mix_value(seed, r.key);
    mix_value(seed, r.address);
    mix_real(seed, r.out_min);
    mix_real(seed, r.out_max);
    mix_value(seed, r.type);
    mix_value(seed, r.text);
    mix_value(seed, r.send);
    mix_value(seed, r.trigger);
    return seed;
}

std::size_t hash_value(const Destination &d) {
    std::size_t seed = 0;
    mix_value(seed, d.id);
    mix_value(seed, d.name);
    mix_value(seed, d.host);
    mix_value(seed, d.port);
    mix_value(seed, d.enabled);
    mix_value(seed, d.rate);
    mix_value(seed, d.send_all);
    mix_value(seed, d.prefix);
    mix_value(seed, d.routes.size());
    for (const auto &r : d.routes)
        mix(seed, hash_value(r));
    return seed;
}

std::size_t hash_value(const ReceiveConfig &r) {
    std::size_t seed = 0;
    mix_value(seed, r.enabled);
    mix_value(seed, r.port);
    mix_value(seed, r.allow.size());
    for (const auto &a : r.allow)
        mix_value(seed, a);
    return seed;
}

std::size_t hash_value(const OscConfig &c) {
    std::size_t seed = hash_value(c.receive);
    mix_value(seed, c.destinations.size());
    for (const auto &d : c.destinations)
        mix(seed, hash_value(d));
    return seed;
}

} // namespace brenvik::osc

/*
 * Computes every value from the seed, channel and step by hashing, with no generator state kept
 * between calls, so calls may come in any order.
 */
#include "sim/sim_signal.hpp"

#include <cmath>
#include <numbers>

namespace orva::sim {

namespace {

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The top 53 bits fit a double exactly, giving [0, 1).
double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

}  // namespace

// The order of the inputs counts, and omitted ones hash as 0.
std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return splitmix(splitmix(splitmix(splitmix(a) ^ b) ^ c) ^ d);
}

std::uint64_t seedOf(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

double SimSignal::noise(std::uint64_t channel, std::uint64_t step) const {
    return unit(mix(seed_, channel, step, 0x6E6F697365ull)) * 2.0 - 1.0;
}

// The periods and phase leave out the step, or the wave would jump. The weights 0.7 and 0.3 sum to
// 1, so base 60 with swing 10 stays within 48.5 to 71.5, noise included.
double SimSignal::level(std::uint64_t channel, std::uint64_t step, double base, double swing) const {
    const std::uint64_t shape = mix(seed_, channel, 0x7368617065ull);
    const double slow = 40.0 + unit(shape) * 80.0;  // seconds per turn
    const double fast = 7.0 + unit(mix(shape, 1)) * 9.0;
    const double phase = unit(mix(shape, 2)) * 2.0 * std::numbers::pi;
    const double t = static_cast<double>(step);
    const double wave = 0.7 * std::sin(2.0 * std::numbers::pi * t / slow + phase) +
                        0.3 * std::sin(2.0 * std::numbers::pi * t / fast + 2.0 * phase);
    return base + swing * wave + 0.15 * swing * noise(channel, step);
}

}  // namespace orva::sim

#pragma once
// Seeded, repeatable movement for simulated meters: the same seed gives the same values at the
// same step, whichever thread asks and however long the exchanges took, so tests that see
// values move can still compare them exactly. Test code: never installed.

#include <cstdint>
#include <string_view>

namespace orva::sim {

// A 64-bit mix of its inputs (splitmix64 steps): the source of every "random" value.
std::uint64_t mix(std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0, std::uint64_t d = 0);
// A seed from a text (a meter's serial), so that meters without a seed of their own differ.
std::uint64_t seedOf(std::string_view text);

class SimSignal {
public:
    explicit SimSignal(std::uint64_t seed = 1) : seed_(seed) {}
    std::uint64_t seed() const { return seed_; }

    // Uniform in [-1, 1) for channel `channel` at step `step`.
    double noise(std::uint64_t channel, std::uint64_t step) const;
    // A level that drifts slowly around `base` (by up to `swing`) with a little noise on top:
    // a sum of two slow waves whose periods and phases the seed and channel choose.
    double level(std::uint64_t channel, std::uint64_t step, double base, double swing) const;

private:
    std::uint64_t seed_;
};

}  // namespace orva::sim

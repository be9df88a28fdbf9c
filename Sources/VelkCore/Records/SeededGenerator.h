#pragma once
// A small deterministic random sequence (SplitMix64). The demo history and the
// benchmark rows are generated from fixed seeds, so every install yields the
// same messages; never seed it from the clock.

#include <cstdint>

namespace Velk {

class SeededGenerator {
public:
    static constexpr std::uint64_t historySeed = 0x9E3779B97F4A7C3FULL;
    static constexpr std::uint64_t syntheticSeed = 0x9E3779B97F4A7C1CULL;

    explicit SeededGenerator(std::uint64_t seed) : state(seed) {}

    // The next 64-bit output; advances the state by one step.
    std::uint64_t next();

    // An unbiased integer in 0 ..< upperBound (upperBound >= 1): the high word of
    // a 128-bit product, drawing again while the low word lands in the biased
    // region. Each rejection consumes one more output.
    std::uint64_t next(std::uint64_t upperBound);

    // A double in [0, 1) from the low 53 bits of one output.
    double nextUnit();

    std::uint64_t state;
};

} // namespace Velk

/*
 * Turns one 64-bit state word into a fixed sequence of outputs, and into bounded integers and unit
 * doubles built from those outputs; every call advances the shared state, so the order of calls
 * fixes every later value.
 */
#include "Records/SeededGenerator.h"

#include <cassert>

namespace Velk {

std::uint64_t SeededGenerator::next()
{
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t SeededGenerator::next(std::uint64_t upperBound)
{
    assert(upperBound >= 1);
    if (upperBound == 0)
        return 0;
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * upperBound;
    auto low = static_cast<std::uint64_t>(product);
    // The threshold is always below upperBound, so the division is only paid when the low word is
    // that small. For upperBound 3 the threshold is 1, so only a low word of 0 draws again.
    if (low < upperBound) {
        // (2^64 - n) mod n, computed in 64 bits as (-n) mod n.
        const std::uint64_t threshold = (0 - upperBound) % upperBound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * upperBound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

double SeededGenerator::nextUnit()
{
    constexpr std::uint64_t mask = (std::uint64_t(1) << 53) - 1;
    for (;;) {
        const double u = static_cast<double>(next() & mask) * (1.0 / 9007199254740992.0);
        if (u != 1.0)
            return u;
    }
}

} // namespace Velk

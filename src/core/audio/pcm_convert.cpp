#include "core/audio/pcm_convert.h"

namespace quillet::pcm_convert {

std::size_t resampled_length(std::size_t n, int from_rate, int to_rate) {
    if (from_rate <= 0 || to_rate <= 0) {
        throw Error("cannot resample from " + std::to_string(from_rate) + " Hz to " +
                    std::to_string(to_rate) + " Hz");
    }
    // Exact integer arithmetic: n x to / from can be a tie (x.5) that floating point
    // would round either way.
    const auto num = static_cast<std::uint64_t>(n) * static_cast<unsigned>(to_rate);
    const auto den = static_cast<std::uint64_t>(static_cast<unsigned>(from_rate));
    auto q = num / den;
    auto r = num % den;
    if (2 * r > den || (2 * r == den && (q & 1) != 0))
        ++q;
    return static_cast<std::size_t>(q);
}

}  // namespace quillet::pcm_convert

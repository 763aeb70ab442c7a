#pragma once
// exp and erf accurate to a few units in the last place of float, written as plain
// arithmetic so that loops calling them vectorise (the C library's calls would not).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace quillet::nn {

inline float fast_exp(float x) {
    // exp(x) = 2^k * exp(r), k = round(x / ln 2), |r| <= ln(2) / 2, exp(r) by a
    // minimax polynomial; the two-part ln 2 keeps r exact.
    x = std::min(88.0f, std::max(-87.3365447505531f, x));
    float t = x * 1.44269504088896341f;
    int k = static_cast<int>(t + 128.5f) - 128;
    float kf = static_cast<float>(k);
    float r = x - kf * 0.693359375f;
    r = r + kf * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    float er = p * r * r + r + 1.0f;
    float scale = std::bit_cast<float>(static_cast<uint32_t>(k + 127) << 23);
    return er * scale;
}

inline float fast_erf(float x) {
    // Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), odd extension.
    float a = std::fabs(x);
    float t = 1.0f / (1.0f + 0.3275911f * a);
    float poly =
        t * (0.254829592f +
             t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
    float y = 1.0f - poly * fast_exp(-a * a);
    return std::copysign(y, x);
}

}  // namespace quillet::nn

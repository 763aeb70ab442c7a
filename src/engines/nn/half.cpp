/*
 * Widens 16-bit floats to float32 by moving the sign, exponent and mantissa bits to their float32
 * places. On x86 the array form of half_to_float asks have_f16c whether to take the
 * eight-at-a-time loop or the portable one; both lean on the scalar half_to_float, the former for
 * its tail. Other processors get the portable loop alone.
 */
#include "engines/nn/half.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLET_X86 1
#endif

namespace quillet::nn {

float half_to_float(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ff;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal half: normalise into a float exponent.
            int e = -1;
            // Each shift lowers the exponent by one until the leading 1 reaches bit 10. For h =
            // 0x0001 that takes ten shifts, so e = 9 and the exponent field is 103, giving 2^-24.
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400) == 0);
            mant &= 0x3ff;
            bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        // 0x3c00 has exponent 15, rebiased to 127, which is 1.0.
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void half_to_float_portable(const uint16_t* in, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = half_to_float(in[i]);
}

#ifdef QUILLET_X86
namespace {
// Must be called only once have_f16c() has returned true: the attribute lets the compiler use
// these instructions here whatever the rest of the build targets.
__attribute__((target("f16c,avx"))) void half_to_float_f16c(const uint16_t* in, float* out,
                                                            size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i)
        out[i] = half_to_float(in[i]);
}
}  // namespace

bool have_f16c() {
    static const bool has = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
    return has;
}

void half_to_float(const uint16_t* in, float* out, size_t n) {
    if (have_f16c()) {
        half_to_float_f16c(in, out, n);
    } else {
        half_to_float_portable(in, out, n);
    }
}
#else
bool have_f16c() {
    return false;
}
void half_to_float(const uint16_t* in, float* out, size_t n) {
    half_to_float_portable(in, out, n);
}
#endif

// A bfloat16 is the upper half of a float32: 0x3f80 becomes 0x3f800000, which is 1.0.
float bfloat16_to_float(uint16_t b) {
    uint32_t bits = static_cast<uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void bfloat16_to_float(const uint16_t* in, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = bfloat16_to_float(in[i]);
}

}  // namespace quillet::nn

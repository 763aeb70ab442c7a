#pragma once
// Conversions of stored 16-bit floats to float32, done once when a model is loaded.
// float16 uses the F16C instructions when the processor has them (checked at run time),
// otherwise an exact bit-level conversion; both give identical results.
//
// Threading: pure functions, safe from any thread.
#include <cstddef>
#include <cstdint>

namespace quillet::nn {

float half_to_float(uint16_t h);
void half_to_float(const uint16_t* in, float* out, size_t n);
// The portable path, exposed so tests can compare it with the F16C path.
void half_to_float_portable(const uint16_t* in, float* out, size_t n);
bool have_f16c();

float bfloat16_to_float(uint16_t b);
void bfloat16_to_float(const uint16_t* in, float* out, size_t n);

}  // namespace quillet::nn

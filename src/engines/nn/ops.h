#pragma once
// The building blocks of the transformer engines, on row-major float32 data.
// Activations are time-major: a [T, C] matrix holds one row of C channels per time step.
//
// Threading: every function is reentrant; parallelism inside follows nn::num_threads().
#include <cstddef>
#include <vector>

#include "engines/nn/tensor.h"

namespace quillet::nn {

// C[M, N] = alpha * A[M, K] * B[N, K]^T + beta * C (both operands row-major; B given by
// rows, as linear-layer weights [out, in] are stored).
void gemm_nt(size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda, const float* b,
             size_t ldb, float beta, float* c, size_t ldc);
// C[M, N] = alpha * A[M, K] * B[K, N] + beta * C.
void gemm_nn(size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda, const float* b,
             size_t ldb, float beta, float* c, size_t ldc);

// A fully connected layer: weight [out, in], bias [out] or empty.
struct Linear {
    Tensor weight;
    std::vector<float> bias;
    size_t in() const { return weight.cols(); }
    size_t out() const { return weight.rows(); }
};
// y[rows, out] = x[rows, in] * weight^T + bias.
void linear(const float* x, size_t rows, const Linear& layer, float* y);
Tensor linear(const Tensor& x, const Linear& layer);

struct LayerNorm {
    std::vector<float> gamma, beta;
    float eps = 1e-5f;
};
// Normalises each row of x[rows, dim] into y (y may equal x).
void layer_norm(const float* x, size_t rows, size_t dim, const LayerNorm& norm, float* y);

// The exact (erf-based) GELU, in place.
void gelu(float* x, size_t n);

// Softmax of each row of x[rows, cols] over its first `valid` columns (the rest set to 0).
void softmax_rows(float* x, size_t rows, size_t cols, size_t valid);
// The same on the calling thread only, for callers that already split the work.
void softmax_rows_serial(float* x, size_t rows, size_t cols, size_t valid);
void softmax(float* x, size_t n);

// x[i] += y[i]
void add_inplace(float* x, const float* y, size_t n);

// A 1-D convolution over time with zero padding. Built from the weight as stored by
// PyTorch and CTranslate2, [out, in, kernel], which is reordered once to [out, kernel*in]
// so the input columns gather into one matrix product.
struct Conv1d {
    Tensor weight;  // [out, kernel * in], kernel-major within a row
    std::vector<float> bias;
    size_t in = 0, out = 0, kernel = 0, stride = 1, pad = 0;

    static Conv1d from_stored(const Tensor& weight_oik, std::vector<float> bias, size_t stride,
                              size_t pad);
    size_t output_length(size_t t) const { return (t + 2 * pad - kernel) / stride + 1; }
};
// x [T, in] -> [T_out, out]
Tensor conv1d(const Tensor& x, const Conv1d& conv);

}  // namespace quillet::nn

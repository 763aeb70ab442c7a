/*
 * Computes matrix products, fully connected layers, layer normalisation, GELU, softmax and 1-D
 * convolution on row-major float arrays. The linear layer and the convolution both end in gemm_nt,
 * after the bias has been written into the output for the product to add to. Layer norm, GELU and
 * softmax_rows split their work with parallel_for and hand each range to a kernel in the unnamed
 * namespace. Those kernels check no sizes, so the public functions do it where a mismatch is
 * possible. No state is kept between calls.
 */
#include "engines/nn/ops.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engines/nn/fast_math.h"
#include "engines/nn/threads.h"

// Element-wise kernels get an AVX2/FMA clone chosen at run time; the default clone keeps the
// binary runnable on any x86-64. Not under the sanitizers: the clone resolvers run while the
// dynamic loader relocates, before a sanitizer's runtime is up, and ThreadSanitizer's
// instrumentation of them crashes there.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUILLET_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QUILLET_VECTOR_CLONES
#endif

namespace quillet::nn {

void gemm_nt(size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda, const float* b,
             size_t ldb, float beta, float* c, size_t ldc) {
    // Callers pass widths as leading dimensions, and BLAS rejects a leading dimension of 0, so an
    // empty product returns before reaching it.
    if (m == 0 || n == 0)
        return;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m),
                static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
                static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
                static_cast<blasint>(ldc));
}

void gemm_nn(size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda, const float* b,
             size_t ldb, float beta, float* c, size_t ldc) {
    if (m == 0 || n == 0)
        return;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(m),
                static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
                static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
                static_cast<blasint>(ldc));
}

// The bias must be empty or hold out() values, and y must not overlap x, since y is written before
// the product reads x.
void linear(const float* x, size_t rows, const Linear& layer, float* y) {
    size_t out = layer.out();
    // With beta = 0 BLAS ignores the old contents of y, so the caller need not clear it. With a
    // bias, each row starts as a copy of it and beta = 1 adds the product on top.
    float beta = 0.0f;
    if (!layer.bias.empty()) {
        for (size_t r = 0; r < rows; ++r)
            std::memcpy(y + r * out, layer.bias.data(), out * 4);
        beta = 1.0f;
    }
    gemm_nt(rows, out, layer.in(), 1.0f, x, layer.in(), layer.weight.ptr(), layer.in(), beta, y,
            out);
}

// cols() is the product of all dimensions after the first, so an input of higher rank is treated
// as a matrix and the result is always [rows, out].
Tensor linear(const Tensor& x, const Linear& layer) {
    if (x.cols() != layer.in()) {
        throw std::invalid_argument("linear: input has " + std::to_string(x.cols()) +
                                    " columns, layer expects " + std::to_string(layer.in()));
    }
    Tensor y({x.rows(), layer.out()});
    linear(x.ptr(), x.rows(), layer, y.ptr());
    return y;
}

namespace {

QUILLET_VECTOR_CLONES void layer_norm_rows(const float* x, size_t begin, size_t end, size_t dim,
                                           const float* gamma, const float* beta, float eps,
                                           float* y) {
    for (size_t r = begin; r < end; ++r) {
        const float* in = x + r * dim;
        float* o = y + r * dim;
        // Sums are accumulated in double so that rounding does not build up over a wide row.
        double sum = 0.0;
        for (size_t i = 0; i < dim; ++i)
            sum += in[i];
        float mean = static_cast<float>(sum / static_cast<double>(dim));
        double var = 0.0;
        for (size_t i = 0; i < dim; ++i) {
            float d = in[i] - mean;
            var += d * d;
        }
        // eps keeps the root above zero when a row is constant; such a row comes out as beta. Mean
        // and inv are final before the first write to o, which is what allows y to equal x.
        float inv = 1.0f / std::sqrt(static_cast<float>(var / static_cast<double>(dim)) + eps);
        for (size_t i = 0; i < dim; ++i)
            o[i] = (in[i] - mean) * inv * gamma[i] + beta[i];
    }
}

QUILLET_VECTOR_CLONES void gelu_range(float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        float v = x[i];
        // The factor is 1 / sqrt(2). For v = 1, erf(0.7071) is about 0.6827, so the result is 0.5
        // * 1.6827 = 0.8413.
        x[i] = 0.5f * v * (1.0f + fast_erf(v * 0.70710678118654752f));
    }
}

// The maximum and the sum are kept in LANES partial results: without fast-math the compiler
// may not reorder a single float reduction, and a scalar reduction would also keep the
// exponentials (the bulk of attention's non-GEMM time) from vectorising.
constexpr size_t LANES = 16;

QUILLET_VECTOR_CLONES void softmax_range(float* x, size_t begin, size_t end, size_t cols,
                                         size_t valid) {
    for (size_t r = begin; r < end; ++r) {
        float* row = x + r * cols;
        // The lanes cover the largest multiple of LANES and a scalar loop does the rest: valid =
        // 20 gives 16 and 4. Below 16 the lane loops do not run and the lanes keep row[0], which
        // cannot disturb the maximum.
        const size_t whole = valid - valid % LANES;
        float part[LANES];
        for (size_t j = 0; j < LANES; ++j)
            part[j] = row[0];
        for (size_t i = 0; i < whole; i += LANES)
            for (size_t j = 0; j < LANES; ++j)
                part[j] = part[j] < row[i + j] ? row[i + j] : part[j];
        float mx = row[0];
        for (size_t j = 0; j < LANES; ++j)
            mx = std::max(mx, part[j]);
        for (size_t i = whole; i < valid; ++i)
            mx = std::max(mx, row[i]);

        // Subtracting the maximum makes the largest exponent 0 and its exponential 1, so nothing
        // overflows and the sum is at least 1. Entries more than about 87 below the maximum are
        // clamped by fast_exp and stay tiny but positive.
        for (size_t i = 0; i < valid; ++i)
            row[i] = fast_exp(row[i] - mx);
        for (size_t j = 0; j < LANES; ++j)
            part[j] = 0.0f;
        for (size_t i = 0; i < whole; i += LANES)
            for (size_t j = 0; j < LANES; ++j)
                part[j] += row[i + j];
        float sum = 0.0f;
        for (size_t j = 0; j < LANES; ++j)
            sum += part[j];
        for (size_t i = whole; i < valid; ++i)
            sum += row[i];

        const float inv = 1.0f / sum;
        for (size_t i = 0; i < valid; ++i)
            row[i] *= inv;
        // Columns past valid took no part in the sum, and are zeroed so that they carry no weight:
        // [1, 1, 5] with valid = 2 becomes [0.5, 0.5, 0].
        for (size_t i = valid; i < cols; ++i)
            row[i] = 0.0f;
    }
}

QUILLET_VECTOR_CLONES void add_range(float* x, const float* y, size_t n) {
    for (size_t i = 0; i < n; ++i)
        x[i] += y[i];
}

}  // namespace

void layer_norm(const float* x, size_t rows, size_t dim, const LayerNorm& norm, float* y) {
    if (norm.gamma.size() != dim || norm.beta.size() != dim) {
        throw std::invalid_argument("layer_norm: parameters do not match width " +
                                    std::to_string(dim));
    }
    // Rows are independent, so ranges share nothing they write. With at least 64 rows per thread,
    // 200 rows use at most 3 threads.
    parallel_for(rows, 64, [&](size_t b, size_t e) {
        layer_norm_rows(x, b, e, dim, norm.gamma.data(), norm.beta.data(), norm.eps, y);
    });
}

void gelu(float* x, size_t n) {
    // The kernel counts from 0, hence the shifted pointer and the length e - b.
    parallel_for(n, 1 << 15, [&](size_t b, size_t e) { gelu_range(x + b, e - b); });
}

void softmax_rows(float* x, size_t rows, size_t cols, size_t valid) {
    if (valid == 0 || valid > cols)
        throw std::invalid_argument("softmax: bad valid length");
    // Aims at about 16384 elements per thread: 1500 columns give 10 rows, and more than 16384
    // columns give 1. The check above also guarantees that cols is not 0 here.
    size_t min_rows = std::max<size_t>(1, (1 << 14) / cols);
    parallel_for(rows, min_rows, [&](size_t b, size_t e) { softmax_range(x, b, e, cols, valid); });
}

void softmax_rows_serial(float* x, size_t rows, size_t cols, size_t valid) {
    if (valid == 0 || valid > cols)
        throw std::invalid_argument("softmax: bad valid length");
    softmax_range(x, 0, rows, cols, valid);
}

// n must be at least 1, because the kernel reads the first element before any loop.
void softmax(float* x, size_t n) {
    softmax_range(x, 0, 1, n, n);
}

void add_inplace(float* x, const float* y, size_t n) {
    add_range(x, y, n);
}

Conv1d Conv1d::from_stored(const Tensor& w, std::vector<float> bias, size_t stride, size_t pad) {
    if (w.rank() != 3)
        throw std::invalid_argument("conv1d: weight must be [out, in, kernel]");
    Conv1d c;
    c.out = w.dim(0);
    c.in = w.dim(1);
    c.kernel = w.dim(2);
    c.stride = stride;
    c.pad = pad;
    if (!bias.empty() && bias.size() != c.out) {
        throw std::invalid_argument("conv1d: bias does not match the output channels");
    }
    c.bias = std::move(bias);
    c.weight = Tensor({c.out, c.kernel * c.in});
    for (size_t o = 0; o < c.out; ++o) {
        for (size_t i = 0; i < c.in; ++i) {
            for (size_t k = 0; k < c.kernel; ++k) {
                // Swaps the channel and kernel axes within one output's row. With in = 2, kernel =
                // 3 and o = 0, the weight for i = 1, k = 0 moves from index 3 to index 1.
                c.weight.data[o * c.kernel * c.in + k * c.in + i] =
                    w.data[(o * c.in + i) * c.kernel + k];
            }
        }
    }
    return c;
}

Tensor conv1d(const Tensor& x, const Conv1d& conv) {
    if (x.rank() != 2 || x.dim(1) != conv.in) {
        throw std::invalid_argument("conv1d: input " + x.shape_text() + " does not have " +
                                    std::to_string(conv.in) + " channels");
    }
    size_t t_in = x.dim(0);
    // output_length subtracts the kernel in unsigned arithmetic, which would wrap round for a
    // shorter input.
    if (t_in + 2 * conv.pad < conv.kernel)
        throw std::invalid_argument("conv1d: input too short");
    size_t t_out = conv.output_length(t_in);
    size_t width = conv.kernel * conv.in;
    // Columns: row t holds the kernel's input window, kernel-major, zeros where padded.
    std::vector<float> cols(t_out * width, 0.0f);
    parallel_for(t_out, 64, [&](size_t b, size_t e) {
        for (size_t t = b; t < e; ++t) {
            for (size_t k = 0; k < conv.kernel; ++k) {
                // Signed, because padding puts the first sources before the start. With t_in = 10,
                // kernel 3, stride 2 and pad 1 there are 5 outputs; the first reads steps -1, 0, 1
                // and the last 7, 8, 9. Steps outside the input are skipped and stay zero.
                long src = static_cast<long>(t * conv.stride + k) - static_cast<long>(conv.pad);
                if (src < 0 || src >= static_cast<long>(t_in))
                    continue;
                std::memcpy(&cols[t * width + k * conv.in], x.row(static_cast<size_t>(src)),
                            conv.in * sizeof(float));
            }
        }
    });
    Tensor y({t_out, conv.out});
    float beta = 0.0f;
    if (!conv.bias.empty()) {
        for (size_t t = 0; t < t_out; ++t)
            std::memcpy(y.row(t), conv.bias.data(), conv.out * 4);
        beta = 1.0f;
    }
    // Each window is now one row in the same kernel-major order as a weight row, so a single
    // product yields every output step and channel.
    gemm_nt(t_out, conv.out, width, 1.0f, cols.data(), width, conv.weight.ptr(), width, beta,
            y.ptr(), conv.out);
    return y;
}

}  // namespace quillet::nn

#include "engines/nn/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engines/nn/ops.h"
#include "engines/nn/threads.h"

namespace quillet::nn {

KvCache::KvCache(size_t dim, size_t capacity) : dim_(dim) {
    k_.reserve(dim * capacity);
    v_.reserve(dim * capacity);
}

void KvCache::append(const float* k, size_t ldk, const float* v, size_t ldv, size_t rows) {
    k_.resize((length_ + rows) * dim_);
    v_.resize((length_ + rows) * dim_);
    for (size_t r = 0; r < rows; ++r) {
        std::memcpy(&k_[(length_ + r) * dim_], k + r * ldk, dim_ * sizeof(float));
        std::memcpy(&v_[(length_ + r) * dim_], v + r * ldv, dim_ * sizeof(float));
    }
    length_ += rows;
}

namespace {

// Query rows per task of the blocked path: a block's scores (rows x keys) stay in the cache
// between the two products and the softmax.
constexpr size_t QUERY_BLOCK = 128;

// Full (non-causal) attention over many queries, as in the encoder: every (head, block of
// queries) is an independent task, spread over our threads with single-threaded products.
// Per-head products with OpenBLAS's own threading leave its threads idle through every
// softmax and scale badly for the thin (64-wide) shapes of attention.
void blocked_full_attention(const float* q, size_t ldq, size_t tq, const float* k, size_t ldk,
                            const float* v, size_t ldv, size_t tk, size_t heads, size_t head_dim,
                            float scale, float* out, size_t ldo) {
    const size_t blocks = (tq + QUERY_BLOCK - 1) / QUERY_BLOCK;
    BlasOnCallingThread single;
    parallel_for(heads * blocks, 1, [&](size_t begin, size_t end) {
        std::vector<float> scores(QUERY_BLOCK * tk);
        for (size_t task = begin; task < end; ++task) {
            const size_t off = (task / blocks) * head_dim;
            const size_t row = (task % blocks) * QUERY_BLOCK;
            const size_t rows = std::min(QUERY_BLOCK, tq - row);
            gemm_nt(rows, tk, head_dim, scale, q + row * ldq + off, ldq, k + off, ldk, 0.0f,
                    scores.data(), tk);
            softmax_rows_serial(scores.data(), rows, tk, tk);
            gemm_nn(rows, head_dim, tk, 1.0f, scores.data(), tk, v + off, ldv, 0.0f,
                    out + row * ldo + off, ldo);
        }
    });
}

}  // namespace

void attention(const float* q, size_t ldq, size_t tq, const float* k, size_t ldk, const float* v,
               size_t ldv, size_t tk, size_t heads, size_t head_dim, bool causal, size_t q_offset,
               float* out, size_t ldo) {
    if (tq == 0)
        return;
    if (tk == 0)
        throw std::invalid_argument("attention: no keys");
    if (causal && q_offset + tq > tk) {
        throw std::invalid_argument("attention: causal queries reach past the last key (" +
                                    std::to_string(q_offset + tq) + " > " + std::to_string(tk) +
                                    ")");
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    if (!causal && tq >= 2 * QUERY_BLOCK) {
        blocked_full_attention(q, ldq, tq, k, ldk, v, ldv, tk, heads, head_dim, scale, out, ldo);
        return;
    }
    std::vector<float> scores(tq * tk);
    for (size_t h = 0; h < heads; ++h) {
        size_t off = h * head_dim;
        gemm_nt(tq, tk, head_dim, scale, q + off, ldq, k + off, ldk, 0.0f, scores.data(), tk);
        if (causal) {
            // Rows differ in how many keys they see; each row's tail is masked to zero.
            for (size_t i = 0; i < tq; ++i)
                softmax_rows(&scores[i * tk], 1, tk, q_offset + i + 1);
        } else {
            softmax_rows(scores.data(), tq, tk, tk);
        }
        gemm_nn(tq, head_dim, tk, 1.0f, scores.data(), tk, v + off, ldv, 0.0f, out + off, ldo);
    }
}

}  // namespace quillet::nn

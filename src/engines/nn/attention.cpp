#include "engines/nn/attention.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engines/nn/ops.h"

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

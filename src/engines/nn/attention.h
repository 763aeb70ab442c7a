#pragma once
// Multi-head scaled dot-product attention, and the key/value cache that lets a decoder
// attend over everything it has produced without recomputing it.
//
// Threading: attention() is reentrant. A KvCache belongs to one decoding run (one thread).
#include <cstddef>
#include <vector>

namespace quillet::nn {

// Keys and values of the positions seen so far, each [length, dim] row-major.
class KvCache {
  public:
    explicit KvCache(size_t dim = 0, size_t capacity = 0);
    void append(const float* k, size_t ldk, const float* v, size_t ldv, size_t rows);
    void clear() { length_ = 0; }
    size_t length() const { return length_; }
    size_t dim() const { return dim_; }
    const float* keys() const { return k_.data(); }
    const float* values() const { return v_.data(); }

  private:
    size_t dim_;
    size_t length_ = 0;
    std::vector<float> k_, v_;
};

// out[tq, heads*head_dim] = softmax(Q K^T / sqrt(head_dim)) V, per head. Row i of q is the
// query at absolute position q_offset + i; with `causal`, it sees keys 0..q_offset+i only.
// Each matrix is row-major with its own row stride (so fused Q/K/V projections are read
// in place).
void attention(const float* q, size_t ldq, size_t tq, const float* k, size_t ldk, const float* v,
               size_t ldv, size_t tk, size_t heads, size_t head_dim, bool causal, size_t q_offset,
               float* out, size_t ldo);

}  // namespace quillet::nn

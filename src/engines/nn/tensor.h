#pragma once
// Dense float32 tensors in row-major order: the one value type of the inference engines.
//
// Ownership: a Tensor owns its elements. Threading: no internal synchronisation; a tensor
// that is only read (model weights) may be shared by any number of threads.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace quillet::nn {

struct Tensor {
    std::vector<size_t> shape;
    std::vector<float> data;

    Tensor() = default;
    explicit Tensor(std::vector<size_t> dims) : shape(std::move(dims)), data(count(shape), 0.0f) {}
    Tensor(std::initializer_list<size_t> dims) : Tensor(std::vector<size_t>(dims)) {}

    static size_t count(const std::vector<size_t>& dims) {
        size_t n = 1;
        for (size_t d : dims)
            n *= d;
        return n;
    }
    size_t size() const { return data.size(); }
    size_t rank() const { return shape.size(); }
    size_t dim(size_t i) const { return shape.at(i); }
    // For a matrix view: the first dimension, and the product of the others.
    size_t rows() const { return shape.empty() ? 1 : shape[0]; }
    size_t cols() const { return shape.empty() ? 1 : size() / shape[0]; }
    float* ptr() { return data.data(); }
    const float* ptr() const { return data.data(); }
    float* row(size_t r) { return data.data() + r * cols(); }
    const float* row(size_t r) const { return data.data() + r * cols(); }
    std::string shape_text() const;
};

}  // namespace quillet::nn

/*
 * Formats a shape for error messages: {2, 3} gives "[2, 3]" and no dimensions give "[]".
 */
#include "engines/nn/tensor.h"

namespace quillet::nn {

std::string Tensor::shape_text() const {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i)
            s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

}  // namespace quillet::nn

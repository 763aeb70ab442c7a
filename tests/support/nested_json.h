#pragma once
// JSON text nested to a chosen depth, built as text: building it as a value would need the
// recursion that deep nesting overflows.
#include <string>

namespace quillet::testing {

// `levels` arrays ("[[[1]]]") or objects ({"a": {"a": 1}}) around the value 1.
inline std::string nested_json(int levels, bool objects = false) {
    std::string text;
    text.reserve(static_cast<size_t>(levels) * 6 + 1);
    for (int i = 0; i < levels; ++i)
        text += objects ? "{\"a\": " : "[";
    text += "1";
    text.append(static_cast<size_t>(levels), objects ? '}' : ']');
    return text;
}

}  // namespace quillet::testing

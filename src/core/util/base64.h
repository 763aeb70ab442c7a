#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of raw bytes.
#include <string>
#include <string_view>

namespace quillet::base64 {

std::string encode(std::string_view bytes);

}  // namespace quillet::base64

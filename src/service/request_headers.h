#pragma once
// Reading the dictation headers a client sends: Base64 of UTF-8 text (X-Custom-Prompt,
// X-Vocab), language codes, flags. Anything malformed becomes a BadRequest that the
// service answers with 400 and the reason.
//
// Threading: pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace quillet::service {

class BadRequest : public Error {
public:
    using Error::Error;
};

// Standard Base64 (padding optional, no white space inside) decoded and checked to be
// UTF-8. Throws BadRequest naming `header`.
std::string decode_base64_text(std::string_view value, std::string_view header);

bool is_valid_utf8(std::string_view s);

// A language code such as "en", "pt-BR" or "auto" (letters, digits and "-", 2 to 16
// characters), lower-cased; empty input gives empty. Throws BadRequest naming `header`.
std::string language_header(const std::optional<std::string>& value, std::string_view header);

// X-Cleanup: absent or anything but "false"/"0"/"no"/"off" means on.
bool cleanup_header(const std::optional<std::string>& value);

}  // namespace quillet::service

#include "core/util/base64.h"

#include <openssl/evp.h>

namespace quillet::base64 {

std::string encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock writes one line with padding, and a terminating NUL we leave out.
    std::string buffer(out.size() + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

}  // namespace quillet::base64

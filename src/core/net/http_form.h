#pragma once
// The form body of one request (URL-encoded or multipart/form-data), read through
// libmicrohttpd's post processor into the request's `form` and `files`. Only the HTTP server
// uses it; it refuses what a handler could not trust: a body that stops before its end, or
// one that gives a field name twice.
#include <microhttpd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/net/http_server.h"

namespace quillet::net {

class FormReader {
public:
    // Fills `request`, which must outlive the reader. `declared` is the body's Content-Length,
    // already within the route's limit (0 when not given).
    FormReader(ServerRequest& request, size_t declared) : request_(request), declared_(declared) {}
    ~FormReader();
    FormReader(const FormReader&) = delete;
    FormReader& operator=(const FormReader&) = delete;

    // Starts reading; false when the request's Content-Type is neither form type.
    bool open(MHD_Connection* connection);
    // Reads the next piece of the body. A refusal ends the form: later pieces need no reading.
    std::optional<std::string> feed(const char* data, size_t size);
    // After the last piece: why the form cannot be used, or nothing when it is whole.
    std::optional<std::string> finish();

private:
    static MHD_Result on_part(void* cls, MHD_ValueKind, const char* key, const char* filename,
                              const char* content_type, const char* transfer_encoding,
                              const char* data, uint64_t off, size_t size);
    MHD_Result take(const char* key, const char* filename, const char* content_type,
                    const char* data, uint64_t off, size_t size);
    std::string refusal() const;

    ServerRequest& request_;
    size_t declared_;
    MHD_PostProcessor* post_ = nullptr;
    bool multipart_ = false;        // multipart/form-data, not URL-encoded
    bool upload_reserved_ = false;  // the body's one up-front allocation is spent
    bool parts_seen_ = false;       // the post processor has delivered a field
    unsigned pieces_ = 0;           // pieces of the body given to the post processor
    // The last call opened `opened_field_` in piece `opened_in_` without any of its bytes.
    bool opened_empty_ = false;
    std::string opened_field_;
    unsigned opened_in_ = 0;
    std::string refusal_;  // why take() refused the form, when it said why
};

}  // namespace quillet::net

#include "core/net/http_form.h"

#include <exception>

#include "core/util/text.h"

namespace quillet::net {

namespace {

constexpr size_t POST_BUFFER_BYTES = 16 * 1024;

}  // namespace

FormReader::~FormReader() {
    if (post_) MHD_destroy_post_processor(post_);
}

bool FormReader::open(MHD_Connection* connection) {
    post_ = MHD_create_post_processor(connection, POST_BUFFER_BYTES, &FormReader::on_part, this);
    if (!post_) return false;
    // The value the post processor chose its parser by.
    const char* type =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    multipart_ = type && text::starts_with(text::to_lower_ascii(type), "multipart/form-data");
    return true;
}

std::optional<std::string> FormReader::feed(const char* data, size_t size) {
    ++pieces_;
    if (MHD_post_process(post_, data, size) != MHD_YES) return refusal();
    return std::nullopt;
}

// The post processor holds back the bytes that might begin a boundary until it sees what
// follows them, so a multipart body that stops early would reach the handler with its last
// part cut short if the handler ran before this; only the library's verdict at teardown tells.
std::optional<std::string> FormReader::finish() {
    if (!multipart_) {
        // A URL-encoded body has no end mark of its own; the post processor ends its last
        // field at a line end and, without one, drops a last field that has no '='.
        if (auto refused = feed("\n", 1)) return refused;
    }
    MHD_Result whole = MHD_destroy_post_processor(post_);
    post_ = nullptr;
    if (whole != MHD_YES) {
        // A URL-encoded body that has had its line end can only be left inside an escape.
        return multipart_ ? "The form data ended before its closing boundary"
                          : "The form data ended inside a %-escape";
    }
    // Whatever comes before the first boundary is a preamble to skip, so a body that never
    // reaches one (empty, cut inside it, or framed by another boundary) looks finished.
    if (multipart_ && !parts_seen_) {
        return "The form data has no part delimited by the boundary its Content-Type names";
    }
    return std::nullopt;
}

MHD_Result FormReader::on_part(void* cls, MHD_ValueKind, const char* key, const char* filename,
                               const char* content_type, const char*, const char* data,
                               uint64_t off, size_t size) {
    return static_cast<FormReader*>(cls)->take(key, filename, content_type, data, off, size);
}

MHD_Result FormReader::take(const char* key, const char* filename, const char* content_type,
                            const char* data, uint64_t off, size_t size) {
    parts_seen_ = true;
    // Offset 0 starts a field, but for one case: the post processor opens a field with an
    // empty call when none of its bytes have arrived, and they then come with a later piece of
    // the body, again at offset 0. (An empty field followed by a namesake whose bytes begin a
    // new piece looks the same, and is taken for one field.)
    bool resumes = key && off == 0 && size > 0 && opened_empty_ && opened_in_ != pieces_ &&
                   opened_field_ == key;
    opened_empty_ = key && off == 0 && size == 0;
    if (!key) return MHD_YES;
    // Nothing may be thrown back through the C library: a failure ends the form as malformed.
    try {
        if (opened_empty_) {
            opened_field_ = key;
            opened_in_ = pieces_;
        }
        // A second part under a name already given would be appended to the first one's
        // value, making two uploads one.
        if (off == 0 && !resumes && (request_.files.count(key) || request_.form.count(key))) {
            refusal_ = std::string("The form field \"") + key + "\" appears more than once";
            return MHD_NO;
        }
        if (filename) {
            UploadedFile& file = request_.files[key];
            if (file.filename.empty()) {
                file.filename = filename;
                file.content_type = content_type ? content_type : "";
                // One allocation for the upload instead of a doubling series of copies; only
                // for the first file, or a body of many tiny parts would reserve its whole
                // length once per part.
                if (!upload_reserved_) {
                    file.data.reserve(declared_);
                    upload_reserved_ = true;
                }
            }
            file.data.append(data, size);
        } else {
            request_.form[key].append(data, size);
        }
    } catch (const std::exception&) {
        return MHD_NO;
    }
    return MHD_YES;
}

std::string FormReader::refusal() const {
    return refusal_.empty() ? "Malformed form body" : refusal_;
}

}  // namespace quillet::net

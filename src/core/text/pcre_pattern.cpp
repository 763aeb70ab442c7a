// Compiles a pattern once in the constructor, then answers each find() from that compiled code,
// with match data made and freed inside the call. The header's for_each() repeats find() and
// relies on next_char() to step past empty matches. The width macro must come before pcre2.h,
// which uses it to pick the 8-bit function names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/text/pcre_pattern.h"

#include <pcre2.h>

#include <fmt/format.h>

namespace quillet::text {

struct PcrePattern::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }
};

namespace {
std::string pcre_message(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    // A negative result, such as for a message too long for buf, leaves only the number to report;
    // otherwise n is the length without the closing zero.
    if (n < 0)
        return fmt::format("PCRE2 error {}", code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}
}  // namespace

PcrePattern::PcrePattern(std::string_view pattern)
    : source_(pattern), impl_(std::make_unique<Impl>()) {
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    impl_->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &err_offset, nullptr);
    if (!impl_->code) {
        throw PatternError(fmt::format("invalid regular expression at offset {} ({}): {}",
                                       err_offset, pcre_message(err), source_));
    }
    // JIT is an optimisation only: when the library was built without it, the
    // interpreter gives the same results.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

PcrePattern::~PcrePattern() = default;
PcrePattern::PcrePattern(PcrePattern&&) noexcept = default;
PcrePattern& PcrePattern::operator=(PcrePattern&&) noexcept = default;

std::optional<ByteSpan> PcrePattern::find(std::string_view subject, size_t from) const {
    // from == subject.size() is let through, since an empty match can still lie at the very end.
    if (from > subject.size())
        return std::nullopt;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (!md)
        throw PatternError("out of memory for a regular-expression match");
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         from, 0, md, nullptr);
    std::optional<ByteSpan> out;
    if (rc >= 0) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        out = ByteSpan{ov[0], ov[1]};
    }
    // out already holds copies of the offsets, so md can be freed here, before the throw below
    // would leak it.
    pcre2_match_data_free(md);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        throw PatternError(fmt::format("regular-expression match failed: {}", pcre_message(rc)));
    }
    return out;
}

// For "é1" (bytes C3 A9 31) index 0 gives 2. At i == s.size() the result is size + 1, which ends
// the loop in for_each().
size_t PcrePattern::next_char(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
        ++i;
    return i;
}

}  // namespace quillet::text

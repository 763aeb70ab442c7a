#pragma once
// A compiled PCRE2 pattern for UTF-8 text. Compiled once (with JIT when the library has
// it) and then shared: matching allocates its own match data, so one PcrePattern may be
// used from any number of threads at once.
//
// Patterns are compiled with UTF and UCP: \d, \s, \w and \b follow Unicode properties
// while explicit ranges such as A-Z stay ASCII. Text that is not valid UTF-8 is matched
// as far as it is valid rather than rejected (PCRE2_MATCH_INVALID_UTF).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace quillet::text {

class PatternError : public Error {
  public:
    using Error::Error;
};

struct ByteSpan {
    size_t start = 0;  // byte offset of the first matched byte
    size_t end = 0;    // byte offset one past the last matched byte
};

class PcrePattern {
  public:
    // Throws PatternError with PCRE2's message and the offending offset.
    explicit PcrePattern(std::string_view pattern);
    ~PcrePattern();
    PcrePattern(PcrePattern&&) noexcept;
    PcrePattern& operator=(PcrePattern&&) noexcept;
    PcrePattern(const PcrePattern&) = delete;
    PcrePattern& operator=(const PcrePattern&) = delete;

    // The first match at or after byte `from`, or nothing.
    std::optional<ByteSpan> find(std::string_view subject, size_t from = 0) const;

    // Calls f(ByteSpan) for every non-overlapping match from left to right.
    template <typename F>
    void for_each(std::string_view subject, F&& f) const {
        size_t from = 0;
        while (from <= subject.size()) {
            auto m = find(subject, from);
            if (!m)
                break;
            f(*m);
            // An empty match must still make progress; skip one whole UTF-8 character.
            from = m->end > m->start ? m->end : next_char(subject, m->end);
        }
    }

    const std::string& source() const { return source_; }

  private:
    static size_t next_char(std::string_view s, size_t i);
    struct Impl;
    std::string source_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::text

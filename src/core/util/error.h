#pragma once
// The one base of every error this program raises. Subsystems derive their own kinds
// (connection, HTTP status, time-out, ProviderError, ...) so that a thread's top-level
// handler can report any of them by message.
#include <stdexcept>
#include <string>

namespace quillet {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quillet

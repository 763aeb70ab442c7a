#pragma once
// Sets or clears an environment variable for one test and puts the old state back after.
// Tests only; not for use while other threads read the environment.
#include <cstdlib>
#include <optional>
#include <string>

namespace quillet::testing {

class ScopedEnv {
  public:
    // `value` nullptr clears the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // The current value, or "(unset)".
    std::string value() const {
        const char* v = std::getenv(name_);
        return v ? v : "(unset)";
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace quillet::testing

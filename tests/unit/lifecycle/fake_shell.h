#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/shell/desktop_shell.h"

namespace quillet::testing {

// Records every alert and notification in order.
class RecordingShell : public DesktopShell {
  public:
    struct Call {
        std::string kind, title, subtitle, message;
    };
    void notify(const std::string& title, const std::string& subtitle,
                const std::string& message) override {
        std::lock_guard lock(mu_);
        calls_.push_back({"notify", title, subtitle, message});
    }
    void alert_detached(const std::string& title, const std::string& message) override {
        std::lock_guard lock(mu_);
        calls_.push_back({"alert", title, "", message});
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};

}  // namespace quillet::testing

#pragma once
// The frontmost application on macOS, for the remote-desktop rules: its bundle identifier
// (NSWorkspace) and the title of its focused window (the Accessibility interface, asked
// only when the rules need it). The application is taken once, when the object is made.
//
// Threading: one object per question, used on one thread; any thread may make one.
#include <sys/types.h>

#include "core/delivery/remote_detect.h"

namespace quillet::mac {

class FrontmostApp final : public FrontmostWindow {
  public:
    FrontmostApp();
    bool exists() override { return exists_; }
    std::string app_id() override { return bundle_id_; }
    // nullopt when the focused window or its title cannot be read (no Accessibility grant,
    // no window).
    std::optional<std::string> title() override;

  private:
    bool exists_ = false;
    std::string bundle_id_;
    pid_t pid_ = 0;
};

}  // namespace quillet::mac

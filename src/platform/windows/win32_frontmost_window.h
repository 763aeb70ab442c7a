#pragma once
// The foreground window on Windows, for the remote-desktop rules: its process's executable
// file name and its title. The window is taken once, when the object is made, so the
// rules' questions all concern the same window; each question is asked only when the
// rules need it.
//
// Threading: one object per question, used on one thread; any thread may make one.
#include "core/delivery/remote_detect.h"

struct HWND__;

namespace quillet::windows {

class Win32FrontmostWindow final : public FrontmostWindow {
  public:
    Win32FrontmostWindow();
    bool exists() override;
    // The file name of the process image ("mstsc.exe"); empty when the process cannot be
    // opened (QueryFullProcessImageNameW needs only limited query rights, so this works for
    // elevated windows too).
    std::string app_id() override;
    std::optional<std::string> title() override;

  private:
    HWND__* window_;
};

}  // namespace quillet::windows

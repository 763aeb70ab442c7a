#pragma once
// The Windows clipboard's Unicode text (CF_UNICODETEXT), UTF-8 on our side.
//
// The clipboard is open to one program at a time, so opening it is retried briefly before
// a read or write gives up. Each write opens the clipboard for a message-only window made
// for that write alone and destroyed right after: the written data stays on the clipboard,
// and no window of ours is left for other programs to send clipboard messages to while
// nothing pumps them. Dictated text is marked so that the clipboard history and clipboard
// managers that follow the convention leave it out.
//
// Threading: every member may be called from any thread; calls do not overlap their
// clipboard access (the system serialises opening the clipboard).
#include "core/delivery/paste.h"
#include "core/util/clock.h"

namespace quillet::windows {

class Win32Clipboard final : public Clipboard {
  public:
    explicit Win32Clipboard(Clock& clock) : clock_(clock) {}

    std::optional<std::string> get_text() override;
    void set_text(const std::string& text) override;
    // Windows does not tell us when another program reads the clipboard: waits, false.
    bool wait_until_read(double timeout) override;

  private:
    Clock& clock_;
};

}  // namespace quillet::windows

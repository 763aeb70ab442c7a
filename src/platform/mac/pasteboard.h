#pragma once
// The macOS members of the paste sequence: the general pasteboard's plain text, the
// Command+V key events posted from one HID-system event source, and the two grants that
// synthetic key events need.
//
// Threading: every member may be called from any thread (the paste runs on the thread
// that finished the work); one QuartzKeyPoster serves all pastes of the process.
#include "core/delivery/paste.h"
#include "core/util/clock.h"

struct __CGEventSource;

namespace quillet::mac {

// NSPasteboard's string type, UTF-8 on our side. Text written here is marked with the
// nspasteboard.org "transient" type, which clipboard managers honour by not recording it.
class PasteboardClipboard final : public Clipboard {
  public:
    explicit PasteboardClipboard(Clock& clock) : clock_(clock) {}
    std::optional<std::string> get_text() override;
    void set_text(const std::string& text) override;
    // The pasteboard does not tell us when another program reads it: waits, false.
    bool wait_until_read(double timeout) override;

  private:
    Clock& clock_;
};

// CGEventCreateKeyboardEvent + CGEventSetFlags + CGEventPost at the annotated session tap.
class QuartzKeyPoster final : public MacKeyPoster {
  public:
    QuartzKeyPoster();
    ~QuartzKeyPoster() override;
    QuartzKeyPoster(const QuartzKeyPoster&) = delete;
    QuartzKeyPoster& operator=(const QuartzKeyPoster&) = delete;
    void post(int keycode, bool down, bool command_flag) override;

  private:
    __CGEventSource* source_;
};

// AXIsProcessTrusted and CGPreflightListenEventAccess (neither shows a prompt).
class SystemPermissions final : public MacPermissions {
  public:
    bool accessibility() override;
    bool input_monitoring() override;
};

}  // namespace quillet::mac

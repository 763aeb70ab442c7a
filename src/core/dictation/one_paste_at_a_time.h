#pragma once
// Lets one paste run at a time. Dictations, history replays and phone deliveries each
// finish on their own thread; two pastes that overlapped would each save the other's text
// as "the old clipboard", paste it, and put it back, so the wrong text landed and the
// user's own clipboard was lost for good.
//
// Threading: paste() may be called from any worker thread; later callers wait for the
// running paste to finish. Not from the GUI thread: a paste waits for the GUI thread to do
// its clipboard work, so a GUI thread waiting here would never let it finish.
// Ownership: `inner` outlives this object.
#include <mutex>
#include <string>

#include "core/dictation/ports.h"

namespace quillet::dictation {

class OnePasteAtATime final : public Paster {
public:
    explicit OnePasteAtATime(Paster& inner) : inner_(inner) {}
    void paste(const std::string& text, bool restore_clipboard) override {
        std::lock_guard lock(mu_);
        inner_.paste(text, restore_clipboard);
    }

private:
    Paster& inner_;
    std::mutex mu_;
};

}  // namespace quillet::dictation

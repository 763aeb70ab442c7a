#pragma once
// Lets one paste run at a time. Dictations, history replays and phone deliveries each
// finish on their own thread; two pastes that overlapped would each save the other's text
// as "the old clipboard", paste it, and put it back, so the wrong text landed and the
// user's own clipboard was lost for good.
//
// Threading: paste() may be called from any thread; later callers wait for the running
// paste to finish. Ownership: `inner` outlives this object.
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

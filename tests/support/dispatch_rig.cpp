/*
 * Builds a dispatch on top of the fakes and drives it from a text script. Each event goes to a
 * callback or to the scheduler, then the started threads are joined, so a test sees settled state
 * before the next event. Status output accumulates in one stream and is cut back into separate
 * lines on request.
 */
#include "support/dispatch_rig.h"

#include <sstream>

namespace quillet::testing {

DispatchRig::DispatchRig(bool double_tap_lock, bool sound_on) {
    config.set("sound_on", sound_on);
    config.set("sample_rate", 16000);
    std::set<unsigned> hotkeys{PRIMARY, SECONDARY};
    // With double_tap_lock off, the hotkeys stay the same and only the set of lock keys is empty.
    std::set<unsigned> lock_keys = double_tap_lock ? hotkeys : std::set<unsigned>{};
    cb = dictation::_make_dispatch(
        dictation::DispatchContext{config, recorder, cues, lock_state, scheduler, threads, status,
                                   run.fn(), [this] { ++mic_alerts; }},
        hotkeys, lock_keys);
}

void DispatchRig::script(const std::string& events) {
    std::istringstream in(events);
    std::string ev;
    while (in >> ev) {
        // "W0.5" splits into 'W' and "0.5". A bare "B" yields an empty argument, which its case
        // does not read.
        const std::string arg = ev.substr(1);
        switch (ev[0]) {
            case 'P':
                cb.on_press(static_cast<unsigned>(std::stoul(arg)));
                break;
            case 'R':
                cb.on_release(static_cast<unsigned>(std::stoul(arg)));
                break;
            case 'W':
                scheduler.advance(std::stod(arg));
                break;
            case 'B':
                break_results.push_back(cb.break_lock());
                break;
            default:
                throw std::invalid_argument("unknown script event " + ev);
        }
        threads.join_all();
    }
}

std::vector<std::string> DispatchRig::status_lines() const {
    const std::string all = out.str();
    const std::string mark = "\r\x1b[K";
    std::vector<std::string> lines;
    size_t pos = all.find(mark);
    // Each text runs from one mark to the next, or to the end of the stream; anything before the
    // first mark is skipped. Mark, "A", mark, "B", newline gives "A" and "B".
    while (pos != std::string::npos) {
        size_t next = all.find(mark, pos + mark.size());
        std::string text =
            all.substr(pos + mark.size(),
                       next == std::string::npos ? std::string::npos : next - pos - mark.size());
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        lines.push_back(text);
        pos = next;
    }
    return lines;
}

}  // namespace quillet::testing

/*
 * Plays other X clients in tests: one that pastes and two that own a selection and answer for it.
 * A read sends a conversion request, then polls the connection until the owner's notify event
 * arrives and fetches the property the owner wrote. The serving side runs the reverse path: take
 * the selection, then loop over `next_request` and `answer` on a background thread until `stop_`
 * is set. After construction only that thread uses the peer; other threads see just the atomic
 * counters and the map guarded by `mu_`.
 */
#include "xcb_peer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace quillet::testing {
namespace {

constexpr auto POLL_PAUSE = std::chrono::milliseconds(2);

}  // namespace

XcbPeer::XcbPeer(bool visible) : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    if (visible) {
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c_, window_);
        // The window manager maps it asynchronously; focus it once it is viewable.
        for (int i = 0; i < 2500; ++i) {
            auto* attrs = xcb_get_window_attributes_reply(
                c_, xcb_get_window_attributes(c_, window_), nullptr);
            const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attrs);
            if (viewable) break;
            // 2500 tries with a 2 ms pause make this wait at least five seconds before it gives
            // up.
            std::this_thread::sleep_for(POLL_PAUSE);
        }
        // X refuses the focus to a window that is not viewable, hence the wait above.
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, window_, XCB_CURRENT_TIME);
    } else {
        // Never mapped: this window only serves as an address for selection requests and events.
        // An input-only window must have depth 0, which is what XCB_COPY_FROM_PARENT passes here.
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    // When the reply is back the server has handled the requests above, so the window exists for
    // other clients too.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // a round trip
}

XcbPeer::~XcbPeer() { xcb_disconnect(c_); }

xcb_atom_t XcbPeer::atom(const char* name) {
    // The 0 (only_if_exists) makes the server create an unknown name, so XCB_NONE comes back only
    // when there is no reply.
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
}

std::string XcbPeer::atom_name(xcb_atom_t a) {
    auto* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
    std::string name;
    if (r) {
        // The name in the reply is not null-terminated; its length has to be passed.
        name.assign(xcb_get_atom_name_name(r),
                    static_cast<size_t>(xcb_get_atom_name_name_length(r)));
        free(r);
    }
    return name;
}

std::optional<std::string> XcbPeer::read_clipboard(xcb_atom_t target, const char* selection) {
    const xcb_atom_t prop = atom("_QUILLET_TEST_READ");
    xcb_convert_selection(c_, window_, atom(selection), target, prop, XCB_CURRENT_TIME);
    // Polling does not send buffered requests; without the flush the owner might not be asked
    // until the time was up.
    xcb_flush(c_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        xcb_generic_event_t* ev = xcb_poll_for_event(c_);
        if (!ev) {
            std::this_thread::sleep_for(POLL_PAUSE);
            continue;
        }
        // The owner's answer comes through SendEvent, which sets the top bit of the type: 31
        // arrives as 159, and the mask turns it back into 31.
        const bool answered = (ev->response_type & ~0x80) == XCB_SELECTION_NOTIFY;
        const bool refused =
            answered && reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property == XCB_NONE;
        free(ev);
        if (!answered) continue;
        if (refused) return std::nullopt;
        // The 1 deletes the property once it is read to its end, so the next read does not find
        // old data. The length counts 32-bit units: 1 << 20 of them is 4 MiB.
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, window_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
            nullptr);
        std::string bytes;
        if (r) {
            bytes.assign(static_cast<const char*>(xcb_get_property_value(r)),
                         static_cast<size_t>(xcb_get_property_value_length(r)));
            free(r);
        }
        // An empty answer is an empty string; nullopt is kept for a refusal or a timeout.
        return bytes;
    }
    return std::nullopt;
}

void XcbPeer::own(const char* selection) {
    const xcb_atom_t a = atom(selection);
    xcb_set_selection_owner(c_, window_, a, XCB_CURRENT_TIME);
    // A round trip: the server has made us the owner before anyone is told we are.
    free(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, a), nullptr));
}

bool XcbPeer::has_focus() {
    auto* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    const bool focused = r && r->focus == window_;
    free(r);
    return focused;
}

// Polls rather than blocks, so that an idle thread notices `stop` after about one pause. Events
// other than selection requests are dropped.
std::optional<xcb_selection_request_event_t> XcbPeer::next_request(
    const std::atomic<bool>& stop) {
    while (!stop) {
        xcb_generic_event_t* ev = xcb_poll_for_event(c_);
        if (!ev) {
            std::this_thread::sleep_for(POLL_PAUSE);
            continue;
        }
        std::optional<xcb_selection_request_event_t> request;
        if ((ev->response_type & ~0x80) == XCB_SELECTION_REQUEST)
            request = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
        free(ev);
        if (request) return request;
    }
    return std::nullopt;
}

void XcbPeer::answer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t reply{};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = property;
    reply.time = request.time;
    // With an empty event mask the event goes to the client that created the requestor window,
    // whatever events it selected.
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&reply));
    // Also sends a property change queued before on this connection. The server keeps the order,
    // so the data is in place when the requestor hears of it.
    xcb_flush(c_);
}

FakeClipboardManager::FakeClipboardManager() {
    // Taken before the thread starts: the selection is owned when the constructor returns, and the
    // peer is never used by two threads at once.
    peer_.own("CLIPBOARD_MANAGER");
    thread_ = std::thread([this] { serve(); });
}

FakeClipboardManager::~FakeClipboardManager() {
    stop_ = true;
    // Waits for a request in progress, which can take a while if a save is still reading from a
    // slow owner.
    thread_.join();
}

std::map<std::string, std::string> FakeClipboardManager::saved() {
    std::lock_guard lock(mu_);
    return saved_;
}

void FakeClipboardManager::save_everything() {
    std::map<std::string, std::string> saved;
    if (auto targets = peer_.read_clipboard(peer_.atom("TARGETS"))) {
        // The answer is an array of 4-byte atoms: 12 bytes give 3 atoms.
        std::vector<xcb_atom_t> atoms(targets->size() / sizeof(xcb_atom_t));
        memcpy(atoms.data(), targets->data(), atoms.size() * sizeof(xcb_atom_t));
        for (xcb_atom_t a : atoms) {
            const std::string name = peer_.atom_name(a);
            // These targets are part of the selection protocol and hold no clipboard content.
            if (name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" ||
                name == "SAVE_TARGETS")
                continue;
            // A format that is refused or times out is left out of the map.
            if (auto bytes = peer_.read_clipboard(a)) saved[name] = *bytes;
        }
    }
    // Locked only for the swap, so `saved()` does not wait for the slow reads. The old copy is
    // replaced even if TARGETS could not be read; the map is then empty.
    std::lock_guard lock(mu_);
    saved_ = std::move(saved);
}

void FakeClipboardManager::serve() {
    const xcb_atom_t save_targets = peer_.atom("SAVE_TARGETS");
    while (auto request = peer_.next_request(stop_)) {
        // Counts refused requests too, and counts before the save, so a higher count does not mean
        // that `saved()` is up to date.
        ++requests_;
        const bool save = request->target == save_targets;
        if (save) save_everything();
        // Answered after the save, so a requestor that has its answer can rely on the copy being
        // finished. Other targets are refused.
        peer_.answer(*request, save ? request->property : XCB_NONE);
    }
}

SlowClipboardOwner::SlowClipboardOwner(std::map<std::string, std::string> formats, double delay)
    : formats_(std::move(formats)), delay_(delay) {
    peer_.own("CLIPBOARD");
    thread_ = std::thread([this] { serve(); });
}

SlowClipboardOwner::~SlowClipboardOwner() {
    stop_ = true;
    thread_.join();
}

void SlowClipboardOwner::serve() {
    xcb_connection_t* c = peer_.connection();
    const xcb_atom_t targets = peer_.atom("TARGETS");
    // Points into `formats_`, which must not change while the thread runs.
    std::map<xcb_atom_t, const std::string*> by_atom;
    for (const auto& [name, bytes] : formats_) by_atom[peer_.atom(name.c_str())] = &bytes;
    while (auto request = peer_.next_request(stop_)) {
        xcb_atom_t answered = XCB_NONE;
        if (request->target == targets) {
            // TARGETS lists itself as well: two formats give three atoms. This answer is neither
            // delayed nor counted as a read.
            std::vector<xcb_atom_t> list{targets};
            for (const auto& entry : by_atom) list.push_back(entry.first);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                                XCB_ATOM_ATOM, 32, static_cast<uint32_t>(list.size()),
                                list.data());
            answered = request->property;
        } else if (auto it = by_atom.find(request->target); it != by_atom.end()) {
            // Counted before the delay, so a test can see that a read has begun while it is still
            // unanswered.
            ++reads_;
            // The delay is in seconds and holds up the whole loop: later requests queue behind it,
            // and the destructor waits for it.
            std::this_thread::sleep_for(std::chrono::duration<double>(delay_));
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                                request->target, 8, static_cast<uint32_t>(it->second->size()),
                                it->second->data());
            answered = request->property;
        }
        // Still XCB_NONE for a target that is not offered, which refuses it.
        peer_.answer(*request, answered);
    }
}

}  // namespace quillet::testing

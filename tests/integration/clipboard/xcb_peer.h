#pragma once
// Other X clients for the clipboard tests, each on an X connection of its own: a clipboard
// manager that copies the clipboard when asked to SAVE_TARGETS, and a focused application
// that reads the clipboard the way a paste target does.
#include <xcb/xcb.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillet::testing {

// One X client with one window. Not thread-safe: each object is used by one thread at a
// time.
class XcbPeer {
  public:
    // `visible`: a mapped window that gets the input focus, as the paste target's has.
    explicit XcbPeer(bool visible);
    ~XcbPeer();
    XcbPeer(const XcbPeer&) = delete;
    XcbPeer& operator=(const XcbPeer&) = delete;

    xcb_connection_t* connection() const { return c_; }
    // Whether our window has the input focus now (a visible peer asks for it).
    bool has_focus();
    xcb_window_t window() const { return window_; }
    xcb_atom_t atom(const char* name);
    std::string atom_name(xcb_atom_t atom);
    // Asks the owner of `selection` (CLIPBOARD unless named) for `target`; what it wrote, or
    // nullopt when refused or not answered within five seconds.
    std::optional<std::string> read_clipboard(xcb_atom_t target,
                                              const char* selection = "CLIPBOARD");

    // Serving a selection: take it, wait for the next request for it (nullopt once `stop`
    // is set), and answer one: `property` holds the answer, XCB_NONE refuses.
    void own(const char* selection);
    std::optional<xcb_selection_request_event_t> next_request(const std::atomic<bool>& stop);
    void answer(const xcb_selection_request_event_t& request, xcb_atom_t property);

  private:
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
};

// Owns CLIPBOARD_MANAGER and serves requests on a thread of its own until destroyed.
class FakeClipboardManager {
  public:
    FakeClipboardManager();
    ~FakeClipboardManager();
    // Each format (by name) copied at the last SAVE_TARGETS request.
    std::map<std::string, std::string> saved();
    int requests() const { return requests_.load(); }

  private:
    void serve();
    void save_everything();

    XcbPeer peer_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::map<std::string, std::string> saved_;
    std::thread thread_;  // last: it starts at once and uses the members above
};

// Owns CLIPBOARD with the given formats and answers every request for one after `delay`,
// as a slow or busy application does; serves on a thread of its own until destroyed.
class SlowClipboardOwner {
  public:
    SlowClipboardOwner(std::map<std::string, std::string> formats, double delay);
    ~SlowClipboardOwner();
    int reads() const { return reads_.load(); }

  private:
    void serve();

    XcbPeer peer_{false};
    std::map<std::string, std::string> formats_;
    double delay_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reads_{0};
    std::thread thread_;  // last: it starts at once and uses the members above
};

}  // namespace quillet::testing

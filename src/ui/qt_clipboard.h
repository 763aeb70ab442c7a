#pragma once
// The desktop clipboard through Qt. On X11 the clipboard is served by the event loop (the
// owner answers other applications' selection requests), so every clipboard call runs on
// the GUI thread; calls from worker threads are marshalled there and wait for the answer.
//
// On X11 it also watches the selection requests other applications send for our text, so
// a paste can put the old clipboard back as soon as the target has read the new one. Only
// requests from the X client that has the input focus count as the target's: a clipboard
// manager reading every new clipboard is not the paste target, and restoring on its read
// would paste the old contents. Where the focus cannot be told (none, or pointer-root),
// any reader counts.
// Dictated text is marked with the clipboard-manager hint that asks managers not to keep
// it in their history (x-kde-passwordManagerHint), since dictations can be private.
// save_all copies every format the owner offers, except the X11 protocol targets and, of
// several image encodings of one picture, all but one (PNG where offered): each encoding
// is a separate conversion by the owner before every paste, and one is enough to paste.
// restore_all leaves the clipboard alone when something else was copied after our text.
//
// One object serves one X11 selection: CLIPBOARD, or PRIMARY (what a mouse selection holds,
// and what the xterm family pastes from the keyboard).
//
// Threading: every member is safe from any thread while the Qt event loop runs. Create the
// object on the GUI thread after the QGuiApplication exists; it lives as long as the app.
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/delivery/paste.h"

class QEventLoop;

namespace quillet {

class QtClipboard final : public QObject,
                          public FullClipboard,
                          public QAbstractNativeEventFilter {
public:
    enum class Which { Clipboard, Primary };
    explicit QtClipboard(Which which = Which::Clipboard);
    ~QtClipboard() override;

    std::optional<std::string> get_text() override;
    void set_text(const std::string& text) override;
    bool wait_until_read(double timeout) override;
    std::optional<ClipboardContents> save_all() override;
    void restore_all(const ClipboardContents& contents) override;


    // For the end of the program. An X11 clipboard lives only as long as its owner, and
    // after a paste we own the user's own contents (put back). So when we own the
    // clipboard and a clipboard manager runs, ask it to keep a copy, as toolkits do at
    // exit; the event loop serves its reads meanwhile. Waits at most `timeout` seconds.
    // True when the manager confirmed. GUI thread only. (Managers keep CLIPBOARD only: the
    // PRIMARY object never hands over.)
    bool hand_over_to_manager(double timeout);

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    template <class F>
    void on_gui_thread(F&& f);
    // The X client (its resource-id base) that owns the focused window; 0 when unknown.
    unsigned focused_client() const;
    bool owns_selection() const;

    QClipboard::Mode mode_;

    // set_text has put text on since the last restore (GUI thread).
    bool text_set_ = false;
    std::mutex mu_;
    std::condition_variable read_cv_;
    std::atomic<unsigned long> reads_{0};
    bool x11_ = false;
    unsigned selection_atom_ = 0;   // CLIPBOARD or PRIMARY
    void* connection_ = nullptr;   // Qt's xcb connection (xcb is thread-safe)
    unsigned client_bits_ = 0;     // the bits of a resource id that name its client
    unsigned root_ = 0;
    std::atomic<unsigned> reader_client_{0};  // whose reads count; 0: anyone's
    unsigned our_owner_window_ = 0;            // the owner X reported after set_text
    unsigned handover_window_ = 0;             // the requestor of a running hand-over
    QEventLoop* handover_loop_ = nullptr;      // the hand-over's wait (GUI thread)
    std::atomic<int> handover_result_{0};      // 0 waiting, 1 saved, -1 refused
    // Requests for these are not reads of our text: the protocol targets and the hint.
    std::vector<unsigned> skip_atoms_;
};

}  // namespace quillet

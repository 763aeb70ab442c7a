#include "ui/qt_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "core/util/logging.h"

namespace quillet {
namespace {

unsigned intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) return 0;
    unsigned atom = reply->atom;
    free(reply);
    return atom;
}

// Targets that describe or manage the selection rather than hold its contents.
constexpr const char* PROTOCOL_TARGETS[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS",
                                            "DELETE"};

// How long saving the clipboard before a paste may take before the formats not yet read
// are given up.
constexpr qint64 SAVE_BUDGET_MS = 1000;

// The clipboard-manager hint we put on dictated text.
constexpr const char* MANAGER_HINT = "x-kde-passwordManagerHint";

// Protocol targets, and Qt's own alias for "some image", which it fills by decoding one of
// the real image formats: neither is worth copying.
bool is_protocol_format(const QString& format) {
    for (const char* target : PROTOCOL_TARGETS) {
        if (format == QLatin1String(target))
            return true;
    }
    return format == QLatin1String("application/x-qt-image");
}

// Which formats to copy: all but the protocol ones, and of the image encodings only PNG,
// or the first offered when there is no PNG.
QStringList formats_to_keep(const QStringList& offered) {
    const bool has_png = offered.contains("image/png");
    bool image_kept = false;
    QStringList keep;
    for (const QString& format : offered) {
        if (is_protocol_format(format) || keep.contains(format))
            continue;
        if (format.startsWith("image/")) {
            if (image_kept || (has_png && format != "image/png"))
                continue;
            image_kept = true;
        }
        keep.append(format);
    }
    // Read first what most targets paste, so a slow owner that runs out the save's budget
    // still leaves text, formatted text and the picture.
    std::stable_partition(keep.begin(), keep.end(), [](const QString& format) {
        return format.startsWith("text/plain") || format == "text/html" ||
               format.startsWith("image/");
    });
    return keep;
}

// The window that owns a selection now, asked of the X server itself (Qt's own idea lags
// until it has handled the server's notice).
unsigned selection_owner(xcb_connection_t* c, unsigned selection_atom) {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_atom), nullptr);
    const unsigned owner = reply ? reply->owner : XCB_NONE;
    free(reply);
    return owner;
}

}  // namespace

QtClipboard::QtClipboard(Which which)
    : mode_(which == Which::Primary ? QClipboard::Selection : QClipboard::Clipboard) {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        x11_ = x11->connection() != nullptr;
        if (x11_) {
            xcb_connection_t* c = x11->connection();
            connection_ = c;
            const xcb_setup_t* setup = xcb_get_setup(c);
            client_bits_ = ~setup->resource_id_mask;
            root_ = xcb_setup_roots_iterator(setup).data->root;
            selection_atom_ = intern(c, which == Which::Primary ? "PRIMARY" : "CLIPBOARD");
            // A clipboard manager that checks the hint before leaving our text alone has
            // not pasted it; only a read of the text itself means the target has it.
            for (const char* target : PROTOCOL_TARGETS) skip_atoms_.push_back(intern(c, target));
            skip_atoms_.push_back(intern(c, MANAGER_HINT));
            QCoreApplication::instance()->installNativeEventFilter(this);
        }
    }
}

QtClipboard::~QtClipboard() {
    if (x11_ && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

template <class F>
void QtClipboard::on_gui_thread(F&& f) {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        f();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
}

std::optional<std::string> QtClipboard::get_text() {
    std::optional<std::string> out;
    on_gui_thread([&] {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode_);
        if (!data) return;
        out = data->hasText() ? data->text().toStdString() : std::string();
    });
    return out;
}

void QtClipboard::set_text(const std::string& text) {
    on_gui_thread([&] {
        auto* data = new QMimeData;
        data->setText(QString::fromStdString(text));
        // Clipboard managers that follow this hint leave the entry out of their history.
        data->setData(MANAGER_HINT, "secret");
        QClipboard* cb = QGuiApplication::clipboard();
        cb->setMimeData(data, mode_);
        if (cb->text(mode_) != QString::fromStdString(text)) {
            throw PasteError("Could not put the text on the clipboard");
        }
        text_set_ = true;
        if (connection_)
            our_owner_window_ =
                selection_owner(static_cast<xcb_connection_t*>(connection_), selection_atom_);
    });
}

std::optional<ClipboardContents> QtClipboard::save_all() {
    std::optional<ClipboardContents> out;
    on_gui_thread([&] {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode_);
        if (!data)
            return;
        QElapsedTimer timer;
        timer.start();
        ClipboardContents contents;
        const QStringList keep = formats_to_keep(data->formats());
        // The format list is the first round trip: an owner that is hung answers nothing,
        // after Qt's 5 s, and the delay before the paste would be unexplained.
        if (keep.empty() && timer.elapsed() > SAVE_BUDGET_MS) {
            logging::get("paste")->warn(
                "The application holding the clipboard did not answer within {:.1f} s; what "
                "it holds cannot be put back after the paste",
                static_cast<double>(timer.elapsed()) / 1000.0);
        }
        for (const QString& format : keep) {
            // Each format is a round trip to the owner, and Qt waits up to 5 s for a hung
            // one; the paste and the tray wait with it. Past the budget, keep what we have:
            // at worst the format list and the first format, not every format, are waited
            // for.
            if (!contents.formats.empty() && timer.elapsed() > SAVE_BUDGET_MS) {
                logging::get("paste")->warn(
                    "The application holding the clipboard answers slowly; only {} of its {} "
                    "formats will be put back after the paste",
                    contents.formats.size(), keep.size());
                break;
            }
            const QByteArray bytes = data->data(format);
            contents.formats.emplace_back(format.toStdString(),
                                          std::string(bytes.constData(), bytes.size()));
        }
        out = std::move(contents);
    });
    return out;
}

void QtClipboard::restore_all(const ClipboardContents& contents) {
    on_gui_thread([&] {
        QClipboard* cb = QGuiApplication::clipboard();
        // Something copied since our text went on (by the user, or another program) is
        // newer than what we saved: putting the old contents back would lose it. Asked of
        // the X server, since Qt's own idea lags until it has handled the server's notice.
        const bool taken =
            connection_ ? selection_owner(static_cast<xcb_connection_t*>(connection_),
                                          selection_atom_) != our_owner_window_
                        : !owns_selection();
        const bool after_set_text = std::exchange(text_set_, false);
        if (after_set_text && taken) {
            logging::get("paste")->info(
                "The clipboard changed after the paste; leaving the new contents there");
            return;
        }
        if (contents.formats.empty()) {
            cb->clear(mode_);
            return;
        }
        auto* data = new QMimeData;
        for (const auto& [format, bytes] : contents.formats)
            data->setData(QString::fromStdString(format),
                          QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
        cb->setMimeData(data, mode_);
        const QMimeData* now = cb->mimeData(mode_);
        if (!now || !now->hasFormat(QString::fromStdString(contents.formats.front().first)))
            throw PasteError("Could not put the previous clipboard contents back");
    });
}

bool QtClipboard::owns_selection() const {
    QClipboard* cb = QGuiApplication::clipboard();
    return mode_ == QClipboard::Selection ? cb->ownsSelection() : cb->ownsClipboard();
}

unsigned QtClipboard::focused_client() const {
    if (!connection_) return 0;
    auto* c = static_cast<xcb_connection_t*>(connection_);
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const unsigned focus = reply ? reply->focus : XCB_NONE;
    free(reply);
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root_) return 0;
    return focus & client_bits_;
}

bool QtClipboard::wait_until_read(double timeout) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    reader_client_ = focused_client();
    unsigned long before = reads_.load();
    bool read = false;
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        // On the GUI thread the requests can only arrive if we keep the loop turning.
        while (!read && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            read = reads_.load() != before;
        }
    } else {
        std::unique_lock lock(mu_);
        read = read_cv_.wait_until(lock, deadline, [&] { return reads_.load() != before; });
    }
    reader_client_ = 0;
    return read;
}

bool QtClipboard::hand_over_to_manager(double timeout) {
    if (!x11_ || mode_ != QClipboard::Clipboard || !owns_selection()) return false;
    auto* c = static_cast<xcb_connection_t*>(connection_);
    const unsigned manager = intern(c, "CLIPBOARD_MANAGER");
    const unsigned save_targets = intern(c, "SAVE_TARGETS");
    const unsigned property = intern(c, "_QUILLET_SAVED");
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager), nullptr);
    const bool has_manager = owner && owner->owner != XCB_NONE;
    free(owner);
    if (!has_manager) return false;

    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    handover_result_ = 0;
    handover_window_ = window;
    xcb_convert_selection(c, window, manager, save_targets, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    // The manager now reads every format from us; only this loop can answer it. The event
    // filter ends it when the manager's answer arrives.
    QEventLoop loop;
    handover_loop_ = &loop;
    QTimer::singleShot(static_cast<int>(timeout * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    handover_loop_ = nullptr;
    handover_window_ = 0;
    xcb_destroy_window(c, window);
    xcb_flush(c);
    const int result = handover_result_.load();
    if (result != 1) {
        logging::get("paste")->warn(result == 0
                                        ? "The clipboard manager did not take the clipboard in "
                                          "time; it is lost when Quillet quits"
                                        : "The clipboard manager refused the clipboard; it is "
                                          "lost when Quillet quits");
    }
    return result == 1;
}

bool QtClipboard::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    if ((ev->response_type & ~0x80) == XCB_SELECTION_NOTIFY && handover_window_ != 0) {
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        if (notify->requestor != handover_window_) return false;
        handover_result_ = notify->property != XCB_NONE ? 1 : -1;
        if (handover_loop_) handover_loop_->quit();
        return true;
    }
    if ((ev->response_type & ~0x80) != XCB_SELECTION_REQUEST) return false;
    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
    if (req->selection != selection_atom_) return false;
    for (unsigned skip : skip_atoms_) {
        if (req->target == skip) return false;  // asking what we offer is not reading it
    }
    const unsigned reader = reader_client_.load();
    if (reader != 0 && (req->requestor & client_bits_) != reader) return false;
    {
        std::lock_guard lock(mu_);
        ++reads_;
    }
    read_cv_.notify_all();
    return false;  // Qt still answers the request
}

}  // namespace quillet

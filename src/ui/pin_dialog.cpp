/*
 * Shows the pinnable languages as checkboxes and stores the choice when the user accepts. The
 * state lives in selection_: a toggle is passed to it, its answer decides what the box shows, and
 * the saved list is read from it and not from the widgets. Boxes and rows share one index, which
 * both the search filter and the lookup by code depend on. Wheel events of the child widgets are
 * caught by an event filter and turned into steps of the list's scroll bar. run_pin_dialog()
 * leaves the configuration alone until the dialog has been accepted.
 */
#include "ui/pin_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

namespace quillet::ui {
namespace {

constexpr int WIDTH = 460;
constexpr int HEIGHT = 560;
// Topmost only briefly, so the dialog opens in front of the focused application without
// then covering every window the user switches to.
constexpr int TOPMOST_MS = 100;
// Qt gives wheel angles in eighths of a degree, and a usual notch is 15 degrees: 15 * 8 = 120.
constexpr int WHEEL_NOTCH = 120;

QFont font_of(const QWidget* widget, int point_size) {
    QFont font = widget->font();
    font.setPointSize(point_size);
    return font;
}

}  // namespace

PinDialog::PinDialog(const std::string& pinned_key, const std::vector<std::string>& stored,
                     QWidget* parent)
    : QDialog(parent), selection_(stored) {
    setWindowTitle(QString::fromStdString(tray::pin_dialog_title(pinned_key)));
    resize(WIDTH, HEIGHT);
    // Set before the first show, while no visible window can be hidden by a flag change;
    // showEvent() takes it off again.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* layout = new QVBoxLayout(this);
    // Passed with its explicit size, so the text need not end in a null character.
    auto* text = new QLabel(QString::fromUtf8(tray::PIN_DIALOG_TEXT.data(),
                                              static_cast<qsizetype>(tray::PIN_DIALOG_TEXT.size())),
                            this);
    text->setAlignment(Qt::AlignLeft);
    text->setFont(font_of(this, 10));
    layout->addWidget(text);

    auto* search_row = new QHBoxLayout;
    auto* search_label = new QLabel(QStringLiteral("Search:"), this);
    search_label->setFont(font_of(this, 10));
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setFont(font_of(this, 11));
    search_label->setBuddy(search_);
    search_row->addWidget(search_label);
    search_row->addWidget(search_, 1);
    layout->addLayout(search_row);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::StyledPanel);
    scroll_->setFrameShadow(QFrame::Sunken);
    // An always visible bar keeps the width of the rows the same when a search shortens the list.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    auto* list = new QWidget(scroll_);
    auto* list_layout = new QVBoxLayout(list);
    list_layout->setSpacing(2);
    const auto& rows = selection_.rows();
    boxes_.reserve(rows.size());
    for (const auto& row : rows) {
        auto* box = new QCheckBox(QString::fromStdString(row.native_name), list);
        box->setObjectName(QString::fromStdString("pin_" + row.code));
        box->setFont(font_of(this, 11));
        // The initial state is set before toggled is connected, so filling the list does not call
        // set_checked().
        box->setChecked(row.checked);
        box->setEnabled(row.enabled);
        // The handler outlives this loop, so it captures its own copy of the code instead of a
        // reference to the row.
        const std::string code = row.code;
        connect(box, &QCheckBox::toggled, this, [this, code, box](bool on) {
            // set_checked() answers the state the box must show. If a tick is answered with false,
            // setChecked(false) emits toggled again and this handler runs a second time with on =
            // false; it stops once answer and box agree.
            const bool state = selection_.set_checked(code, on);
            if (state != on)
                box->setChecked(state);
        });
        list_layout->addWidget(box);
        boxes_.push_back(box);
    }
    // The stretch takes up the spare height, so the few rows left by a search stay together at the
    // top.
    list_layout->addStretch(1);
    scroll_->setWidget(list);
    layout->addWidget(scroll_, 1);

    auto* buttons = new QDialogButtonBox(this);
    auto* save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    save->setObjectName(QStringLiteral("save"));
    cancel->setObjectName(QStringLiteral("cancel"));
    save->setAutoDefault(false);
    cancel->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // The filter loop below must stay after the last widget is created: findChildren() returns
    // only those that exist at that moment, and a widget added later would keep its own wheel
    // handling.
    connect(search_, &QLineEdit::textChanged, this, &PinDialog::apply_filter);
    // Every part of the window hands its wheel turns to the list (the search field and the
    // list's own viewport would otherwise keep them or scroll by three lines).
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
    search_->setFocus();
}

// Finds a box by the index of its row, whether or not the search hides it; an unknown code gives
// null.
QCheckBox* PinDialog::checkbox(const std::string& code) const {
    const auto& rows = selection_.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].code == code)
            return boxes_[i];
    }
    return nullptr;
}

// Hides boxes without touching selection_, so a language ticked earlier stays ticked while the
// search hides it.
void PinDialog::apply_filter(const QString& text) {
    const auto shown = selection_.visible_rows(text.toStdString());
    std::size_t next = 0;
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        // Walks both lists once, which needs visible_rows() in ascending order. With shown = {1,
        // 3} and five boxes, box 1 matches and moves next on, box 3 matches the second entry, and
        // 0, 2 and 4 are hidden. An index out of order would block those after it.
        const bool visible = next < shown.size() && shown[next] == i;
        if (visible)
            ++next;
        boxes_[i]->setVisible(visible);
    }
    // The scroll range follows the shown rows at once, not at the next layout pass.
    scroll_->widget()->layout()->activate();
    scroll_->verticalScrollBar()->setValue(0);
}

void PinDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (shown_once_)
        return;
    // A dialog can be shown more than once; focus, raising and the topmost timer belong to the
    // first time only.
    shown_once_ = true;
    search_->setFocus();
    raise();
    activateWindow();
    // Through the native window: changing the widget's flags would hide it, and hiding a
    // dialog inside exec() ends it.
    QTimer::singleShot(TOPMOST_MS, this, [this] {
        // The timer is bound to this dialog and does not fire once it is destroyed. The native
        // window can be absent, hence the test.
        if (QWindow* window = windowHandle())
            window->setFlag(Qt::WindowStaysOnTopHint, false);
    });
}

// A delta of 240 is two notches and moves the bar up two single steps; -120 moves it down one. The
// division drops fractions, so a turn of less than a notch, or a purely horizontal one, gives 0
// and is left to the caller. setValue() clamps at the ends, where the event is still accepted.
bool PinDialog::scroll_by_wheel(QWheelEvent* event) {
    const int notches = event->angleDelta().y() / WHEEL_NOTCH;
    if (notches == 0)
        return false;
    auto* bar = scroll_->verticalScrollBar();
    bar->setValue(bar->value() - notches * bar->singleStep());
    event->accept();
    return true;
}

void PinDialog::wheelEvent(QWheelEvent* event) {
    if (!scroll_by_wheel(event))
        QDialog::wheelEvent(event);
}

bool PinDialog::eventFilter(QObject* watched, QEvent* event) {
    // Answering true keeps the event from the child, which would otherwise scroll as well; false
    // lets the child handle it as usual.
    if (event->type() == QEvent::Wheel && watched->isWidgetType())
        return scroll_by_wheel(static_cast<QWheelEvent*>(event));
    return QDialog::eventFilter(watched, event);
}

bool run_pin_dialog(Config& config, const std::string& pinned_key,
                    const std::optional<std::filesystem::path>& config_path, QWidget* parent) {
    PinDialog dialog(pinned_key, tray::stored_pinned(config, pinned_key), parent);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // A false answer means the new list was not written to disk. The function still returns true
    // after the warning, because the list is already in use and the caller's menu has to follow
    // it.
    if (!tray::save_pinned(config, pinned_key, dialog.saved_list(), config_path)) {
        QMessageBox::warning(parent, QStringLiteral("Quillet"),
                             QStringLiteral("The pinned languages are in use now, but they could "
                                            "not be written to the settings file, so they will "
                                            "be lost when Quillet quits. See the log for "
                                            "details."));
    }
    return true;
}

}  // namespace quillet::ui

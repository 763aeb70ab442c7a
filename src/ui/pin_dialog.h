#pragma once
// The pin dialog of the "Speak in" and "Translate to" submenus: a search field over a
// scrolling list of checkboxes, one per catalogue language, and "Save" / "Cancel". The rules
// (rows, search, saved list) live in core/tray/pinning; this widget draws them.
//
// Threading: GUI thread only. run_pin_dialog runs the dialog modally and returns when it is
// closed. Ownership: the dialog is owned by its caller (run_pin_dialog owns its own).
#include <QDialog>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/config.h"
#include "core/tray/pinning.h"

class QCheckBox;
class QLineEdit;
class QScrollArea;

namespace quillet::ui {

class PinDialog : public QDialog {
    Q_OBJECT
  public:
    PinDialog(const std::string& pinned_key, const std::vector<std::string>& stored,
              QWidget* parent = nullptr);

    // The list Save would store now.
    std::vector<std::string> saved_list() const { return selection_.saved_list(); }
    // Test hooks: the widgets by catalogue code, and the search field.
    QCheckBox* checkbox(const std::string& code) const;
    QLineEdit* search_field() const { return search_; }

  protected:
    void showEvent(QShowEvent* event) override;
    // The wheel scrolls the list wherever the pointer is in the window.
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void apply_filter(const QString& text);
    // Scrolls one step per wheel notch; answers whether the event was a vertical turn.
    bool scroll_by_wheel(QWheelEvent* event);

    tray::PinSelection selection_;
    QLineEdit* search_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::vector<QCheckBox*> boxes_;  // in catalogue order, parallel to selection_.rows()
    bool shown_once_ = false;
};

// Runs the pin dialog for `pinned_key` modally. On Save the new list goes into `config` in
// place, is persisted (save_config_key into `config_path`, or the usual file) and logged;
// the answer is true so the caller rebuilds its menu. Cancel or closing answers false.
bool run_pin_dialog(Config& config, const std::string& pinned_key,
                    const std::optional<std::filesystem::path>& config_path = std::nullopt,
                    QWidget* parent = nullptr);

}  // namespace quillet::ui

#pragma once
// One QApplication for the whole test program, on Qt's offscreen platform (no display is
// needed), and helpers that play the user: find the dialog that opened and press its buttons.
#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

#include <functional>
#include <string>

namespace quillet::testing {

// Creates the application on first use (the first caller's thread becomes the GUI thread).
QApplication& qt_app();

// Waits on the GUI thread, processing events, until `done` is true or `seconds` pass.
bool pump_until(const std::function<bool()>& done, double seconds);

// When the next dialog opens (a modal one, or a question that leaves the keyboard focus
// alone), runs `act` on it (on the GUI thread). Polls every 20 ms
// for at most `seconds`.
void when_dialog_opens(std::function<void(QWidget*)> act, double seconds = 10.0);

// The first button inside `w` whose text (without '&' accelerators) is `text`.
QAbstractButton* button(QWidget* w, const std::string& text);
void click(QWidget* w, const std::string& text);

}  // namespace quillet::testing

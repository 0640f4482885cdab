#pragma once

#include "common/ErrorKind.h"

#include <QMessageBox>
#include <QString>

#include <exception>

class QWidget;

// The program's name, the title of its main window and of its message boxes.
inline const QString ProgramTitle = QStringLiteral("KORVA Zelk Loader / Updater");

// The program's message boxes. Texts are shown as plain text (a device or a file may
// bring any characters); a busy cursor gives way to the normal one while a box is open.

// What to try after an error, in plain words: the advice every front-end gives for the
// error's kind (empty when there is none). sending: a file transfer was under way.
QString HintFor(ErrorKind kind, bool sending = false);
QString HintFor(std::exception_ptr error, bool sending = false);
// A message's text with the line of what to try under it (the text alone when the
// hint is empty).
QString WithHint(const QString& text, const QString& hint);

// A modal box with an OK button; returns once the operator has closed it.
void ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon = QMessageBox::Information);
// A modal question with Yes and No; true for Yes.
bool AskYesNo(QWidget* parent, const QString& text, QMessageBox::Icon icon, QMessageBox::StandardButton defaultButton);

// Shows the normal cursor while it lives, when a busy cursor is set.
class NormalCursorWhileOpen
{
public:
    NormalCursorWhileOpen();
    ~NormalCursorWhileOpen();
    NormalCursorWhileOpen(const NormalCursorWhileOpen&) = delete;
    NormalCursorWhileOpen& operator=(const NormalCursorWhileOpen&) = delete;

private:
    bool m_pushed;
};

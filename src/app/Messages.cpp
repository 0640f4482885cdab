/*
 * Both public functions go through Run, which builds the box, holds the cursor guard while it is
 * open and returns the button chosen.
 */
#include "Messages.h"

#include <QApplication>
#include <QGuiApplication>

// The decision is stored so that the destructor pops only a cursor pushed here; an unmatched pop
// would remove the caller's busy cursor.
NormalCursorWhileOpen::NormalCursorWhileOpen() : m_pushed(QGuiApplication::overrideCursor() != nullptr)
{
    if (m_pushed)
        QGuiApplication::setOverrideCursor(Qt::ArrowCursor);
}

NormalCursorWhileOpen::~NormalCursorWhileOpen()
{
    if (m_pushed)
        QGuiApplication::restoreOverrideCursor();
}

namespace {

QMessageBox::StandardButton Run(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    // The system's texts break lines with "\r\n" or "\n"; a label breaks at "\n".
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(icon, ProgramTitle, shown, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultButton);
    NormalCursorWhileOpen cursor;
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

void ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon)
{
    Run(parent, text, icon, QMessageBox::Ok, QMessageBox::Ok);
}

bool AskYesNo(QWidget* parent, const QString& text, QMessageBox::Icon icon, QMessageBox::StandardButton defaultButton)
{
    // Escape counts as No, since QMessageBox takes the only No button as its escape button.
    return Run(parent, text, icon, QMessageBox::Yes | QMessageBox::No, defaultButton) == QMessageBox::Yes;
}

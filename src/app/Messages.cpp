#include "Messages.h"

#include "common/ErrorAdvice.h"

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

QString HintFor(ErrorKind kind, bool sending)
{
    // A busy device's own text already says what to do.
    if (kind == ErrorKind::DeviceBusy)
        return {};
    return AdviceFor(kind, sending).hint;
}

QString HintFor(std::exception_ptr error, bool sending)
{
    return error ? HintFor(KindOf(error), sending) : QString();
}

QString WithHint(const QString& text, const QString& hint)
{
    if (hint.isEmpty())
        return text;
    QString shown = text;
    while (shown.endsWith(QLatin1Char('\n')) || shown.endsWith(QLatin1Char('\r')))
        shown.chop(1);
    return shown + QStringLiteral("\n\n") + hint;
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

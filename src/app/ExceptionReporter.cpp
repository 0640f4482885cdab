/*
 * Turns an exception pointer into a log entry and a modal dialog for the operator. ReportException
 * first frees the mouse and closes pop-ups, then appends the report to the log, since the dialog's
 * details say whether that worked. The dialog builds the shown text and the copied report from the
 * same strings, and its result decides whether the program's windows are closed. A failure to
 * write the log becomes a line in the details and does not replace the error being reported.
 */
#include "ExceptionReporter.h"

#include "Messages.h"

#include "common/BugReportLog.h"
#include "common/CException.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace {

// The error's type, for the details: a technician can tell a device's reason from a
// program fault.
QString TypeNameOf(std::exception_ptr error)
{
    // error must not be null, as rethrowing a null pointer is undefined; ReportException returns
    // early for that. Types derived from CException are named CException too.
    try {
        std::rethrow_exception(error);
    } catch (const CException&) {
        return QStringLiteral("CException");
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (!type)
            return QStringLiteral("unknown");
        int status = 0;
        // The demangled name is allocated with malloc, hence free as the deleter.
        // St13runtime_error becomes std::runtime_error; when demangling fails, the raw name is
        // used.
        std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
        return status == 0 && name ? QString::fromUtf8(name.get()) : QString::fromUtf8(type->name());
    }
}

CBugReportLog& Log()
{
    // Built on first use. ReportException first calls this inside its try block, so an exception
    // from the construction is caught there, and the next call tries again.
    static CBugReportLog log = CBugReportLog::UserLog();
    return log;
}

QString Displayed(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

} // namespace

TExceptionDialog::TExceptionDialog(const QString& text, const QStringList& causes, const QString& kind,
                                   const QString& logNote, QWidget* parent, const QString& hint)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("ExceptionDialog"));
    setWindowTitle(ProgramTitle);

    auto* icon = new QLabel(this);
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this).pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop);

    auto* intro = new QLabel(QStringLiteral("An error occurred:"), this);
    auto* message = new QLabel(Displayed(text.isEmpty() ? QStringLiteral("(no text)") : text), this);
    message->setObjectName(QStringLiteral("lblErrorText"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message->setMinimumWidth(360);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    QLabel* advice = nullptr;
    if (!hint.isEmpty()) {
        advice = new QLabel(hint, this);
        advice->setObjectName(QStringLiteral("lblAdvice"));
        advice->setTextFormat(Qt::PlainText);
        advice->setWordWrap(true);
        advice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    QString details;
    // The first entry is skipped, as the dialog shows the error itself above: three entries give
    // two such lines, one or none gives the line below.
    for (qsizetype i = 1; i < causes.size(); ++i)
        details += QStringLiteral("Caused by: ") + Displayed(causes[i]) + QLatin1Char('\n');
    if (causes.size() <= 1)
        details += QStringLiteral("No further cause.\n");
    details += QStringLiteral("Error kind: ") + kind + QLatin1Char('\n') + logNote;

    m_details = new QPlainTextEdit(details, this);
    m_details->setObjectName(QStringLiteral("mmoDetails"));
    m_details->setReadOnly(true);
    m_details->setAccessibleName(QStringLiteral("Details"));
    m_details->setMinimumHeight(120);
    m_details->hide();

    // The copied text holds the details even while they are hidden. An empty error text stays
    // empty here, though the label shows a placeholder.
    m_report = Displayed(text) + QLatin1Char('\n') + (hint.isEmpty() ? QString() : hint + QLatin1Char('\n')) + details;

    m_btnDetails = new QPushButton(QStringLiteral("Details >>"), this);
    m_btnDetails->setObjectName(QStringLiteral("btnDetails"));
    m_btnDetails->setCheckable(true);
    // Details, Copy and Quit give up auto-default, so that Return stays with Continue.
    m_btnDetails->setAutoDefault(false);
    auto* btnCopy = new QPushButton(QStringLiteral("Copy"), this);
    btnCopy->setObjectName(QStringLiteral("btnCopy"));
    btnCopy->setAutoDefault(false);
    auto* btnContinue = new QPushButton(QStringLiteral("Continue"), this);
    btnContinue->setObjectName(QStringLiteral("btnContinue"));
    btnContinue->setDefault(true);
    auto* btnQuit = new QPushButton(QStringLiteral("Quit"), this);
    btnQuit->setObjectName(QStringLiteral("btnQuit"));
    btnQuit->setAutoDefault(false);

    auto* texts = new QVBoxLayout;
    texts->addWidget(intro);
    texts->addWidget(message);
    if (advice)
        texts->addWidget(advice);
    texts->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addSpacing(8);
    top->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_btnDetails);
    buttons->addWidget(btnCopy);
    buttons->addStretch();
    buttons->addWidget(btnContinue);
    buttons->addWidget(btnQuit);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_details, 1);
    layout->addLayout(buttons);
    // The fixed size follows the layout's hint, so the dialog grows when the details open and
    // shrinks when they close.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(m_btnDetails, &QPushButton::toggled, this, [this](bool shown) {
        m_details->setVisible(shown);
        m_btnDetails->setText(shown ? QStringLiteral("Details <<") : QStringLiteral("Details >>"));
    });
    connect(btnCopy, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(m_report); });
    connect(btnContinue, &QPushButton::clicked, this, &QDialog::accept);
    // Quit is 2, apart from Accepted (1) and Rejected (0); closing the dialog gives Rejected and
    // so carries on like Continue.
    connect(btnQuit, &QPushButton::clicked, this, [this] { done(Quit); });
}

QString BugReportPath()
{
    return CBugReportLog::DefaultPath();
}

void ReportException(std::exception_ptr error, QWidget* parent, std::optional<QString> hint)
{
    if (!error)
        return;
    // A mouse grab or an open pop-up menu must not keep the operator from the dialog.
    if (QWidget* grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    // A pop-up that refuses to close ends the loop, which would otherwise find it again forever.
    while (QWidget* popup = QApplication::activePopupWidget())
        if (!popup->close())
            break;

    QString logNote;
    try {
        // Append returns false for a report already in the log; after a true result WriteError
        // still has to be checked.
        if (!Log().Append(CBugReportLog::FormatReport(error)))
            logNote = QStringLiteral("The same report is already in ") + BugReportPath();
        else if (!Log().WriteError().isEmpty())
            logNote = QStringLiteral("The report could not be saved: ") + Log().WriteError();
        else
            logNote = QStringLiteral("This report was added to ") + BugReportPath();
    } catch (...) {
        logNote = QStringLiteral("The report could not be saved to ") + BugReportPath();
    }

    // An unset hint means the advice for the error's kind, while a set but empty one means no
    // advice line.
    TExceptionDialog dialog(ExceptionText(error), ExceptionChain(error), TypeNameOf(error), logNote,
                            parent ? parent->window() : QApplication::activeWindow(), hint ? *hint : HintFor(error));
    int choice = 0;
    {
        NormalCursorWhileOpen cursor;
        choice = dialog.exec();
    }
    // Queued, so the windows close from the event loop and not in the middle of the caller's error
    // handling.
    if (choice == TExceptionDialog::Quit)
        QMetaObject::invokeMethod(qApp, &QApplication::closeAllWindows, Qt::QueuedConnection);
}

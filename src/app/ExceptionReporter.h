#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The exception reporter's dialog: the error's text, under it a line of what to try
// (when there is advice for the error), a Details part with the chain of causes and
// where the report was kept, and the buttons Copy, Continue and Quit.
class TExceptionDialog : public QDialog
{
    Q_OBJECT

public:
    enum Choice
    {
        Continue = QDialog::Accepted,
        Quit = 2
    };

    TExceptionDialog(const QString& text, const QStringList& causes, const QString& kind, const QString& logNote,
                     QWidget* parent, const QString& hint = {});

    // The whole report as the Copy button puts it on the clipboard.
    QString ReportText() const { return m_report; }

private:
    QString m_report;
    QPlainTextEdit* m_details;
    QPushButton* m_btnDetails;
};

// The application-wide exception handler: shows the error to the operator in the
// reporter's dialog and appends a report to bugreport.txt in the per-user data folder
// (an identical report is kept once). Quit closes the program's windows.
// Works for every kind of error, CException or not. hint: what to try; unset, the
// advice for the error's kind (none for a program fault).
void ReportException(std::exception_ptr error, QWidget* parent = nullptr, std::optional<QString> hint = {});
// Where the reports are kept.
QString BugReportPath();

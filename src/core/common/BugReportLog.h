#pragma once

#include <QSet>
#include <QString>

#include <exception>

// The file of error reports kept for support: every error the operator was shown
// by the window's reporter is appended to "bugreport.txt", newest last, and the file
// is held under a size limit by dropping the oldest reports. An identical report is
// logged once per run (the window still shows it again, so a repeated failure is
// never silent).
class CBugReportLog
{
public:
    static constexpr qint64 DefaultLimit = 100000;
    // What begins every report in the file.
    static const QString ReportMarker;

    explicit CBugReportLog(QString path, qint64 limit = DefaultLimit);
    // The log at DefaultPath: its folder is made and checked as this user's private
    // folder (common/PrivateFolder.h) before each write, and nothing is written when
    // it is not.
    static CBugReportLog UserLog();

    // Appends one report: a header line with the local date and time, then the text.
    // Returns false and writes nothing when the same text was appended before by this
    // object. A failure to write the file is not an error of the report: the text was
    // still new, so it returns true, and WriteError says why it is not in the file.
    // The file is never written through a symbolic link: a link at its path is
    // replaced by the file, and what it points to is neither read nor changed.
    bool Append(const QString& report);

    const QString& Path() const { return m_path; }
    // Why the last Append wrote nothing to the file; empty when it did.
    const QString& WriteError() const { return m_writeError; }

    // "bugreport.txt" in the user's state folder for this program.
    static QString DefaultPath();
    // The text of an error followed by each cause under it, one per line.
    static QString FormatReport(std::exception_ptr error);

private:
    QString m_path;
    qint64 m_limit;
    bool m_privateFolder = false;
    QSet<QString> m_logged;
    QString m_writeError;
};

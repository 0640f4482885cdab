#include "common/BugReportLog.h"

#include "common/CException.h"
#include "common/PrivateFolder.h"
#include "common/ReplacementFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <utility>

const QString CBugReportLog::ReportMarker = QStringLiteral("==== Zelk Loader error report ");

CBugReportLog::CBugReportLog(QString path, qint64 limit) : m_path(std::move(path)), m_limit(limit) {}

CBugReportLog CBugReportLog::UserLog()
{
    CBugReportLog log(DefaultPath());
    log.m_privateFolder = true;
    return log;
}

QString CBugReportLog::DefaultPath()
{
    QString folder;
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // The XDG state folder: data worth keeping, but not a document of the user's.
    folder = qEnvironmentVariable("XDG_STATE_HOME");
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        folder = QDir::homePath() + QStringLiteral("/.local/state");
    folder += QStringLiteral("/zelk-loader");
#else
    folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
#endif
    return folder + QStringLiteral("/bugreport.txt");
}

QString CBugReportLog::FormatReport(std::exception_ptr error)
{
    const QStringList chain = ExceptionChain(std::move(error));
    QString text = chain.value(0);
    for (qsizetype i = 1; i < chain.size(); ++i)
        text += QStringLiteral("\nCaused by: ") + chain[i];
    return text;
}

bool CBugReportLog::Append(const QString& report)
{
    if (m_logged.contains(report))
        return false;
    m_logged.insert(report);

    QByteArray entry = (ReportMarker + QDateTime::currentDateTime().toString(Qt::ISODate) + QStringLiteral(" ====\n")
                        + report + QStringLiteral("\n\n"))
                           .toUtf8();
    // A single report larger than the whole file is cut at its end.
    if (entry.size() >= m_limit)
        entry.truncate(m_limit > 1 ? m_limit - 1 : 0);

    m_writeError.clear();
    const QString folder = QFileInfo(m_path).absolutePath();
    try {
        if (m_privateFolder)
            EnsurePrivateFolder(folder);
        else
            QDir().mkpath(folder);
    } catch (const CException& e) {
        m_writeError = e.Message();
        return true;
    }

    // Only the newest part of a file that grew past the limit matters; a link or
    // anything but a regular file at the path holds no reports.
    QByteArray old = ReadPrivateFile(m_path, m_limit * 2);

    // Drop the oldest reports, whole, until the new one fits under the limit.
    const QByteArray marker = ReportMarker.toUtf8();
    qsizetype start = 0;
    while (old.size() - start + entry.size() >= m_limit) {
        const qsizetype next = old.indexOf(marker, start + 1);
        if (next < 0) {
            start = old.size();
            break;
        }
        start = next;
    }

    CReplacementFile file(m_path);
    if (!file.Open() || !file.Write(QByteArrayView(old.constData() + start, old.size() - start)) || !file.Write(entry)
        || !file.Commit())
        m_writeError =
            QStringLiteral("Cannot write \"%1\": %2.").arg(QDir::toNativeSeparators(m_path), file.ErrorString());
    return true;
}

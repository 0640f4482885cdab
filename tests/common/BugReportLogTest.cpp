/*
 * Writes reports through CBugReportLog into temporary folders and reads the files back as raw
 * bytes, so the checks see what reached the disk and not only what Append returned. Reports are
 * counted by ReportMarker, which stands at the start of each one. FormatReport and DefaultPath are
 * checked without a log object, the latter through the process environment.
 */
#include "common/BugReportLog.h"
#include "common/CException.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads the same as an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(BugReportLog, AppendsNewestLastAndSkipsRepeats)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state/zelk/bugreport.txt")); // folders made on demand
    CBugReportLog log(path);
    EXPECT_TRUE(log.Append(QStringLiteral("first")));
    EXPECT_TRUE(log.Append(QStringLiteral("second")));
    // The repeat is refused although another report came in between, so comparing with the latest
    // report alone would not be enough.
    EXPECT_FALSE(log.Append(QStringLiteral("first")));
    const QByteArray text = ReadAll(path);
    EXPECT_EQ(text.count(CBugReportLog::ReportMarker.toUtf8()), 2);
    EXPECT_LT(text.indexOf("first"), text.indexOf("second"));

    // A new run logs the same error again, after what the file holds.
    CBugReportLog nextRun(path);
    // Repeats are remembered by the object, not looked up in the file: the new object accepts
    // "first" and the count goes from 2 to 3.
    EXPECT_TRUE(nextRun.Append(QStringLiteral("first")));
    EXPECT_EQ(ReadAll(path).count(CBugReportLog::ReportMarker.toUtf8()), 3);
}

TEST(BugReportLog, StaysUnderTheLimitByDroppingTheOldest)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bugreport.txt"));
    CBugReportLog log(path, 2000);
    // Each text has at least 109 characters, so 60 of them come to over 6500 bytes, more than
    // three times the limit.
    for (int i = 0; i < 60; ++i)
        log.Append(QStringLiteral("report %1 ").arg(i) + QString(100, QLatin1Char('x')));
    const QByteArray text = ReadAll(path);
    EXPECT_LT(text.size(), 2000);
    EXPECT_TRUE(text.startsWith(CBugReportLog::ReportMarker.toUtf8())); // whole reports only
    EXPECT_TRUE(text.contains("report 59 "));
    EXPECT_FALSE(text.contains("report 0 "));

    // A report larger than the limit is cut, and the file still stays under it.
    log.Append(QString(5000, QLatin1Char('y')));
    EXPECT_LT(ReadAll(path).size(), 2000);
}

TEST(BugReportLog, ReportShowsTheCauses)
{
    const auto inner =
        std::make_exception_ptr(CException(QStringLiteral("CEncryptedZelk::Read: Error reading prefix.")));
    const auto outer =
        std::make_exception_ptr(CException(QStringLiteral("FormMain: LoadStream from file Failed."), inner));
    // The outer message comes first, then its nested cause on a line of its own.
    EXPECT_EQ(CBugReportLog::FormatReport(outer),
              QStringLiteral(
                  "FormMain: LoadStream from file Failed.\nCaused by: CEncryptedZelk::Read: Error reading prefix."));
    EXPECT_EQ(CBugReportLog::FormatReport(std::make_exception_ptr(std::runtime_error("socket write failed"))),
              QStringLiteral("socket write failed"));
}

TEST(BugReportLog, DefaultPathIsPerUser)
{
    qputenv("XDG_STATE_HOME", "/tmp/zelk-state-test");
    EXPECT_EQ(CBugReportLog::DefaultPath(), QStringLiteral("/tmp/zelk-state-test/zelk-loader/bugreport.txt"));
    // Without the variable the path falls back to a folder under the user's home, so only its end
    // can be compared.
    qunsetenv("XDG_STATE_HOME");
    EXPECT_TRUE(CBugReportLog::DefaultPath().endsWith(QStringLiteral("/.local/state/zelk-loader/bugreport.txt")));
}

} // namespace

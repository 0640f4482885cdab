#pragma once

// Another user of this PC, for the tests of what one can do to the files of another
// in a shared folder (plant a link, make a folder first): a command run with the
// uid and gid of "nobody" through setpriv. Needs root; a test without it skips.
//
//   SKIP_UNLESS_OTHER_USER();
//   SharedFolder shared;                        // like /tmp: anybody writes, sticky
//   ASSERT_TRUE(AsOtherUser({"ln", "-s", victim, shared.Path("out.csv")}));

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace othertest {

inline constexpr unsigned OtherUid = 65534; // nobody
inline constexpr unsigned OtherGid = 65534; // nogroup

// Why the tests cannot act as another user here; empty when they can.
inline QString OtherUserUnavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to act as another user (setpriv)");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("needs setpriv (util-linux) to act as another user");
    return {};
}

// For GoogleTest cases.
#define SKIP_UNLESS_OTHER_USER()                                                                                       \
    do {                                                                                                               \
        if (const QString why = othertest::OtherUserUnavailable(); !why.isEmpty())                                     \
            GTEST_SKIP() << why.toStdString();                                                                         \
    } while (false)

// Runs the program with its arguments (no shell) as the other user; whether it
// exited 0 within 10 s.
inline bool AsOtherUser(const QStringList& command)
{
    QProcess process;
    process.setProgram(QStringLiteral("setpriv"));
    process.setArguments(QStringList{QStringLiteral("--reuid=%1").arg(OtherUid),
                                     QStringLiteral("--regid=%1").arg(OtherGid), QStringLiteral("--clear-groups"),
                                     QStringLiteral("--")}
                         + command);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A folder like /tmp inside a temporary folder of the test's: anybody may make
// files there, only their owner may remove them (mode 1777). Beside it a private
// folder of the test's for files no other user may reach ("victims").
class SharedFolder
{
public:
    SharedFolder()
    {
        // The temporary folder is only passed through by the other user.
        ::chmod(QFile::encodeName(m_root.path()).constData(), 0711);
        QDir(m_root.path()).mkdir(QStringLiteral("shared"));
        ::chmod(QFile::encodeName(Path()).constData(), 01777);
        QDir(m_root.path()).mkdir(QStringLiteral("private"));
        ::chmod(QFile::encodeName(Private()).constData(), 0700);
    }
    QString Path(const QString& name = {}) const
    {
        return m_root.path() + QStringLiteral("/shared") + (name.isEmpty() ? QString() : QLatin1Char('/') + name);
    }
    QString Private(const QString& name = {}) const
    {
        return m_root.path() + QStringLiteral("/private") + (name.isEmpty() ? QString() : QLatin1Char('/') + name);
    }

private:
    QTemporaryDir m_root;
};

inline QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

inline bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace othertest

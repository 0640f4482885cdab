// The patch sequence's copy, deletion, move and process start on Linux.
#include "CPatchOperations.h"

#include "common/CException.h"

#include <QFile>
#include <QProcess>

#include <filesystem>
#include <system_error>

namespace {

CException Failure(const QString& what, const QString& reason)
{
    return CException(QStringLiteral("CPatchOperations: %1: %2").arg(what, reason));
}

std::filesystem::path FsPath(const QString& path)
{
    return std::filesystem::path(path.toStdU16String());
}

} // namespace

void CPatchOperations::CopyFile(const QString& from, const QString& to)
{
    std::error_code error;
    std::filesystem::copy_file(FsPath(from), FsPath(to), std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        throw Failure(QStringLiteral("%1 to %2").arg(from, to), QString::fromLocal8Bit(error.message()));
}

void CPatchOperations::DeleteFile(const QString& path)
{
    QFile::remove(path);
}

void CPatchOperations::MoveFile(const QString& from, const QString& to)
{
    QFile file(from);
    if (!file.rename(to))
        throw Failure(QStringLiteral("%1 to %2").arg(from, to), file.errorString());
}

void CPatchOperations::StartProcess(const QString& program, const QStringList& arguments)
{
    if (!QProcess::startDetached(program, arguments))
        throw Failure(program, QStringLiteral("the process could not be started"));
}

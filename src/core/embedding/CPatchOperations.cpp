/*
 * Concrete file, process and archive steps for a patch, each behind a virtual method so that a
 * derived class can replace one of them. Failures from the Qt and filesystem calls here become
 * CException through one helper, which joins the affected path with the system's reason. An
 * archive update runs in three calls on one object: BeginUpdate creates it, AddEntry queues data
 * in it, and CommitUpdate writes the file.
 */
#include "CPatchOperations.h"

#include "CResourceArchiveUpdate.h"
#include "common/CException.h"

#include <QFile>
#include <QProcess>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

CException Failure(const QString& what, const QString& reason)
{
    return CException(QStringLiteral("CPatchOperations: %1: %2").arg(what, reason));
}

std::filesystem::path FsPath(const QString& path)
{
    // Going through UTF-16 leaves the conversion to the platform's native path encoding to
    // std::filesystem, so names outside the local 8-bit code page keep their characters.
    return std::filesystem::path(path.toStdU16String());
}

} // namespace

CPatchOperations::~CPatchOperations() = default;

std::unique_ptr<QIODevice> CPatchOperations::OpenSource(const QString& path)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw Failure(path, file->errorString());
    // Pipes and similar devices open successfully but have no fixed size and cannot seek, so they
    // are turned away here.
    if (file->isSequential())
        throw Failure(path, QStringLiteral("not a regular file"));
    return file;
}

std::unique_ptr<QBuffer> CPatchOperations::CreateOutputStream()
{
    auto buffer = std::make_unique<QBuffer>();
    if (!buffer->open(QIODevice::ReadWrite))
        throw Failure(QStringLiteral("memory stream"), buffer->errorString());
    return buffer;
}

void CPatchOperations::CopyFile(const QString& from, const QString& to)
{
    std::error_code error;
    // The overload taking an error_code reports failure through it instead of throwing
    // filesystem_error, which keeps CException the type callers see for a failed copy.
    std::filesystem::copy_file(FsPath(from), FsPath(to), std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        throw Failure(QStringLiteral("%1 to %2").arg(from, to), QString::fromLocal8Bit(error.message()));
}

std::unique_ptr<CResourceArchiveUpdate> CPatchOperations::BeginUpdate(const QString& path)
{
    return std::make_unique<CResourceArchiveUpdate>(path);
}

void CPatchOperations::AddEntry(CResourceArchiveUpdate& update, ResourceType type, const QString& name,
                                std::uint16_t language, QByteArray data)
{
    update.Add(type, name, language, std::move(data));
}

void CPatchOperations::CommitUpdate(CResourceArchiveUpdate& update)
{
    update.Commit();
}

void CPatchOperations::DeleteFile(const QString& path)
{
    // The result is dropped on purpose: a file that is absent or cannot be removed does not stop
    // the caller.
    QFile::remove(path);
}

void CPatchOperations::MoveFile(const QString& from, const QString& to)
{
    // QFile::rename does not overwrite, so an existing target ends in the exception below; a
    // caller that wants to reuse the name has to delete that file first.
    QFile file(from);
    if (!file.rename(to))
        throw Failure(QStringLiteral("%1 to %2").arg(from, to), file.errorString());
}

void CPatchOperations::StartProcess(const QString& program, const QStringList& arguments)
{
    if (!QProcess::startDetached(program, arguments))
        throw Failure(program, QStringLiteral("the process could not be started"));
}

void CPatchOperations::EndProcess()
{
    // _Exit runs no static destructors or atexit handlers and need not flush stdio, so buffered
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
}

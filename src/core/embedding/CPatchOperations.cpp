#include "CPatchOperations.h"

#include "CResourceArchiveUpdate.h"
#include "common/CException.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

namespace {

CException Failure(const QString& what, const QString& reason)
{
    return CException(QStringLiteral("CPatchOperations: %1: %2").arg(what, reason));
}

} // namespace

// Copying, moving and starting the program are the platform's: CPatchOperationsPosix.cpp
// and CPatchOperationsWindows.cpp.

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

void CPatchOperations::EndProcess()
{
    // _Exit runs no static destructors or atexit handlers and need not flush stdio, so buffered
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
}

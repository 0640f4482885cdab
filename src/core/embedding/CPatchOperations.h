#pragma once

#include "CResourceArchive.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class CResourceArchiveUpdate;

// The file and process operations the patch sequence is made of. Each reports a
// failure by throwing CException with its reason; the sequence replaces the text
// with its own message and keeps the reason as the cause. Tests derive from this
// to make a single step fail.
class CPatchOperations
{
public:
    virtual ~CPatchOperations();

    // An open, readable stream over the whole file.
    virtual std::unique_ptr<QIODevice> OpenSource(const QString& path);
    // An open, empty in-memory stream.
    virtual std::unique_ptr<QBuffer> CreateOutputStream();
    // A byte-identical copy, replacing an existing target.
    virtual void CopyFile(const QString& from, const QString& to);
    // Begins an archive update on the file, keeping its entries.
    virtual std::unique_ptr<CResourceArchiveUpdate> BeginUpdate(const QString& path);
    virtual void AddEntry(CResourceArchiveUpdate& update, ResourceType type, const QString& name,
                          std::uint16_t language, QByteArray data);
    virtual void CommitUpdate(CResourceArchiveUpdate& update);
    // Removes a file; the outcome does not matter to the sequence.
    virtual void DeleteFile(const QString& path);
    // Moves a file to a new name; fails when the target exists.
    virtual void MoveFile(const QString& from, const QString& to);
    // Starts a program with an argument list (never through a shell), not waiting for it.
    virtual void StartProcess(const QString& program, const QStringList& arguments);
    // Ends this process at once with exit code 0.
    virtual void EndProcess();
};

#include "load/PackageWalk.h"

#include "common/CException.h"
#include "common/JobCancelled.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>

#include <memory>

PackageWalkResult WalkPackage(QIODevice& package, const PackageEntryAction& action,
                              const TranscriptCallback& transcript, const OperatorMessageCallback& operatorMessage,
                              qint64 maxEntrySize, std::stop_token stop)
{
    auto report = [&](const QString& line) {
        if (transcript)
            transcript(line);
    };

    report(QStringLiteral("Extracting ZIP archive."));
    // A package a batch shares comes with its stream; any other is read where it lies.
    auto* shared = qobject_cast<CSharedPackageStream*>(&package);
    const std::shared_ptr<CSharedPackage> zip =
        shared ? shared->Package() : CSharedPackage::FromDevice(package, maxEntrySize);
    zip->Open();

    bool mainFirmware = false;
    const qint64 count = zip->EntryCount();
    for (qint64 i = 0; i < count; ++i) {
        if (stop.stop_requested())
            throw CJobCancelled();
        QString message;
        if (const std::optional<QString> name = zip->EntryName(i, message)) {
            report(QStringLiteral("Sending: ") + *name);
            // Extracted by index, so entries that share a stored name are each sent.
            if (const std::shared_ptr<const QByteArray> bytes = zip->Entry(i, message)) {
                QBuffer entry;
                entry.setData(*bytes); // shared, not copied: the entry is only read
                entry.open(QIODevice::ReadOnly);
                if (action && action(entry, *name))
                    mainFirmware = true;
                continue;
            }
        }
        if (operatorMessage)
            operatorMessage(OperatorMessageKind::ExtractionError, message);
        return PackageWalkResult::ExtractionFailed;
    }
    return mainFirmware ? PackageWalkResult::MainFirmware : PackageWalkResult::NoMainFirmware;
}

#include "load/EmptySource.h"

#include "common/CException.h"
#include "load/FileKinds.h"
#include "load/PackageWalk.h"
#include "load/SharedPackage.h"

#include <QIODevice>

namespace {

QString Quoted(const QString& name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}

// The stored name of the package's last main firmware entry when it is empty.
std::optional<QString> EmptyActivatedEntry(QIODevice& stream)
{
    const qint64 position = stream.pos();
    std::optional<QString> empty;
    try {
        auto* shared = qobject_cast<CSharedPackageStream*>(&stream);
        const std::shared_ptr<CSharedPackage> zip =
            shared ? shared->Package() : CSharedPackage::FromDevice(stream, MaxPackageEntrySize);
        zip->Open();
        const qint64 count = zip->EntryCount();
        for (qint64 i = 0; i < count; ++i) {
            QString message;
            const std::optional<QString> entry = zip->EntryName(i, message);
            if (!entry)
                break; // the walk stops here too, with the reader's message
            const TargetName target = TargetNameFor(*entry);
            if (target.Send && target.IsMainFirmware)
                empty = zip->EntrySize(i) == 0 ? entry : std::nullopt;
        }
    } catch (const CException&) {
        // Not a package the walk can open: the walk says so itself.
        empty.reset();
    }
    stream.seek(position);
    return empty;
}

} // namespace

std::optional<QString> EmptyActivatedImage(QIODevice& stream, const QString& name)
{
    if (stream.isSequential())
        return std::nullopt;
    if (IsZipFile(name))
        return EmptyActivatedEntry(stream);
    const TargetName target = TargetNameFor(name);
    if (target.Send && target.IsMainFirmware && stream.size() == 0)
        return name;
    return std::nullopt;
}

QString EmptyImageRefusedText(const QString& image, const QString& sourceName)
{
    const QString what = image == sourceName
                             ? QStringLiteral("%1 is empty (0 bytes)").arg(Quoted(image))
                             : QStringLiteral("%1 in %2, the main firmware image to be activated, is empty (0 bytes)")
                                   .arg(Quoted(image), Quoted(sourceName));
    return QStringLiteral("CLoad: Refused: %1. Sending it would send nothing, and the device would then activate "
                          "whatever firmware image it stored before. Nothing was sent.")
        .arg(what);
}

QString EmptyImageNotActivatedText(const QString& sourceName)
{
    return QStringLiteral("CLoad: Refused: the main firmware image of %1 was empty (0 bytes), so the device was not "
                          "asked to activate it; it keeps running its current firmware. The other files were stored.")
        .arg(Quoted(sourceName));
}

QString EmptyPeripheralFileRefusedText(const QString& name)
{
    return QStringLiteral("CLoad: Refused: %1 is empty (0 bytes). Sending it would send nothing, and the device "
                          "would then load into the peripheral whatever file it stored under that name before. "
                          "Nothing was sent.")
        .arg(Quoted(name));
}

void RefuseEmptyActivatedImage(QIODevice& stream, const QString& name)
{
    if (const std::optional<QString> image = EmptyActivatedImage(stream, name))
        throw CException(EmptyImageRefusedText(*image, name), ErrorKind::EmptyFirmware);
}

void RefuseEmptyPeripheralFile(QIODevice& stream, const QString& name)
{
    if (!stream.isSequential() && stream.size() == 0)
        throw CException(EmptyPeripheralFileRefusedText(name), ErrorKind::EmptyFirmware);
}

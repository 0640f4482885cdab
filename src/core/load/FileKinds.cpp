/*
 * Sorts firmware files by name alone, without reading their content. The kind tests fold case
 * through one ASCII helper and then compare exactly. The selection and target name functions share
 * the main image test, so changing its prefixes alters both the kind shown and the name stored on
 * the device.
 */
#include "load/FileKinds.h"

QString AsciiUpper(const QString& text)
{
    QString upper = text;
    for (QChar& c : upper) {
        const char16_t u = c.unicode();
        if (u >= u'a' && u <= u'z')
            c = QChar(static_cast<char16_t>(u - (u'a' - u'A')));
    }
    return upper;
}

QString FileExtension(const QString& name)
{
    for (qsizetype i = name.size() - 1; i >= 0; --i) {
        const QChar c = name[i];
        // "C:\v1.2\image" has no extension: the backslash is met before the folder's dot.
        if (c == QLatin1Char('\\') || c == QLatin1Char(':'))
            return {};
        if (c == QLatin1Char('.'))
            return name.mid(i);
    }
    return {};
}

bool IsMainFirmwareFile(const QString& name)
{
    const QString upper = AsciiUpper(name);
    return upper.startsWith(QLatin1String("07-12-008")) || upper.startsWith(QLatin1String("MAIN_DIC"));
}

bool IsPeripheralFirmwareFile(const QString& name)
{
    const QString ext = AsciiUpper(FileExtension(name));
    return ext == QLatin1String(".4XE") || ext == QLatin1String(".S37") || ext == QLatin1String(".GCI");
}

bool IsZipFile(const QString& name)
{
    return AsciiUpper(FileExtension(name)) == QLatin1String(".ZIP");
}

SelectionKind ClassifySelection(const QString& name)
{
    SelectionKind kind;
    kind.DeviceFirmware = IsMainFirmwareFile(name) || IsZipFile(name);
    // A main image prefix outranks the extension, so "MAIN_DIC.S37" counts as device firmware
    // only.
    kind.PeripheralFirmware = !kind.DeviceFirmware && IsPeripheralFirmwareFile(name);
    return kind;
}

TargetName TargetNameFor(const QString& name)
{
    TargetName target;
    // Without a slash, -1 + 1 keeps the whole name; "fw/" leaves nothing, so a folder entry is not
    // sent.
    const QString part = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (part.isEmpty())
        return target;
    target.Send = true;
    target.IsMainFirmware = IsMainFirmwareFile(part);
    target.Name = target.IsMainFirmware ? MainFirmwareTargetName : part;
    return target;
}

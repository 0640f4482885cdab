#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

// The program's version block, kept in the executable's resource archive (type
// Version, name VersionEntryName) and written there by the build. It is a tree of
// nodes with a key, a value and children (docs/resource-archive.md), looked up by
// paths such as "\VarFileInfo\Translation" and "\StringFileInfo\0C0904E4\FileVersion".
namespace VersionInfo {

inline const QString EntryName = QStringLiteral("VERSION");

struct Translation
{
    std::uint16_t Language = 0;
    std::uint16_t CodePage = 0;
};

struct StringTable
{
    Translation Key;
    QList<QPair<QString, QString>> Strings; // name, value
};

// A block with the translation table and the string tables, in the given order.
QByteArray BuildBlock(const QList<Translation>& translations, const QList<StringTable>& tables);
// The block the build writes: one translation and a string table with FileVersion.
QByteArray BuildFileVersionBlock(const QString& fileVersion, Translation translation);

// The value of the node at path (components separated by "\", keys compared exactly);
// empty optional when the block has no such node or is damaged where the path leads.
std::optional<QByteArray> QueryValue(const QByteArray& block, QStringView path);
// A text value up to its terminating zero.
std::optional<QString> QueryText(const QByteArray& block, QStringView path);

// Writes the block into the executable's archive, replacing an earlier one. Throws
// CException when the file cannot be updated.
void WriteBlock(const QString& executablePath, const QByteArray& block, std::uint16_t language);

} // namespace VersionInfo

// The FileVersion text of the file's version block under its first translation
// entry, or an empty text when there is none. Never throws.
QString GetFileVersionText(const QString& path);
// GetFileVersionText of the running executable.
QString GetProgramVersion();

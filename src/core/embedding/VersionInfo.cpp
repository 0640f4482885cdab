#include "VersionInfo.h"

#include "CResourceArchive.h"
#include "CResourceArchiveUpdate.h"
#include "ResourceArchiveFormat.h"

#include <QStringList>

namespace fmt = ResourceArchiveFormat;

namespace VersionInfo {

namespace {

// Node: length u32 (whole node), key length u16 (code units), value kind u16
// (0 binary, 1 text), value length u32 (bytes), key UTF-16LE, value, children.
constexpr std::size_t NodeHeader = 12;
enum ValueKind : std::uint16_t
{
    Binary = 0,
    Text = 1
};

QByteArray Utf16Le(const QString& text, bool terminated)
{
    QByteArray bytes;
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    if (terminated)
        bytes.append(2, '\0');
    return bytes;
}

QByteArray Node(const QString& key, ValueKind kind, const QByteArray& value, const QByteArray& children = {})
{
    const QByteArray keyBytes = Utf16Le(key, false);
    unsigned char header[NodeHeader];
    fmt::Put32(header, static_cast<std::uint32_t>(NodeHeader + keyBytes.size() + value.size() + children.size()));
    fmt::Put16(header + 4, static_cast<std::uint16_t>(key.size()));
    fmt::Put16(header + 6, kind);
    fmt::Put32(header + 8, static_cast<std::uint32_t>(value.size()));
    return QByteArray(reinterpret_cast<const char*>(header), NodeHeader) + keyBytes + value + children;
}

QString TableKey(Translation t)
{
    return QString::asprintf("%04X%04X", t.Language, t.CodePage);
}

struct NodeView
{
    std::size_t Start = 0;
    std::size_t Length = 0;
    std::uint16_t KeyLength = 0;
    std::uint16_t Kind = 0;
    std::size_t ValueLength = 0;

    std::size_t KeyStart() const { return Start + NodeHeader; }
    std::size_t ValueStart() const { return KeyStart() + 2u * KeyLength; }
    std::size_t ChildrenStart() const { return ValueStart() + ValueLength; }
    std::size_t End() const { return Start + Length; }
};

// The node at start if it lies wholly within [start, limit).
std::optional<NodeView> NodeAt(const QByteArray& block, std::size_t start, std::size_t limit)
{
    if (limit > static_cast<std::size_t>(block.size()) || start > limit || limit - start < NodeHeader)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(block.constData()) + start;
    NodeView n;
    n.Start = start;
    n.Length = fmt::Get32(p);
    n.KeyLength = fmt::Get16(p + 4);
    n.Kind = fmt::Get16(p + 6);
    n.ValueLength = fmt::Get32(p + 8);
    if (n.Length < NodeHeader || n.Length > limit - start)
        return std::nullopt;
    if (2u * n.KeyLength + n.ValueLength > n.Length - NodeHeader)
        return std::nullopt;
    return n;
}

bool KeyIs(const QByteArray& block, const NodeView& n, QStringView key)
{
    if (n.KeyLength != key.size())
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(block.constData()) + n.KeyStart();
    for (qsizetype i = 0; i < key.size(); ++i)
        if (fmt::Get16(p + 2 * i) != key[i].unicode())
            return false;
    return true;
}

std::optional<NodeView> FindNode(const QByteArray& block, QStringView path)
{
    std::optional<NodeView> node = NodeAt(block, 0, static_cast<std::size_t>(block.size()));
    if (!node)
        return std::nullopt;
    for (QStringView key : path.split(u'\\', Qt::SkipEmptyParts)) {
        std::optional<NodeView> found;
        for (std::size_t at = node->ChildrenStart(); at < node->End();) {
            std::optional<NodeView> child = NodeAt(block, at, node->End());
            if (!child)
                return std::nullopt;
            if (KeyIs(block, *child, key)) {
                found = child;
                break;
            }
            at = child->End();
        }
        if (!found)
            return std::nullopt;
        node = found;
    }
    return node;
}

} // namespace

QByteArray BuildBlock(const QList<Translation>& translations, const QList<StringTable>& tables)
{
    QByteArray stringTables;
    for (const StringTable& table : tables) {
        QByteArray strings;
        for (const auto& [name, value] : table.Strings)
            strings += Node(name, Text, Utf16Le(value, true));
        stringTables += Node(TableKey(table.Key), Binary, {}, strings);
    }
    QByteArray translationValue;
    for (Translation t : translations) {
        unsigned char pair[4];
        fmt::Put16(pair, t.Language);
        fmt::Put16(pair + 2, t.CodePage);
        translationValue.append(reinterpret_cast<const char*>(pair), 4);
    }
    const QByteArray varFileInfo =
        Node(QStringLiteral("VarFileInfo"), Binary, {}, Node(QStringLiteral("Translation"), Binary, translationValue));
    return Node(QStringLiteral("VS_VERSION_INFO"), Binary, {},
                Node(QStringLiteral("StringFileInfo"), Binary, {}, stringTables) + varFileInfo);
}

QByteArray BuildFileVersionBlock(const QString& fileVersion, Translation translation)
{
    return BuildBlock({translation}, {StringTable{translation, {{QStringLiteral("FileVersion"), fileVersion}}}});
}

std::optional<QByteArray> QueryValue(const QByteArray& block, QStringView path)
{
    const std::optional<NodeView> node = FindNode(block, path);
    if (!node)
        return std::nullopt;
    return block.mid(static_cast<qsizetype>(node->ValueStart()), static_cast<qsizetype>(node->ValueLength));
}

std::optional<QString> QueryText(const QByteArray& block, QStringView path)
{
    const std::optional<QByteArray> value = QueryValue(block, path);
    if (!value)
        return std::nullopt;
    QString text;
    const auto* p = reinterpret_cast<const unsigned char*>(value->constData());
    for (qsizetype i = 0; i + 1 < value->size(); i += 2) {
        const std::uint16_t unit = fmt::Get16(p + i);
        if (unit == 0)
            break;
        text += QChar(unit);
    }
    return text;
}

void WriteBlock(const QString& executablePath, const QByteArray& block, std::uint16_t language)
{
    CResourceArchiveUpdate update(executablePath);
    update.Add(ResourceType::Version, EntryName, language, block);
    update.Commit();
}

} // namespace VersionInfo

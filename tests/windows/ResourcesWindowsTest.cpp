// PE resources on Windows: the store's entries read and written through the system's
// resource functions on a copy of this test program, and the version text read from
// real VERSIONINFO resources.
#include "common/CException.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CResourceArchive.h"
#include "embedding/CResourceArchiveUpdate.h"
#include "embedding/ExecutablePath.h"
#include "embedding/VersionInfo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <windows.h>

namespace {

// Changes copies of this test program through the resource classes and checks what can be read
// back from them. CResourceArchiveUpdate gathers entries in a working copy and alters the program
// only on Commit; CResourceArchive reads the result. CFirmwareEmbedding builds on such entries: a
// package's data lies under "FW" plus its name, and an "NM" entry makes the name appear in the
// list. The version test goes round these classes: it composes VERSIONINFO blocks with
// VersionBlock, writes them with the system's own functions and reads them with
// GetFileVersionText.
QByteArray Random(qsizetype size, unsigned seed)
{
    // A fixed seed yields the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

QByteArray Utf16(const QString& text)
{
    // Two bytes per UTF-16 unit in the machine's byte order, without a terminating zero; callers
    // that need one append it.
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// A file that cannot be opened gives the same result as an empty one.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class WindowsResources : public ::testing::Test
{
protected:
    // A copy of this program: a real PE file with the build's version resource.
    QString CopyOfProgram(const QString& name = QStringLiteral("copy.exe"))
    {
        const QString path = m_dir.filePath(name);
        // QFile::copy does not overwrite, so a test that needs several copies must give each its
        // own name. EXPECT is used because ASSERT cannot return from a function with a result.
        EXPECT_TRUE(QFile::copy(RunningExecutablePath(), path));
        return path;
    }
    // Each test gets its own directory, removed with its contents when the test ends.
    QTemporaryDir m_dir;
};

TEST_F(WindowsResources, EntriesAreAddedReplacedWithoutCaseAndReadBack)
{
    const QString exe = CopyOfProgram();
    // The program starts without raw-data entries, so the entries counted later come from the
    // updates alone.
    EXPECT_TRUE(CResourceArchive::Read(exe).EntriesOfType(ResourceType::RawData).empty());

    const QByteArray first = Random(18375, 1), second = Random(100, 2), replaced = Random(7, 3);
    {
        CResourceArchiveUpdate update(exe);
        update.Add(ResourceType::RawData, QStringLiteral("FWZelk Firmware 3.8.0.zip"), 0, first);
        update.Add(ResourceType::RawData, QStringLiteral("FW5 in LCD Panel V1.3.4XE"), 0, second);
        update.Commit();
    }
    {
        CResourceArchiveUpdate update(exe);
        // Differs from the second name only in case, so it must replace that entry's 100 bytes
        // with 7 instead of adding a third entry.
        update.Add(ResourceType::RawData, QStringLiteral("fw5 IN lcd panel v1.3.4xe"), 0, replaced);
        update.Commit();
    }
    const CResourceArchive archive = CResourceArchive::Read(exe);
    ASSERT_EQ(archive.GetState(), CResourceArchive::State::Valid) << archive.Error().toStdString();
    const std::vector<ResourceEntry> entries = archive.EntriesOfType(ResourceType::RawData);
    ASSERT_EQ(entries.size(), 2u);
    // Stored upper case, in ascending order of the names.
    EXPECT_EQ(entries[0].Name, QStringLiteral("FW5 IN LCD PANEL V1.3.4XE"));
    EXPECT_EQ(entries[1].Name, QStringLiteral("FWZELK FIRMWARE 3.8.0.ZIP"));
    // The lookup ignores case as well: the spelling here is neither the one added nor the one
    // stored.
    const ResourceEntry* lcd = archive.Find(ResourceType::RawData, QStringLiteral("fw5 in lcd panel v1.3.4XE"));
    const ResourceEntry* zip = archive.Find(ResourceType::RawData, QStringLiteral("FWzelk firmware 3.8.0.ZIP"), 0);
    ASSERT_TRUE(lcd && zip);
    EXPECT_EQ(archive.ReadEntry(*lcd), replaced);
    EXPECT_EQ(archive.ReadEntry(*zip), first);
    // The stream must deliver the same bytes as reading the entry in one go.
    EXPECT_EQ(archive.OpenEntry(*zip)->readAll(), first);
    // The program's own resources are kept through the updates.
    EXPECT_EQ(GetFileVersionText(exe), QStringLiteral(ZELK_TEST_FILE_VERSION));
}

TEST_F(WindowsResources, AnUpdateNotCommittedLeavesTheFileAsItWas)
{
    const QString exe = CopyOfProgram();
    const QByteArray before = ReadAll(exe);
    {
        // The update is destroyed at the end of the block without a Commit, which discards the
        // entry.
        CResourceArchiveUpdate update(exe);
        update.Add(ResourceType::RawData, QStringLiteral("FWX"), 0, Random(1000, 4));
    }
    EXPECT_EQ(ReadAll(exe), before);
    // The update works on a copy beside the file; none is left behind either way.
    const auto files = [this] { return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden); };
    EXPECT_EQ(files(), QStringList{QStringLiteral("copy.exe")});
    CResourceArchiveUpdate update(exe);
    // While an update is open, its working copy stands beside the program.
    EXPECT_EQ(files().size(), 2);
    update.Commit();
    EXPECT_EQ(files(), QStringList{QStringLiteral("copy.exe")});
    // An update can be committed once; afterwards both another Commit and an Add raise an error.
    EXPECT_THROW(update.Commit(), CException);
    EXPECT_THROW(update.Add(ResourceType::RawData, QStringLiteral("FWY"), 0, {}), CException);
}

TEST_F(WindowsResources, FilesThatAreNoProgramAreRefused)
{
    const QString text = m_dir.filePath(QStringLiteral("notes.exe"));
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Has the two letters a program starts with but none of the headers that must follow, so
    // checking the letters alone would not be enough.
    f.write("MZ but nothing else");
    f.close();
    // An unreadable format and a missing file are treated alike: reading reports an invalid state,
    // an empty list or an empty text, and only opening an update raises an error.
    for (const QString& path : {text, m_dir.filePath(QStringLiteral("missing.exe"))}) {
        EXPECT_EQ(CResourceArchive::Read(path).GetState(), CResourceArchive::State::Invalid) << path.toStdString();
        // The braces matter: with parentheses the statement would declare a variable named path
        // instead of constructing an update from it.
        EXPECT_THROW(CResourceArchiveUpdate{path}, CException) << path.toStdString();
        EXPECT_TRUE(CFirmwareEmbedding(path).GetFirmwareList().isEmpty());
        EXPECT_EQ(GetFileVersionText(path), QString());
    }
    const QString exe = CopyOfProgram();
    CResourceArchiveUpdate update(exe);
    // On a valid program, an entry without a name is still refused.
    EXPECT_THROW(update.Add(ResourceType::RawData, QString(), 0, {}), CException);
}

TEST_F(WindowsResources, TheStoreKeepsPackagesAsPeResources)
{
    const QString exe = CopyOfProgram();
    struct Package
    {
        QString name;
        QByteArray data;
    };
    // Shorter than a block, and above one 8 MiB piece and not a multiple of 16.
    const Package packages[] = {{QStringLiteral("Zelk Firmware 3.8.0.zip"), Random(126714, 5)},
                                {QStringLiteral("Tiny.4XE"), Random(5, 6)},
                                {QStringLiteral("Big 9 MiB.zip"), Random(9 * 1024 * 1024 + 7, 7)}};
    for (const Package& p : packages) {
        // One source file is rewritten for each package, so the stored name has to come from the
        // second argument of AddPackage and not from the file.
        const QString source = m_dir.filePath(QStringLiteral("source"));
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(p.data);
        // Closing writes out buffered bytes; otherwise AddPackage could read a shorter file.
        f.close();
        CFirmwareEmbedding(exe).AddPackage(source, p.name);
    }
    const CFirmwareEmbedding store(exe);
    // Listed in ascending order of the names, not in the order added, and in their original case
    // although entry names are stored in upper case.
    EXPECT_EQ(store.GetFirmwareList(), (QStringList{QStringLiteral("Big 9 MiB.zip"), QStringLiteral("Tiny.4XE"),
                                                    QStringLiteral("Zelk Firmware 3.8.0.zip")}));
    for (const Package& p : packages) {
        // Asking in lower case shows that packages are found without regard to case.
        EXPECT_EQ(store.GetFirmwareStream(p.name.toLower())->data(), p.data) << p.name.toStdString();
        // Stored encrypted, as long as the data.
        const CResourceArchive archive = CResourceArchive::Read(exe);
        const ResourceEntry* fw = archive.Find(ResourceType::RawData, QStringLiteral("FW") + p.name);
        ASSERT_TRUE(fw);
        // The encrypted form takes no padding: the 5-byte package occupies 5 bytes, not a full
        // block of 16.
        EXPECT_EQ(fw->Size, static_cast<std::uint64_t>(p.data.size()));
        // For the 5-byte package only the size is compared.
        if (p.data.size() > 16) {
            EXPECT_NE(archive.ReadEntry(*fw), p.data);
        }
    }

    // A PE resource of no bytes cannot exist (an update of no bytes deletes): an empty
    // package is refused with a reason, and the program is left as it was.
    const QByteArray before = ReadAll(exe);
    const QString empty = m_dir.filePath(QStringLiteral("empty"));
    // Opening for writing creates the file with no bytes in it, and the temporary object closes it
    // at once.
    QFile(empty).open(QIODevice::WriteOnly);
    try {
        CFirmwareEmbedding(exe).AddPackage(empty, QStringLiteral("Empty"));
        FAIL() << "an empty package was stored";
    } catch (const CException& e) {
        EXPECT_TRUE(e.Message().contains(QLatin1String("empty"))) << e.Message().toStdString();
    }
    EXPECT_EQ(ReadAll(exe), before);

    // A name without its data is listed and cannot be read; data without a name is
    // not listed and can be read.
    {
        CResourceArchiveUpdate update(exe);
        // The listed name is taken from this entry's UTF-16 content, because its key is stored in
        // upper case and has lost the original spelling.
        update.Add(ResourceType::RawData, QStringLiteral("NMOrphan"), 0, Utf16(QStringLiteral("Orphan")));
        update.Add(ResourceType::RawData, QStringLiteral("FWHidden"), 0, Random(32, 8));
        update.Commit();
    }
    // The store object was made before this update and still sees it, so it reads the program anew
    // instead of keeping a list from its construction.
    EXPECT_TRUE(store.GetFirmwareList().contains(QStringLiteral("Orphan")));
    EXPECT_FALSE(store.GetFirmwareList().contains(QStringLiteral("Hidden")));
    // Only the length is checked: the 32 bytes were stored directly, not encrypted by AddPackage,
    // so they do not decrypt to known content.
    EXPECT_EQ(store.GetFirmwareStream(QStringLiteral("Hidden"))->size(), 32);
    try {
        store.GetFirmwareStream(QStringLiteral("Orphan"));
        FAIL() << "an entry without data was read";
    } catch (const CException& e) {
        EXPECT_EQ(e.Message(),
                  QStringLiteral("..\\Common_Classes\\CFirmwareEmbedding: Unable to open firmware resource."));
    }
}

// A VERSIONINFO block as the resource compiler writes it: nodes of length, value
// length, type and key, each part aligned to 32 bits.
class VersionBlock
{
public:
    // The value length is passed separately because its unit depends on the type: characters for
    // text (1), bytes for binary data (0).
    static QByteArray Node(const QString& key, const QByteArray& value, quint16 valueLength, quint16 type,
                           const QByteArray& children = {})
    {
        // Room for the three 16-bit header fields, filled in below once the size is known.
        QByteArray node(6, '\0');
        node += Utf16(key) + QByteArray(2, '\0');
        // The value must start on a multiple of 4. For the key "Translation", 6 header bytes, 22
        // bytes of text and 2 of terminator make 30, padded to 32.
        Pad(node);
        node += value;
        if (!children.isEmpty())
            Pad(node);
        node += children;
        // Taken before the final padding, which only aligns the next sibling and is not part of
        // this node's length.
        const quint16 length = quint16(node.size());
        std::memcpy(node.data(), &length, 2);
        std::memcpy(node.data() + 2, &valueLength, 2);
        std::memcpy(node.data() + 4, &type, 2);
        Pad(node);
        return node;
    }
    static QByteArray Text(const QString& key, const QString& value)
    {
        return Node(key, Utf16(value) + QByteArray(2, '\0'), quint16(value.size() + 1), 1);
    }
    static QByteArray Block(const QList<QPair<quint16, quint16>>& translations,
                            const QList<QPair<QString, QString>>& tables)
    {
        // The fixed part, VS_FIXEDFILEINFO, is 52 bytes. Its version numbers stay zero, so the
        // expected texts can only come from the string tables.
        QByteArray fixed(52, '\0');
        const quint32 signature = 0xFEEF04BD, structure = 0x00010000;
        std::memcpy(fixed.data(), &signature, 4);
        std::memcpy(fixed.data() + 4, &structure, 4);
        QByteArray stringTables;
        for (const auto& [key, version] : tables)
            stringTables += Node(key, {}, 0, 1, Text(QStringLiteral("FileVersion"), version));
        QByteArray pairs;
        for (const auto& [language, codePage] : translations) {
            // The language precedes the code page, 4 bytes per pair. With no translations the node
            // is still written, with an empty value.
            pairs.append(reinterpret_cast<const char*>(&language), 2);
            pairs.append(reinterpret_cast<const char*>(&codePage), 2);
        }
        const QByteArray var = Node(QStringLiteral("VarFileInfo"), {}, 0, 1,
                                    Node(QStringLiteral("Translation"), pairs, quint16(pairs.size()), 0));
        return Node(QStringLiteral("VS_VERSION_INFO"), fixed, 52, 0,
                    Node(QStringLiteral("StringFileInfo"), {}, 0, 1, stringTables) + var);
    }

private:
    static void Pad(QByteArray& b)
    {
        // Counts from the start of the node's own bytes. This still aligns nested nodes, because
        // each is placed at an offset that is itself a multiple of 4.
        while (b.size() % 4)
            b.append('\0');
    }
};

TEST_F(WindowsResources, VersionTextFollowsTheFirstTranslation)
{
    EXPECT_EQ(GetProgramVersion(), QStringLiteral(ZELK_TEST_FILE_VERSION));
    struct Case
    {
        const char* what;
        QList<QPair<quint16, quint16>> translations;
        QList<QPair<QString, QString>> tables;
        QString expected;
    };
    // A table's key is the language and then the code page, four hexadecimal digits each: 0x0C09
    // and 0x04E4 give "0C0904E4". If no table has the key of the first translation, the result is
    // empty and no other table is used instead.
    const Case cases[] = {
        {"the shipped translation", {{0x0C09, 0x04E4}}, {{"0C0904E4", "3.0.0.0"}}, "3.0.0.0"},
        {"no table for the translation", {{0x0409, 0x04B0}}, {{"0C0904E4", "3.0.0.0"}}, ""},
        {"the first of two translations decides",
         {{0x0409, 0x04B0}, {0x0C09, 0x04E4}},
         {{"0C0904E4", "3.0.0.0"}, {"040904B0", "4.1.0.0"}},
         "4.1.0.0"},
        {"a code page above 0x8000", {{0x0409, 0xFDE9}}, {{"0409FDE9", "5.0.0.1"}}, "5.0.0.1"},
        {"no translation table", {}, {{"0C0904E4", "3.0.0.0"}}, ""},
        {"no version resource at all", {}, {}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString exe = CopyOfProgram(QStringLiteral("version%1.exe").arg(n++));
        // The program's own resources are dropped, this block is the only one.
        HANDLE h = ::BeginUpdateResourceW(QDir::toNativeSeparators(exe).toStdWString().c_str(), TRUE);
        ASSERT_TRUE(h);
        // The last case has no tables, so nothing is added and the program is left without a
        // version resource.
        if (!c.tables.isEmpty()) {
            QByteArray block = VersionBlock::Block(c.translations, c.tables);
            // Type 16 is RT_VERSION, and 1 is the usual number of the version resource. Its own
            // language stays 0x0C09 even where the translation says 0x0409, so the text must be
            // chosen by the translation.
            ASSERT_TRUE(::UpdateResourceW(h, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1), 0x0C09, block.data(),
                                          DWORD(block.size())));
        }
        // FALSE writes the changes; TRUE would discard them.
        ASSERT_TRUE(::EndUpdateResourceW(h, FALSE));
        EXPECT_EQ(GetFileVersionText(exe), c.expected) << c.what;
    }
}

} // namespace

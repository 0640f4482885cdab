#include "EmbeddingTestSupport.h"
#include "ErrorText.h"

#include "common/CException.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CResourceArchive.h"
#include "embedding/CResourceArchiveUpdate.h"

#include <QBuffer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace embedding_test;

namespace {

const QString NoPackage = QStringLiteral("..\\Common_Classes\\CFirmwareEmbedding: Unable to open firmware resource.");

QByteArray Utf16Le(const QString& text)
{
    QByteArray bytes;
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

class FirmwareStoreTest : public ::testing::Test
{
protected:
    FirmwareStoreTest() : exe(dir.filePath(QStringLiteral("loader"))), store(TestPassphrase(), exe)
    {
        WriteFile(exe, QByteArrayLiteral("program"));
    }

    QByteArray Encrypt(const QByteArray& plain)
    {
        QByteArray copy = plain;
        QBuffer in(&copy);
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::ReadWrite);
        store.EncryptFirmware(in, out);
        return out.data();
    }

    // Raw entries, written as they stand.
    void AddEntries(const QList<QPair<QString, QByteArray>>& entries)
    {
        CResourceArchiveUpdate update(exe);
        for (const auto& [name, bytes] : entries)
            update.Add(ResourceType::RawData, name, 0, bytes);
        update.Commit();
    }

    QByteArray Read(const QString& name)
    {
        const std::unique_ptr<QBuffer> stream = store.GetFirmwareStream(name);
        EXPECT_TRUE(stream->isOpen());
        EXPECT_EQ(stream->pos(), 0);
        return stream->readAll();
    }

    QTemporaryDir dir;
    QString exe;
    CFirmwareEmbedding store;
};

TEST_F(FirmwareStoreTest, ExecutableWithoutPackagesListsNothing)
{
    EXPECT_TRUE(store.GetFirmwareList().isEmpty());
    AddEntries({{QStringLiteral("FWX"), Encrypt("x")}, {QStringLiteral("XNMY"), Utf16Le(QStringLiteral("y"))}});
    EXPECT_TRUE(store.GetFirmwareList().isEmpty());
    try {
        store.GetFirmwareStream(QStringLiteral("Y"));
        FAIL() << "no exception";
    } catch (const CException& e) {
        EXPECT_EQ(e.Message(), NoPackage);
    }
}

TEST_F(FirmwareStoreTest, PackagesAreListedInNameOrderAndReadInAnyCase)
{
    const QByteArray zelk = RandomBytes(126714, 1);
    const QByteArray lcd = RandomBytes(18375, 2);
    WriteFile(dir.filePath("a"), zelk);
    WriteFile(dir.filePath("b"), lcd);
    store.AddPackage(dir.filePath("a"), QStringLiteral("Zelk Firmware 3.8.0.zip"));
    store.AddPackage(dir.filePath("b"), QStringLiteral("5 in LCD Panel V1.3.4XE"));

    EXPECT_EQ(store.GetFirmwareList(), (QStringList{"5 in LCD Panel V1.3.4XE", "Zelk Firmware 3.8.0.zip"}));
    EXPECT_TRUE(Read(QStringLiteral("Zelk Firmware 3.8.0.zip")) == zelk);
    EXPECT_TRUE(Read(QStringLiteral("zelk firmware 3.8.0.zip")) == zelk);
    EXPECT_TRUE(Read(QStringLiteral("5 IN LCD PANEL v1.3.4xe")) == lcd);

    // Stored as written: upper-case entry names, data as long as the package, the name
    // twin two bytes per character.
    const CResourceArchive archive = CResourceArchive::Read(exe);
    const ResourceEntry* fw = archive.Find(ResourceType::RawData, QStringLiteral("FW5 IN LCD PANEL V1.3.4XE"), 0);
    const ResourceEntry* nm = archive.Find(ResourceType::RawData, QStringLiteral("NM5 IN LCD PANEL V1.3.4XE"), 0);
    ASSERT_TRUE(fw && nm);
    EXPECT_EQ(fw->Size, 18375u);
    EXPECT_EQ(nm->Size, 46u);
    EXPECT_EQ(archive.ReadEntry(*nm), Utf16Le(QStringLiteral("5 in LCD Panel V1.3.4XE")));
}

// A package is encrypted and written piece by piece (8 MiB each) while the program
// is rewritten; the stored bytes are those of one pass over the whole package.
TEST_F(FirmwareStoreTest, APackageOfSeveralPiecesIsStoredAsInOnePass)
{
    const QByteArray package = RandomBytes((8u << 20) * 2 + 23, 3);
    WriteFile(dir.filePath("big"), package);
    store.AddPackage(dir.filePath("big"), QStringLiteral("Big"));
    EXPECT_TRUE(Read(QStringLiteral("Big")) == package);
    const CResourceArchive archive = CResourceArchive::Read(exe);
    const ResourceEntry* fw = archive.Find(ResourceType::RawData, QStringLiteral("FWBIG"), 0);
    ASSERT_TRUE(fw);
    EXPECT_TRUE(archive.ReadEntry(*fw) == Encrypt(package));
}

// A package carries the digest of its bytes: one damaged in the executable is
// refused when it is read (listed, extracted, sent), never handed out. Packages
// written without one (by an older program), or whose digest belongs to other bytes
// (replaced by such a program), are read as ever.
TEST_F(FirmwareStoreTest, ADamagedPackageIsRefusedByItsDigest)
{
    const QByteArray package = RandomBytes(5000, 11);
    WriteFile(dir.filePath("a"), package);
    store.AddPackage(dir.filePath("a"), QStringLiteral("Zelk 3.9.0.zip"));
    EXPECT_TRUE(Read(QStringLiteral("zelk 3.9.0.ZIP")) == package);
    EXPECT_TRUE(store.LastPackageVerified());

    // One byte of the stored data changed in place.
    const CResourceArchive archive = CResourceArchive::Read(exe);
    const ResourceEntry* fw = archive.Find(ResourceType::RawData, QStringLiteral("FWZELK 3.9.0.ZIP"), 0);
    ASSERT_TRUE(fw);
    QByteArray bytes = ReadFile(exe);
    bytes[qsizetype(fw->Offset + 1234)] = char(bytes[qsizetype(fw->Offset + 1234)] ^ 0x40);
    WriteFile(exe, bytes);
    EXPECT_EQ(ErrorOf([&] { store.GetFirmwareStream(QStringLiteral("Zelk 3.9.0.zip")); }),
              "..\\Common_Classes\\CFirmwareEmbedding: The embedded package \"Zelk 3.9.0.zip\" is damaged: its bytes "
              "do not match the digest stored with it. Patch the program again with the package.");
    EXPECT_EQ(store.GetFirmwareList(), QStringList{"Zelk 3.9.0.zip"}); // still listed, by name

    // Written as an older program writes: no digest, read unchecked.
    AddEntries({{QStringLiteral("FWOld"), Encrypt("old package")}, {QStringLiteral("NMOld"), Utf16Le("Old")}});
    EXPECT_EQ(Read(QStringLiteral("Old")), "old package");
    EXPECT_FALSE(store.LastPackageVerified());
    // A digest of another size: it belongs to bytes no longer there.
    AddEntries({{QStringLiteral("SHOld"), CFirmwareEmbedding::DigestEntry(3, QByteArray(32, 'x'))}});
    EXPECT_EQ(Read(QStringLiteral("Old")), "old package");
    EXPECT_FALSE(store.LastPackageVerified());
}

TEST_F(FirmwareStoreTest, SamePackageInOtherCaseReplacesBothEntries)
{
    WriteFile(dir.filePath("a"), "first");
    WriteFile(dir.filePath("b"), "second");
    store.AddPackage(dir.filePath("a"), QStringLiteral("Zelk Firmware"));
    store.AddPackage(dir.filePath("b"), QStringLiteral("ZELK firmware"));
    EXPECT_EQ(store.GetFirmwareList(), QStringList{"ZELK firmware"});
    EXPECT_EQ(Read(QStringLiteral("Zelk Firmware")), "second");
}

TEST_F(FirmwareStoreTest, NameAndDataEntriesStandOnTheirOwn)
{
    AddEntries({
        {QStringLiteral("NMOnly a name"), Utf16Le(QStringLiteral("Only a name"))},
        {QStringLiteral("FWOnly data"), Encrypt("data without a name")},
        {QStringLiteral("NMTwo"), Utf16Le(QStringLiteral("Line one\r\nLine two\nLine three\rLine four\n"))},
        {QStringLiteral("NMBom"), QByteArray("\xFF\xFE", 2) + Utf16Le(QStringLiteral("With BOM"))},
        {QStringLiteral("NMEmpty"), QByteArray()},
        {QStringLiteral("NMBlank"), Utf16Le(QStringLiteral("A\n\nB"))},
    });
    EXPECT_EQ(store.GetFirmwareList(), (QStringList{"A", "", "B", "With BOM", "Only a name", "Line one", "Line two",
                                                    "Line three", "Line four"}));
    try {
        store.GetFirmwareStream(QStringLiteral("Only a name"));
        FAIL() << "no exception";
    } catch (const CException& e) {
        EXPECT_EQ(e.Message(), NoPackage);
    }
    EXPECT_EQ(Read(QStringLiteral("only DATA")), "data without a name");
}

TEST_F(FirmwareStoreTest, EmptyPackageIsEmbeddedAndReadBackEmpty)
{
    WriteFile(dir.filePath("empty"), QByteArray());
    store.AddPackage(dir.filePath("empty"), QStringLiteral("Nothing"));
    EXPECT_EQ(store.GetFirmwareList(), QStringList{"Nothing"});
    EXPECT_TRUE(Read(QStringLiteral("Nothing")).isEmpty());
}

TEST_F(FirmwareStoreTest, DamagedArchiveShowsNoPackages)
{
    WriteFile(dir.filePath("a"), "package");
    store.AddPackage(dir.filePath("a"), QStringLiteral("P"));
    QByteArray bytes = ReadFile(exe);
    bytes[bytes.size() - 20] = static_cast<char>(bytes[bytes.size() - 20] ^ 0x40); // the table offset
    WriteFile(exe, bytes);
    EXPECT_TRUE(store.GetFirmwareList().isEmpty());
    EXPECT_THROW(store.GetFirmwareStream(QStringLiteral("P")), CException);
    EXPECT_THROW(store.AddPackage(dir.filePath("a"), QStringLiteral("Q")), CException);
}

} // namespace

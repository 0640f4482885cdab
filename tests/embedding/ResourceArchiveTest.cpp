#include "EmbeddingTestSupport.h"

#include "common/CException.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CResourceArchive.h"
#include "embedding/CResourceArchiveUpdate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

using namespace embedding_test;

namespace {

const QByteArray Program = QByteArrayLiteral("\x7f"
                                             "ELF pretend program bytes");

class ResourceArchiveTest : public ::testing::Test
{
protected:
    QString Path(const QString& name) const { return dir.filePath(name); }

    QString ProgramFile(const QString& name = QStringLiteral("prog")) const
    {
        const QString path = Path(name);
        WriteFile(path, Program);
        return path;
    }

    QTemporaryDir dir;
};

TEST_F(ResourceArchiveTest, FileWithoutArchiveHasNoEntries)
{
    const CResourceArchive archive = CResourceArchive::Read(ProgramFile());
    EXPECT_EQ(archive.GetState(), CResourceArchive::State::NoArchive);
    EXPECT_TRUE(archive.Entries().empty());
    EXPECT_EQ(archive.ArchiveStart(), static_cast<std::uint64_t>(Program.size()));

    const CResourceArchive missing = CResourceArchive::Read(Path(QStringLiteral("nothing here")));
    EXPECT_EQ(missing.GetState(), CResourceArchive::State::Invalid);
    EXPECT_FALSE(missing.Error().isEmpty());
}

TEST_F(ResourceArchiveTest, RoundTripKeepsProgramEntriesAndPermissions)
{
    const QString path = ProgramFile();
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    const QByteArray big = RandomBytes(3 << 20, 1);
    {
        CResourceArchiveUpdate update(path);
        update.Add(ResourceType::RawData, QStringLiteral("FWzelk.zip"), 0, big);
        update.Add(ResourceType::RawData, QStringLiteral("NMzelk.zip"), 0, QByteArrayLiteral("z\0"));
        update.Add(ResourceType::RawData, QStringLiteral("EMPTY"), 0, QByteArray());
        update.Add(ResourceType::Version, QStringLiteral("VERSION"), 0x0C09, QByteArrayLiteral("v"));
        update.Commit();
    }
    {
        // A second update keeps what the first wrote.
        CResourceArchiveUpdate update(path);
        update.Add(ResourceType::RawData, QStringLiteral("\u00e9t\u00e9"), 7, QByteArrayLiteral("summer"));
        update.Commit();
    }
    EXPECT_TRUE(QFile::permissions(path) & QFileDevice::ExeOwner);
    EXPECT_TRUE(ReadFile(path).startsWith(Program));

    const CResourceArchive archive = CResourceArchive::Read(path);
    ASSERT_EQ(archive.GetState(), CResourceArchive::State::Valid) << archive.Error().toStdString();
    EXPECT_EQ(archive.ArchiveStart(), static_cast<std::uint64_t>(Program.size()));
    ASSERT_EQ(archive.Entries().size(), 5u);
    struct Expected
    {
        ResourceType type;
        const char16_t* name;
        std::uint16_t language;
        QByteArray data;
    };
    const Expected expected[] = {
        {ResourceType::RawData, u"FWZELK.ZIP", 0, big},
        {ResourceType::RawData, u"NMZELK.ZIP", 0, QByteArrayLiteral("z\0")},
        {ResourceType::RawData, u"EMPTY", 0, QByteArray()},
        {ResourceType::RawData, u"\u00c9T\u00c9", 7, QByteArrayLiteral("summer")},
        {ResourceType::Version, u"VERSION", 0x0C09, QByteArrayLiteral("v")},
    };
    for (const Expected& e : expected) {
        const ResourceEntry* entry = archive.Find(e.type, QString::fromUtf16(e.name).toLower());
        ASSERT_NE(entry, nullptr) << QString::fromUtf16(e.name).toStdString();
        EXPECT_EQ(entry->Name, QString::fromUtf16(e.name));
        EXPECT_EQ(entry->Language, e.language);
        EXPECT_EQ(archive.ReadEntry(*entry), e.data);
        const std::unique_ptr<QIODevice> device = archive.OpenEntry(*entry);
        EXPECT_EQ(device->readAll(), e.data);
    }
    // Types and languages keep apart entries of the same name.
    EXPECT_EQ(archive.Find(ResourceType::Version, QStringLiteral("FWzelk.zip")), nullptr);
    EXPECT_EQ(archive.Find(ResourceType::RawData, QStringLiteral("\u00e9t\u00e9"), 0), nullptr);
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

TEST_F(ResourceArchiveTest, SameNameInAnyCaseIsReplaced)
{
    const QString path = ProgramFile();
    const char16_t* spellings[] = {u"FWZelk Firmware", u"fwzelk firmware", u"FWZELK FIRMWARE", u"Fwzelk FIRMware"};
    int round = 0;
    for (const char16_t* name : spellings) {
        CResourceArchiveUpdate update(path);
        update.Add(ResourceType::RawData, QString::fromUtf16(name), 0, QByteArray::number(round++));
        update.Add(ResourceType::RawData, QString::fromUtf16(name), 1, QByteArrayLiteral("other language"));
        update.Commit();
    }
    const CResourceArchive archive = CResourceArchive::Read(path);
    ASSERT_EQ(archive.Entries().size(), 2u);
    EXPECT_EQ(archive.Entries()[0].Name, QStringLiteral("FWZELK FIRMWARE"));
    EXPECT_EQ(archive.ReadEntry(archive.Entries()[0]), QByteArray::number(round - 1));
    // The replaced data is gone from the file, not just from the table.
    EXPECT_EQ(ReadFile(path).size(), Program.size() + 1 + 14 + 2 * (24 + 2 * 15) + 48);
}

TEST_F(ResourceArchiveTest, EntriesOfTypeAreInAscendingNameOrder)
{
    const QString path = ProgramFile();
    CResourceArchiveUpdate update(path);
    for (const char* name : {"NMZelk Firmware 3.8.0.zip", "FWb", "nm5 in LCD Panel", "FWa", "FW", "A", "NM~", "fw_"})
        update.Add(ResourceType::RawData, QString::fromLatin1(name), 0, QByteArray(name));
    update.Add(ResourceType::Version, QStringLiteral("0"), 0, QByteArray());
    update.Commit();

    QStringList names;
    for (const ResourceEntry& e : CResourceArchive::Read(path).EntriesOfType(ResourceType::RawData))
        names << e.Name;
    EXPECT_EQ(names,
              (QStringList{"A", "FW", "FWA", "FWB", "FW_", "NM5 IN LCD PANEL", "NMZELK FIRMWARE 3.8.0.ZIP", "NM~"}));
}

TEST_F(ResourceArchiveTest, NamesThatCannotBeStoredAreRefused)
{
    const QString path = ProgramFile();
    CResourceArchiveUpdate update(path);
    EXPECT_THROW(update.Add(ResourceType::RawData, QString(), 0, {}), CException);
    EXPECT_THROW(update.Add(ResourceType::RawData, QString(1025, QLatin1Char('x')), 0, {}), CException);
    EXPECT_THROW(update.Add(ResourceType::RawData, QStringLiteral("A") + QChar(0), 0, {}), CException);
    EXPECT_NO_THROW(update.Add(ResourceType::RawData, QString(1024, QLatin1Char('x')), 0, {}));
    update.Commit();
    EXPECT_EQ(CResourceArchive::Read(path).Entries().size(), 1u);
}

TEST_F(ResourceArchiveTest, CommitFailsWhenTheFileChangedMeanwhile)
{
    const QString path = ProgramFile();
    CResourceArchiveUpdate update(path);
    update.Add(ResourceType::RawData, QStringLiteral("X"), 0, QByteArrayLiteral("x"));
    WriteFile(path, Program + "more");
    EXPECT_THROW(update.Commit(), CException);
    EXPECT_EQ(ReadFile(path), Program + "more");
    EXPECT_THROW(update.Commit(), CException); // the update is finished
}

// The layout of a valid test archive, for making it damaged in precise ways.
struct Layout
{
    qsizetype footer = 0;
    qsizetype table = 0;
    qsizetype tableSize = 0;
    qsizetype start = 0;
};

Layout LayoutOf(const QByteArray& file)
{
    auto get64 = [&](qsizetype at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(file[at + i]);
        return static_cast<qsizetype>(v);
    };
    Layout l;
    l.footer = file.size() - 48;
    l.start = get64(l.footer + 16);
    l.table = get64(l.footer + 24);
    l.tableSize = get64(l.footer + 32);
    return l;
}

void Put(QByteArray& file, qsizetype at, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        file[at + i] = static_cast<char>(value >> (8 * i));
}

// Recomputes the checksum of the table where it lay before the damage, so that only
// the intended damage remains.
void FixChecksum(QByteArray& file, const Layout& l)
{
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(file.constData() + l.table), static_cast<uInt>(l.tableSize));
    Put(file, l.footer + 40, crc, 4);
}

TEST_F(ResourceArchiveTest, DamagedArchivesReadAsNoArchiveOrAnError)
{
    // Three entries: "A" (4 bytes), "B" (4 bytes), "C" (4 bytes); records are 26 bytes.
    const QString path = ProgramFile();
    {
        CResourceArchiveUpdate update(path);
        update.Add(ResourceType::RawData, QStringLiteral("A"), 0, QByteArrayLiteral("aaaa"));
        update.Add(ResourceType::RawData, QStringLiteral("B"), 0, QByteArrayLiteral("bbbb"));
        update.Add(ResourceType::RawData, QStringLiteral("C"), 0, QByteArrayLiteral("cccc"));
        update.Commit();
    }
    const QByteArray valid = ReadFile(path);
    const Layout l = LayoutOf(valid);
    const qsizetype record2 = l.table + 26; // "B"
    using State = CResourceArchive::State;
    constexpr std::uint64_t Huge = ~std::uint64_t{0};

    struct Case
    {
        const char* what;
        std::function<void(QByteArray&)> damage;
        State state;
    };
    const Case cases[] = {
        {"nothing damaged", [](QByteArray&) {}, State::Valid},
        {"last byte cut off", [](QByteArray& f) { f.chop(1); }, State::NoArchive},
        {"footer cut in half", [&](QByteArray& f) { f.chop(24); }, State::NoArchive},
        {"only a few bytes", [](QByteArray& f) { f = f.right(10); }, State::NoArchive},
        {"bytes appended", [](QByteArray& f) { f.append("trailing"); }, State::NoArchive},
        {"magic changed", [&](QByteArray& f) { f[l.footer] = 'z'; }, State::NoArchive},
        {"data cut out", [&](QByteArray& f) { f.remove(l.start, 4); }, State::Invalid},
        {"format version 2", [&](QByteArray& f) { Put(f, l.footer + 8, 2, 4); }, State::Invalid},
        {"entry count too large", [&](QByteArray& f) { Put(f, l.footer + 12, 4, 4); }, State::Invalid},
        {"entry count huge", [&](QByteArray& f) { Put(f, l.footer + 12, 0xFFFFFFFF, 4); }, State::Invalid},
        {"entry count too small", [&](QByteArray& f) { Put(f, l.footer + 12, 2, 4); }, State::Invalid},
        {"archive start beyond the table", [&](QByteArray& f) { Put(f, l.footer + 16, l.table + 1, 8); },
         State::Invalid},
        {"archive start beyond the file", [&](QByteArray& f) { Put(f, l.footer + 16, Huge, 8); }, State::Invalid},
        {"table offset beyond the file", [&](QByteArray& f) { Put(f, l.footer + 24, Huge - 8, 8); }, State::Invalid},
        {"table size beyond the file", [&](QByteArray& f) { Put(f, l.footer + 32, Huge, 8); }, State::Invalid},
        {"table size wrong", [&](QByteArray& f) { Put(f, l.footer + 32, l.tableSize - 2, 8); }, State::Invalid},
        {"reserved footer field", [&](QByteArray& f) { Put(f, l.footer + 44, 1, 4); }, State::Invalid},
        {"table byte flipped", [&](QByteArray& f) { f[l.table + 30] = static_cast<char>(f[l.table + 30] ^ 1); },
         State::Invalid},
        {"entry beyond the data",
         [&](QByteArray& f) {
             Put(f, record2 + 8, l.table - 2, 8);
             FixChecksum(f, l);
         },
         State::Invalid},
        {"entry offset beyond the file",
         [&](QByteArray& f) {
             Put(f, record2 + 8, Huge - 1, 8);
             FixChecksum(f, l);
         },
         State::Invalid},
        {"entry size wraps around",
         [&](QByteArray& f) {
             Put(f, record2 + 16, Huge - 2, 8);
             FixChecksum(f, l);
         },
         State::Invalid},
        {"entry before the archive",
         [&](QByteArray& f) {
             Put(f, record2 + 8, 0, 8);
             FixChecksum(f, l);
         },
         State::Invalid},
        {"entries overlap",
         [&](QByteArray& f) {
             Put(f, record2 + 8, l.start + 2, 8);
             FixChecksum(f, l);
         },
         State::Invalid},
        {"entry larger than the archive",
         [&](QByteArray& f) {
             Put(f, record2 + 16, 12, 8);
             FixChecksum(f, l);
         },
         State::Invalid},
        {"empty name",
         [&](QByteArray& f) {
             Put(f, record2 + 4, 0, 2);
             FixChecksum(f, l);
         },
         State::Invalid},
        {"name beyond the table",
         [&](QByteArray& f) {
             Put(f, l.table + 2 * 26 + 4, 2, 2);
             FixChecksum(f, l);
         },
         State::Invalid},
        {"name in lower case",
         [&](QByteArray& f) {
             f[record2 + 24] = 'b';
             FixChecksum(f, l);
         },
         State::Invalid},
        {"name holds a NUL",
         [&](QByteArray& f) {
             f[record2 + 24] = 0;
             FixChecksum(f, l);
         },
         State::Invalid},
        {"duplicate entry",
         [&](QByteArray& f) {
             f[record2 + 24] = 'A';
             FixChecksum(f, l);
         },
         State::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray damaged = valid;
        c.damage(damaged);
        WriteFile(path, damaged);
        const CResourceArchive archive = CResourceArchive::Read(path);
        EXPECT_EQ(archive.GetState(), c.state) << archive.Error().toStdString();
        if (c.state == State::Valid)
            continue;
        EXPECT_TRUE(archive.Entries().empty());
        EXPECT_EQ(archive.Find(ResourceType::RawData, QStringLiteral("A")), nullptr);
        if (c.state == State::Invalid) {
            EXPECT_TRUE(archive.Error().contains(path)) << archive.Error().toStdString();
            // An update never builds on a damaged archive.
            EXPECT_THROW(CResourceArchiveUpdate{path}, CException);
        }
        // The store sees no packages.
        EXPECT_TRUE(CFirmwareEmbedding(TestPassphrase(), path).GetFirmwareList().isEmpty());
    }
}

TEST_F(ResourceArchiveTest, RandomDamageNeverReadsOutsideTheFile)
{
    const QString path = ProgramFile();
    {
        CResourceArchiveUpdate update(path);
        for (int i = 0; i < 6; ++i)
            update.Add(ResourceType::RawData, QStringLiteral("ENTRY%1").arg(i), 0, RandomBytes(37 * i, i));
        update.Commit();
    }
    const QByteArray valid = ReadFile(path);
    const Layout l = LayoutOf(valid);
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        QByteArray damaged = valid;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < flips; ++k) {
            const qsizetype at = l.table + static_cast<qsizetype>(random() % (damaged.size() - l.table));
            damaged[at] = static_cast<char>(random());
        }
        if (round % 2)
            FixChecksum(damaged, l);
        WriteFile(path, damaged);
        const CResourceArchive archive = CResourceArchive::Read(path);
        for (const ResourceEntry& e : archive.Entries()) {
            ASSERT_LE(e.Offset + e.Size, static_cast<std::uint64_t>(damaged.size()));
            EXPECT_EQ(archive.ReadEntry(e),
                      damaged.mid(static_cast<qsizetype>(e.Offset), static_cast<qsizetype>(e.Size)));
        }
    }
}

TEST_F(ResourceArchiveTest, EntryReadFailsClearlyWhenTheFileShrankAfterReading)
{
    const QString path = ProgramFile();
    {
        CResourceArchiveUpdate update(path);
        update.Add(ResourceType::RawData, QStringLiteral("A"), 0, RandomBytes(1000, 3));
        update.Commit();
    }
    const CResourceArchive archive = CResourceArchive::Read(path);
    ASSERT_EQ(archive.Entries().size(), 1u);
    WriteFile(path, Program);
    EXPECT_THROW(archive.ReadEntry(archive.Entries()[0]), CException);
}

TEST_F(ResourceArchiveTest, ProgramWithAnArchiveStillRuns)
{
    const QString probe = Path(QStringLiteral("probe"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_TEST_PROBE), probe));
    const QByteArray package = RandomBytes((1 << 20) + 5, 11);
    WriteFile(Path(QStringLiteral("package.bin")), package);
    CFirmwareEmbedding(probe).AddPackage(Path(QStringLiteral("package.bin")), QStringLiteral("Big Package"));

    QProcess process;
    process.start(probe, {});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardOutput())
                    .contains(QStringLiteral("PACKAGE\tBig Package\t%1\t%2\n").arg(package.size()).arg(sha)));
}

} // namespace

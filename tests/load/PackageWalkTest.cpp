#include "ErrorText.h"
#include "ZipBuilder.h"

#include "common/CException.h"
#include "load/FileKinds.h"
#include "load/PackageWalk.h"
#include "load/SharedPackage.h"

#include <QBuffer>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>
#include <utility>

namespace {

// Records everything the walk reports and hands on.
struct WalkRecord
{
    QStringList transcript;
    QStringList operatorMessages;
    std::vector<ZipEntry> handed;

    // Starts at the real limit. Tests lower it before calling Walk so that their archives can stay
    // small.
    qint64 maxEntrySize = MaxPackageEntrySize;

    // throwAtEntry counts from 1. The default of -1 never matches, because the count is taken
    // after an entry has been added.
    PackageWalkResult Walk(QIODevice& package, int throwAtEntry = -1)
    {
        return WalkPackage(
            package,
            [this, throwAtEntry](QIODevice& entry, const QString& name) {
                EXPECT_EQ(entry.pos(), 0);
                // Recorded before the possible throw below, so an entry whose sending fails still
                // appears in handed.
                handed.push_back({name, entry.readAll()});
                if (int(handed.size()) == throwAtEntry)
                    throw CException(QStringLiteral("CLoad: Error sending stream to Zelk:\r\nboom"));
                // This answer is how the walk learns of main firmware: one true among the entries
                // is enough for the MainFirmware result.
                return TargetNameFor(name).IsMainFirmware;
            },
            [this](const QString& line) { transcript << line; },
            [this](OperatorMessageKind kind, const QString& text) {
                EXPECT_EQ(kind, OperatorMessageKind::ExtractionError);
                operatorMessages << text;
            },
            maxEntrySize);
    }
    PackageWalkResult Walk(const QByteArray& bytes, int throwAtEntry = -1)
    {
        // QBuffer needs a pointer to a modifiable array, so the const input is copied. Both locals
        // outlive the walk that reads from them.
        QByteArray copy = bytes;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        return Walk(buffer, throwAtEntry);
    }
};

QStringList Names(const std::vector<ZipEntry>& entries)
{
    QStringList names;
    for (const ZipEntry& e : entries)
        names << e.name;
    return names;
}

TEST(PackageWalk, HandsEveryEntryInArchiveOrder)
{
    const QByteArray big(200 * 1024 + 7, 'x'); // larger than one read block
    struct Case
    {
        const char* what;
        std::vector<ZipEntry> entries;
        PackageWalkResult result;
    };
    const Case cases[] = {
        {"web page, main image and a folder",
         {{"web/index.html", "<html/>"}, {"fw/07-12-008.s37", "S0..."}, {"docs/", {}}},
         PackageWalkResult::MainFirmware},
        {"two main images",
         {{"07-12-008 a.s37", "first"}, {"MAIN_DIC_b.s37", "second"}},
         PackageWalkResult::MainFirmware},
        {"no main image",
         {{"logo.gci", "gci"}, {"big.bin", big}, {"empty.txt", {}}},
         PackageWalkResult::NoMainFirmware},
        {"only a folder", {{"docs/", {}}}, PackageWalkResult::NoMainFirmware},
        {"no entries", {}, PackageWalkResult::NoMainFirmware},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WalkRecord record;
        EXPECT_EQ(record.Walk(BuildZip(c.entries)), c.result);
        QStringList expected{QStringLiteral("Extracting ZIP archive.")};
        for (const ZipEntry& e : c.entries)
            expected << QStringLiteral("Sending: ") + e.name;
        EXPECT_EQ(record.transcript, expected);
        ASSERT_EQ(record.handed.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(record.handed[i].name, c.entries[i].name);
            EXPECT_EQ(record.handed[i].data, c.entries[i].data) << c.entries[i].name.toStdString();
        }
        EXPECT_TRUE(record.operatorMessages.isEmpty());
    }
}

TEST(PackageWalk, StreamThatIsNoArchiveFails)
{
    const QByteArray zip = BuildZip({{"index.html", "<html>hello</html>"}});
    // A ZIP is found through the record at its end, which takes 22 bytes here. Cutting off 10
    // bytes therefore makes the archive unreadable although its entries are still whole.
    const std::pair<const char*, QByteArray> cases[] = {
        {"empty", {}},
        {"text", "this is a firmware image, not a package"},
        {"truncated end", zip.left(zip.size() - 10)},
        {"first half", zip.left(zip.size() / 2)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        WalkRecord record;
        try {
            record.Walk(bytes);
            ADD_FAILURE() << "no exception";
        } catch (const CException& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("CLoad: Unable to open ZIP stream: Not a zip archive"));
        }
        // The first line is logged before the archive is opened, so it is there even when opening
        // fails.
        EXPECT_EQ(record.transcript, QStringList{QStringLiteral("Extracting ZIP archive.")});
        EXPECT_TRUE(record.handed.empty());
    }
}

TEST(PackageWalk, CorruptEntryShowsReaderMessageAndEndsQuietly)
{
    QByteArray zip = BuildZip({{"a.txt", "first entry"}, {"07-12-008.s37", "damaged main image"}, {"c.txt", "never"}});
    const qsizetype at = zip.indexOf("damaged");
    ASSERT_GE(at, 0);
    zip[at] = 'D'; // stored data no longer matches its CRC

    WalkRecord record;
    EXPECT_EQ(record.Walk(zip), PackageWalkResult::ExtractionFailed);
    EXPECT_EQ(Names(record.handed), QStringList{QStringLiteral("a.txt")});
    EXPECT_EQ(record.operatorMessages, QStringList{QStringLiteral("CRC error")});
    EXPECT_EQ(record.transcript,
              (QStringList{QStringLiteral("Extracting ZIP archive."), QStringLiteral("Sending: a.txt"),
                           QStringLiteral("Sending: 07-12-008.s37")}));
}

// Sets the uncompressed size that the local header and the central directory declare
// for the entry named name (a ZIP without ZIP64 records, as BuildZip writes).
void DeclareSize(QByteArray& zip, const QByteArray& name, quint32 size)
{
    const auto put32 = [&zip](qsizetype at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            zip[at + i] = char(v >> (8 * i));
    };
    int patched = 0;
    for (const auto& [signature, sizeAt, nameAt] :
         {std::tuple{QByteArray("PK\x03\x04"), 22, 30}, std::tuple{QByteArray("PK\x01\x02"), 24, 46}}) {
        for (qsizetype at = zip.indexOf(signature); at >= 0; at = zip.indexOf(signature, at + 4)) {
            if (zip.mid(at + nameAt, name.size()) == name) {
                put32(at + sizeAt, size);
                ++patched;
            }
        }
    }
    ASSERT_EQ(patched, 2);
}

// An entry is held in memory whole, so one larger than the limit is refused like an
// entry that cannot be extracted, whether its header says so or only its data does.
TEST(PackageWalk, EntryOverTheSizeLimitCannotBeExtracted)
{
    constexpr qint64 Limit = 1 << 20;
    const QByteArray full(Limit, 'f');
    const QByteArray over(Limit + 1, 'o');
    const QStringList limitMessage{QStringLiteral("Entry too large to extract: more than 1 MiB")};
    {
        SCOPED_TRACE("declared and read over the limit");
        WalkRecord record;
        record.maxEntrySize = Limit;
        // The limit itself is still allowed: "full.bin" with 1048576 bytes is handed over,
        // "over.bin" with one byte more is refused, and the walk never gets to the third entry.
        EXPECT_EQ(record.Walk(BuildZip({{"full.bin", full}, {"over.bin", over}, {"never.bin", "x"}})),
                  PackageWalkResult::ExtractionFailed);
        EXPECT_EQ(Names(record.handed), QStringList{QStringLiteral("full.bin")});
        EXPECT_EQ(record.handed[0].data.size(), Limit);
        EXPECT_EQ(record.operatorMessages, limitMessage);
    }
    {
        SCOPED_TRACE("a header that claims a small entry");
        QByteArray zip = BuildZip({{"over.bin", over}});
        // The header now claims 16 bytes for 1048577, so a check of the declared size alone would
        // let the entry in. The bytes have to be counted as they are read.
        DeclareSize(zip, "over.bin", 16);
        WalkRecord record;
        record.maxEntrySize = Limit;
        EXPECT_EQ(record.Walk(zip), PackageWalkResult::ExtractionFailed);
        EXPECT_TRUE(record.handed.empty());
        EXPECT_EQ(record.operatorMessages, limitMessage);
    }
    {
        SCOPED_TRACE("the system's own limit, from the header alone");
        QByteArray zip = BuildZip({{"07-12-008.s37", "a few bytes that claim 4 GiB"}});
        // The claim stays just below 0xFFFFFFFF, which ZIP reserves as the sign that the real size
        // is in a ZIP64 record.
        DeclareSize(zip, "07-12-008.s37", 0xFFFFFFF0u);
        WalkRecord record;
        EXPECT_EQ(record.Walk(zip), PackageWalkResult::ExtractionFailed);
        EXPECT_TRUE(record.handed.empty());
        EXPECT_EQ(record.operatorMessages,
                  QStringList{QStringLiteral("Entry too large to extract: more than 256 MiB")});
    }
}

TEST(PackageWalk, ActionErrorEndsTheWalkUnchanged)
{
    WalkRecord record;
    const QByteArray zip = BuildZip({{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}});
    // The action throws while handling "b.txt". The error leaves the walk instead of becoming an
    // ExtractionFailed result, so the operator gets no extraction message.
    EXPECT_THROW(record.Walk(zip, 2), CException);
    EXPECT_EQ(Names(record.handed), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    EXPECT_TRUE(record.operatorMessages.isEmpty());
}

TEST(PackageWalk, FileStreamIsReadFromItsStart)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(BuildZip({{"web/index.html", "page"}}));
    // Writing leaves the position at the end. The walk must go back to the start by itself, or it
    // would find no archive.
    ASSERT_TRUE(file.atEnd());
    WalkRecord record;
    record.Walk(file);
    EXPECT_EQ(Names(record.handed), QStringList{QStringLiteral("web/index.html")});
}

// The jobs of a batch walk one shared package: an entry a job is sending is the
// very entry another job gets, never a second copy.
TEST(PackageWalk, TheJobsOfABatchShareEachExtractedEntry)
{
    const std::vector<ZipEntry> entries{{"a.bin", QByteArray(300 * 1024, 'a')}, {"b.bin", QByteArray(5000, 'b')}};
    const QByteArray zip = BuildZip(entries);
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(zip);
    // The package opens the file by name, so bytes still in this object's write buffer have to
    // reach the disk first.
    file.flush();
    const auto package = CSharedPackage::FromFile(file.fileName(), MaxPackageEntrySize);

    // The second job runs while the first is sending its first entry; each notes
    // where the bytes it was handed lie.
    using Seen = std::map<QString, const char*>;
    Seen second;
    // Has a named std::function type because the lambda calls itself, which it could not do
    // through an auto variable.
    std::function<Seen(bool)> job = [&](bool startSecond) {
        Seen seen;
        const auto stream = package->OpenStream();
        const auto action = [&](QIODevice& entry, const QString& name) {
            // Copying a QByteArray shares its memory, and constData() does not detach it, so the
            // address noted below is that of the package's own data.
            const QByteArray bytes = qobject_cast<QBuffer*>(&entry)->data();
            seen[name] = bytes.constData();
            EXPECT_TRUE(bytes == (name == QLatin1String("a.bin") ? entries[0].data : entries[1].data));
            // The flag is cleared before the nested call, so the second job starts once, during
            // the first entry. It walks the whole package while the outer job still holds that
            // entry.
            if (std::exchange(startSecond, false))
                second = job(false);
            return false;
        };
        EXPECT_EQ(WalkPackage(*stream, action, {}, {}), PackageWalkResult::NoMainFirmware);
        return seen;
    };
    const Seen first = job(true);
    EXPECT_EQ(first.size(), 2u);
    // Compares names and addresses: equal bytes in a second copy would not be enough.
    EXPECT_EQ(first, second);

    // The stream itself is the package's bytes.
    const auto raw = package->OpenStream();
    EXPECT_EQ(raw->size(), zip.size());
    EXPECT_TRUE(raw->readAll() == zip);

    // A package that is none fails every job alike, after its first line.
    QTemporaryFile text;
    ASSERT_TRUE(text.open());
    text.write("not a package");
    text.flush();
    // Making the shared package from a file that is no archive raises nothing. The error comes
    // when a job walks it, and the second round shows that it comes again.
    const auto broken = CSharedPackage::FromFile(text.fileName(), MaxPackageEntrySize);
    for (int j = 0; j < 2; ++j) {
        WalkRecord record;
        const auto stream = broken->OpenStream();
        EXPECT_EQ(ErrorOf([&] { record.Walk(*stream); }), "CLoad: Unable to open ZIP stream: Not a zip archive");
        EXPECT_EQ(record.transcript, QStringList{QStringLiteral("Extracting ZIP archive.")});
    }
}

} // namespace

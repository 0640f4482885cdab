/*
 * Checks that version text put into a program file is found again, and that absent or broken data
 * gives an empty text instead of an error. Blocks are built from translations and string tables,
 * written to a scratch file by WriteBlock and read back through GetFileVersionText. The first test
 * looks at the built executables instead, using paths and versions that the build passes in as
 * macros.
 */
#include "EmbeddingTestSupport.h"

#include "embedding/CResourceArchiveUpdate.h"
#include "embedding/VersionInfo.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace embedding_test;
using VersionInfo::StringTable;
using VersionInfo::Translation;

namespace {

TEST(Version, BuiltExecutablesCarryTheProjectVersionAndStillRun)
{
    // The project's version, written with four numbers.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"))
                    .match(QStringLiteral(ZELK_TEST_FILE_VERSION))
                    .hasMatch());
    EXPECT_TRUE(QStringLiteral(ZELK_TEST_FILE_VERSION).startsWith(QStringLiteral(ZELK_TEST_PROJECT_VERSION)));
    EXPECT_EQ(GetFileVersionText(QStringLiteral(ZELK_TEST_PROBE)), QStringLiteral(ZELK_TEST_FILE_VERSION));

    const QString zelkctl = QStringLiteral(ZELK_TEST_ZELKCTL);
    // An empty path means that zelkctl was not built. The checks of the probe come first, so they
    // count even when the rest is skipped.
    if (zelkctl.isEmpty())
        GTEST_SKIP() << "zelkctl is not built";
    EXPECT_EQ(GetFileVersionText(zelkctl), QStringLiteral(ZELK_TEST_FILE_VERSION));
    QProcess process;
    process.start(zelkctl, {QStringLiteral("--help")});
    // Fails when the program cannot be started as well as when it runs longer than 30 seconds.
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_TRUE(process.readAllStandardOutput().contains("embedded"));
}

class VersionBlockTest : public ::testing::Test
{
protected:
    // Writes the scratch file anew before adding the block, so nothing of an earlier block can
    // remain. The path is the same for each call, so a returned path shows only the latest block.
    QString WithBlock(const QByteArray& block)
    {
        const QString path = dir.filePath(QStringLiteral("program"));
        WriteFile(path, "program");
        VersionInfo::WriteBlock(path, block, 0x0C09);
        return path;
    }

    QTemporaryDir dir;
};

// The first translation alone picks the string table, by language and code page together. There is
// no fallback: if that table or its FileVersion is missing, the version is empty even when another
// table has one.
TEST_F(VersionBlockTest, LookupFollowsTheFirstTranslation)
{
    const StringTable english{{0x0409, 0x04B0}, {{"ProductName", "Zelk"}, {"FileVersion", "2.0.0.1"}}};
    const StringTable australian{{0x0C09, 0x04E4}, {{"FileVersion", "3.0.0.0"}}};
    // Shares its language with the table above, so only the code page tells them apart. 0xFDE9 has
    // its top bit set and would turn negative if it were read as a signed 16-bit number.
    const StringTable unicode{{0x0409, 0xFDE9}, {{"FileVersion", "4.1.0.0"}}};
    struct Case
    {
        const char* what;
        QList<Translation> translations;
        QList<StringTable> tables;
        const char* version;
    };
    const Case cases[] = {
        {"the build's translation", {{0x0C09, 0x04E4}}, {australian}, "3.0.0.0"},
        {"two translations: the first decides", {{0x0409, 0x04B0}, {0x0C09, 0x04E4}}, {australian, english}, "2.0.0.1"},
        {"two translations, other order", {{0x0C09, 0x04E4}, {0x0409, 0x04B0}}, {english, australian}, "3.0.0.0"},
        {"translation without its string table", {{0x0409, 0x04B0}}, {australian}, ""},
        {"code page above 0x8000", {{0x0409, 0xFDE9}}, {english, unicode}, "4.1.0.0"},
        {"empty translation table", {}, {australian}, ""},
        {"string table without FileVersion", {{0x0C09, 0x04E4}}, {{{0x0C09, 0x04E4}, {{"ProductName", "Zelk"}}}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray block = VersionInfo::BuildBlock(c.translations, c.tables);
        EXPECT_EQ(GetFileVersionText(WithBlock(block)), QString::fromUtf8(c.version));
    }
}

TEST_F(VersionBlockTest, MissingOrDamagedBlocksGiveAnEmptyVersion)
{
    const QString plain = dir.filePath(QStringLiteral("plain"));
    WriteFile(plain, "no archive");
    EXPECT_EQ(GetFileVersionText(plain), QString());
    EXPECT_EQ(GetFileVersionText(dir.filePath(QStringLiteral("missing"))), QString());

    const QString other = dir.filePath(QStringLiteral("other"));
    WriteFile(other, "archive without a version");
    CResourceArchiveUpdate update(other);
    // An entry called VERSION but stored as raw data must not be taken for the version block. The
    // archive itself is valid here, unlike in the cases further down.
    update.Add(ResourceType::RawData, QStringLiteral("VERSION"), 0x0C09, QByteArrayLiteral("not this one"));
    update.Commit();
    EXPECT_EQ(GetFileVersionText(other), QString());

    const QByteArray good = VersionInfo::BuildFileVersionBlock(QStringLiteral("1.2.3.4"), {0x0C09, 0x04E4});
    // The intact block is read first, which shows that the empty results below come from the
    // damage and not from the block's contents.
    EXPECT_EQ(GetFileVersionText(WithBlock(good)), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(GetFileVersionText(WithBlock(QByteArray())), QString());
    // Every truncation, and a node length that claims more than there is.
    for (qsizetype n = 0; n < good.size(); ++n)
        EXPECT_EQ(GetFileVersionText(WithBlock(good.left(n))), QString()) << n;
    QByteArray lying = good;
    lying[0] = '\xff';
    EXPECT_EQ(GetFileVersionText(WithBlock(lying)), QString());
}

TEST_F(VersionBlockTest, StampReplacesTheEarlierBlock)
{
    // WithBlock is used for the first version only. The second is written straight to the same
    // path, since another WithBlock would recreate the file and leave nothing to replace.
    const QString path = WithBlock(VersionInfo::BuildFileVersionBlock(QStringLiteral("1.0.0.0"), {0x0C09, 0x04E4}));
    VersionInfo::WriteBlock(path, VersionInfo::BuildFileVersionBlock(QStringLiteral("1.0.0.1"), {0x0C09, 0x04E4}),
                            0x0C09);
    EXPECT_EQ(GetFileVersionText(path), QStringLiteral("1.0.0.1"));
}

} // namespace

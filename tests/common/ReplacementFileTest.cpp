#include "common/ReplacementFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray Read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void Put(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(ReplacementFile, ReplacesWholeOnCommitAndNothingOtherwise)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("data.bin");
    Put(path, "old");
    {
        CReplacementFile file(path);
        ASSERT_TRUE(file.Open());
        ASSERT_TRUE(file.Write("half written"));
        EXPECT_EQ(Read(path), "old"); // not in place before the commit
    }                                 // dropped without a commit
    EXPECT_EQ(Read(path), "old");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"data.bin"});

    // A symbolic link at the path is replaced itself: what it points to stays as it
    // was (a planted link never redirects the write).
    const QString link = dir.filePath("link.bin");
    ASSERT_TRUE(QFile::link(path, link));
    CReplacementFile file(link);
    ASSERT_TRUE(file.Open() && file.Write("new") && file.Commit()) << file.ErrorString().toStdString();
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(Read(link), "new");
    EXPECT_EQ(Read(path), "old");

    CReplacementFile folder(dir.path());
    EXPECT_FALSE(folder.Open());
    EXPECT_EQ(folder.ErrorString(), "Is a directory");
}

} // namespace

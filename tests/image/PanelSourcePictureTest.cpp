/*
 * Feeds pictures written to a temporary folder into LoadPanelSourcePicture and checks either the
 * size of the image it returns or the text of the CException it throws. Encoded turns a generated
 * picture into file bytes, PngHeaderOnly assembles a PNG by hand, and the fixture's Write stores
 * such bytes and returns the path for the loader. Both tests walk a table, so a new format or kind
 * of damage needs just a new row.
 */
#include "image/PanelSourcePicture.h"

#include "common/CException.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// The colours depend on x and y, so a shifted or flipped picture compares unequal. The mask keeps
// a channel within 0..255: at x = 40 red is 280 & 0xFF = 24.
QImage Photo(int w, int h)
{
    QImage picture(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.setPixel(x, y, qRgb((x * 7) & 0xFF, (y * 5) & 0xFF, (x * y) & 0xFF));
    return picture;
}

QByteArray Encoded(const QImage& picture, const char* format, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(picture)) << format;
    return bytes;
}

QByteArray PngChunk(const char* type, const QByteArray& data)
{
    // The CRC covers the type and the data, while the length counts the data alone: an IEND chunk
    // has length 0 and a CRC over four bytes.
    const QByteArray body = QByteArray(type) + data;
    char length[4], crc[4];
    qToBigEndian(quint32(data.size()), length);
    qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))), crc);
    return QByteArray(length, 4) + body + QByteArray(crc, 4);
}

// A PNG that declares width x height and holds no pixel data.
QByteArray PngHeaderOnly(quint32 width, quint32 height)
{
    // The three bytes after the colour type stay zero.
    char fields[13] = {};
    qToBigEndian(width, fields);
    qToBigEndian(height, fields + 4);
    fields[8] = 8; // bit depth
    fields[9] = 2; // RGB
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", QByteArray(fields, sizeof fields))
           + PngChunk("IDAT", {}) + PngChunk("IEND", {});
}

class LoadPanelSourcePictureTest : public ::testing::Test
{
protected:
    QString Write(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        // The file closes as it goes out of scope, so its bytes are flushed before the loader
        // opens the path.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(LoadPanelSourcePictureTest, LoadsPictures)
{
    const QImage photo = Photo(120, 80);
    const QByteArray jpeg = Encoded(photo, "jpeg");
    struct Case
    {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"photo.png", Encoded(photo, "png")},
        {"photo.bmp", Encoded(photo, "bmp")},
        {"photo.jpg", jpeg},
        {"progressive.jpg", Encoded(photo, "jpeg", true)},
        // Bytes after the end-of-image marker are ignored, as decoders do.
        {"trailing.jpg", jpeg + QByteArray(100, '\0')},
    };
    for (const Case& c : cases) {
        const QImage picture = LoadPanelSourcePicture(Write(QString::fromUtf8(c.name), c.bytes));
        EXPECT_EQ(picture.size(), QSize(120, 80)) << c.name;
    }
    // PNG is lossless, so its pixels can be compared; JPEG rows are checked by size. The
    // conversion is needed because images of different formats compare unequal.
    EXPECT_EQ(LoadPanelSourcePicture(dir.filePath("photo.png")).convertToFormat(QImage::Format_RGB32), photo);
}

TEST_F(LoadPanelSourcePictureTest, BadPicturesGiveAClearErrorNamingTheFile)
{
    const QImage photo = Photo(400, 300);
    const QByteArray png = Encoded(photo, "png");
    const QByteArray jpeg = Encoded(photo, "jpeg");
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.png"));
    struct Case
    {
        const char* name;
        QByteArray bytes;
        // False leaves the path as it is, absent or a folder.
        bool create;
        const char* says;
    };
    // Cutting two bytes removes just the end-of-image marker. The enormous picture declares
    // 10,000,000,000 pixels.
    const Case cases[] = {
        {"missing.png", {}, false, "does not exist"},
        {"folder.png", {}, false, "is not a file"},
        {"notes.png", "these are notes, not a picture\n", true, "is not a picture"},
        {"empty.jpg", "", true, "is not a picture"},
        {"half.png", png.left(png.size() / 2), true, "cannot be decoded"},
        {"half.jpg", jpeg.left(jpeg.size() / 2), true, "truncated"},
        {"cut-before-end.jpg", jpeg.left(jpeg.size() - 2), true, "truncated"},
        {"header.jpg", jpeg.left(40), true, ""},
        {"enormous.png", PngHeaderOnly(100000, 100000), true, "too large"},
    };
    for (const Case& c : cases) {
        const QString path = c.create ? Write(QString::fromUtf8(c.name), c.bytes) : dir.filePath(c.name);
        try {
            LoadPanelSourcePicture(path);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const CException& e) {
            EXPECT_TRUE(e.Message().contains(QDir::toNativeSeparators(path))) << e.what();
            EXPECT_TRUE(e.Message().contains(QLatin1String(c.says))) << e.what();
        }
    }
}

} // namespace

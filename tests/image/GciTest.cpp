#include "image/Gci.h"

#include "common/CException.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records every write it gets; fails from write number failAt on with a stream error.
class RecordingDevice : public QIODevice
{
public:
    // The default of -1 equals no write count, so such a device accepts everything.
    explicit RecordingDevice(int failAt = -1) : m_failAt(failAt) { open(WriteOnly | Unbuffered); }
    QList<QByteArray> writes;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        // A refused write is not recorded, so the count stays at failAt and later writes fail as
        // well. writes therefore holds just the data that was accepted.
        if (writes.size() == m_failAt) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        // The bytes are copied because the pointer is only good during this call; the caller may
        // reuse its row buffer.
        writes.append(QByteArray(data, size));
        return size;
    }

private:
    int m_failAt;
};

QByteArray Encode(const QImage& picture)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WriteGCI(picture, buffer);
    return bytes;
}

QImage Filled(int w, int h, QRgb colour)
{
    QImage picture(w, h, QImage::Format_RGB32);
    picture.fill(colour);
    return picture;
}

TEST(WriteGCI, HeaderAndLengthForBothModels)
{
    struct Case
    {
        int side;
        QByteArray header;
        qint64 length;
    };
    const Case cases[] = {
        {200, QByteArray::fromHex("00C800C81000"), 80006},
        {300, QByteArray::fromHex("012C012C1000"), 180006},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = Encode(Filled(c.side, c.side, qRgb(1, 2, 3)));
        EXPECT_EQ(bytes.left(6), c.header) << c.side;
        EXPECT_EQ(bytes.size(), c.length) << c.side;
        EXPECT_EQ(GciStreamSize(c.side, c.side), c.length);
    }
    // Width and height come from the picture, in their own fields.
    EXPECT_EQ(Encode(Filled(0x123, 2, 0)).left(6), QByteArray::fromHex("012300021000"));
}

TEST(WriteGCI, ColoursAreTruncatedToRgb565)
{
    struct Case
    {
        QRgb colour;
        const char* word;
    };
    const Case cases[] = {
        {qRgb(255, 255, 255), "FFFF"}, {qRgb(0, 0, 0), "0000"},   {qRgb(255, 0, 0), "F800"},
        {qRgb(0, 255, 0), "07E0"},     {qRgb(0, 0, 255), "001F"}, {qRgb(128, 128, 128), "8410"},
        {qRgb(255, 128, 0), "FC00"},   {qRgb(7, 3, 7), "0000"},   {qRgb(8, 4, 8), "0821"},
    };
    QImage picture(int(std::size(cases)), 1, QImage::Format_RGB32);
    for (int i = 0; i < picture.width(); ++i)
        picture.setPixel(i, 0, cases[i].colour);
    const QByteArray bytes = Encode(picture);
    for (int i = 0; i < picture.width(); ++i)
        EXPECT_EQ(bytes.mid(6 + 2 * i, 2).toHex().toUpper(), QByteArray(cases[i].word))
            << "colour " << std::hex << cases[i].colour;
}

TEST(WriteGCI, PixelsRowByRowFromTheTopLeft)
{
    // Every pixel of a 200 x 3 picture gets its own RGB565 word, y·256 + x.
    const int w = 200, h = 3;
    const auto word = [](int x, int y) { return (y << 8) | x; };
    QImage picture(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = word(x, y);
            // Splits the word into channels so that packing restores it. Word (199, 2) is 711: red
            // 0, green 22 << 2 = 88, blue 7 << 3 = 56, and packing gives 22 · 32 + 7 = 711 again.
            picture.setPixel(x, y, qRgb((v >> 11) << 3, ((v >> 5) & 0x3F) << 2, (v & 0x1F) << 3));
        }
    const QByteArray bytes = Encode(picture);
    ASSERT_EQ(bytes.size(), 6 + 2 * w * h);
    // Without the uchar casts, bytes from 0x80 up would be sign-extended where char is signed and
    // spoil the word.
    const auto at = [&](qsizetype i) { return (uchar(bytes[i]) << 8) | uchar(bytes[i + 1]); };
    EXPECT_EQ(at(6), word(0, 0));
    EXPECT_EQ(at(bytes.size() - 2), word(w - 1, h - 1));
    EXPECT_EQ(at(6 + 2 * w), word(0, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(at(6 + 2 * (y * w + x)), word(x, y)) << x << "," << y;
}

TEST(WriteGCI, RowPackingMatchesThePixelRuleForEveryLengthAndValue)
{
    // The packer works on blocks of pixels with a rest handled one by one: every
    // length up to a few blocks, and pixels covering all bits (alpha included, ignored).
    std::vector<QRgb> pixels(40);
    quint32 seed = 0x9E3779B9u;
    for (int round = 0; round < 200; ++round) {
        for (QRgb& p : pixels) {
            // The quint32 arithmetic wraps at 32 bits, so the sequence is the same in each run and
            // a failure can be repeated.
            seed = seed * 1664525u + 1013904223u;
            p = seed;
        }
        for (int count = 0; count <= int(pixels.size()); ++count) {
            // 0xA5 marks untouched bytes. The 2 extra bytes leave something to check behind the
            // row even at the full count of 40; at count 0 the whole buffer must stay as it is.
            std::vector<uchar> out(2 * pixels.size() + 2, 0xA5);
            PackRgb565Row(pixels.data(), out.data(), count);
            for (int x = 0; x < count; ++x) {
                const QRgb p = pixels[size_t(x)];
                const int word = ((qRed(p) >> 3) << 11) | ((qGreen(p) >> 2) << 5) | (qBlue(p) >> 3);
                ASSERT_EQ((out[size_t(2 * x)] << 8) | out[size_t(2 * x + 1)], word)
                    << "pixel " << x << " of " << count << ": " << std::hex << p;
            }
            // Nothing is written beyond the row.
            for (size_t i = size_t(2 * count); i < out.size(); ++i)
                ASSERT_EQ(out[i], 0xA5) << "byte " << i << " of a row of " << count;
        }
    }
}

TEST(WriteGCI, HeaderAndEachRowInOneWrite)
{
    RecordingDevice out;
    WriteGCI(Filled(300, 300, qRgb(9, 9, 9)), out);
    ASSERT_EQ(out.writes.size(), 1 + 300);
    EXPECT_EQ(out.writes[0].size(), 6);
    for (int y = 1; y <= 300; ++y)
        ASSERT_EQ(out.writes[y].size(), 600) << y;
}

TEST(WriteGCI, AppendsAtTheStreamPosition)
{
    const QImage picture = Filled(200, 200, qRgb(255, 0, 0));
    QByteArray bytes("earlier data");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadWrite);
    // The buffer opens at position 0, so without this seek the stream would overwrite the 12 bytes
    // already there.
    buffer.seek(buffer.size());
    WriteGCI(picture, buffer);
    EXPECT_EQ(buffer.pos(), 12 + 80006);
    EXPECT_EQ(bytes.left(12), QByteArray("earlier data"));
    EXPECT_EQ(bytes.mid(12), Encode(picture));
}

TEST(WriteGCI, OtherFormatsEncodeTheirColours)
{
    QImage picture(2, 1, QImage::Format_RGB888);
    picture.setPixel(0, 0, qRgb(255, 128, 0));
    picture.setPixel(1, 0, qRgb(8, 4, 8));
    EXPECT_EQ(Encode(picture).mid(6).toHex().toUpper(), QByteArray("FC000821"));
}

TEST(WriteGCI, FailingWriteRaisesTheStreamError)
{
    // Write 0 is the header, so writes 1 and 2 are the first two rows and the third row fails.
    // That leaves 3 recorded writes.
    RecordingDevice out(/*failAt=*/3);
    try {
        WriteGCI(Filled(200, 200, 0), out);
        FAIL() << "no error";
    } catch (const CException& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("WriteGCI: "))) << e.what();
        EXPECT_TRUE(e.Message().contains(QStringLiteral("No space left on device"))) << e.what();
    }
    EXPECT_EQ(out.writes.size(), 3); // what was written stays written

    // A stream that is not open for writing.
    QByteArray bytes;
    QBuffer readOnly(&bytes);
    readOnly.open(QIODevice::ReadOnly);
    EXPECT_THROW(WriteGCI(Filled(200, 200, 0), readOnly), CException);
}

TEST(WriteGCI, NullPictureIsRefused)
{
    RecordingDevice out;
    EXPECT_THROW(WriteGCI(QImage(), out), CException);
    // The refusal has to come before the header, or the device would be left with a stream that
    // has no pixels.
    EXPECT_TRUE(out.writes.isEmpty());
}

} // namespace

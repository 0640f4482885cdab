#include "image/Gci.h"

#include "common/CException.h"

#include <QByteArray>

#include <algorithm>
#include <limits>

namespace {

const QString Where = QStringLiteral("WriteGCI: ");

void WriteAll(QIODevice& out, const char* data, qint64 size)
{
    const qint64 written = out.write(data, size);
    if (written == size)
        return;
    QString reason = out.errorString();
    if (written >= 0 || reason.isEmpty() || reason == QLatin1String("Unknown error"))
        reason = QStringLiteral("the stream took %1 of %2 bytes").arg(std::max<qint64>(written, 0)).arg(size);
    throw CException(Where + QStringLiteral("Writing the picture failed: %1.").arg(reason));
}

} // namespace

void WriteGCI(const QImage& picture, QIODevice& out)
{
    if (picture.isNull())
        throw CException(Where + QStringLiteral("There is no picture to encode."));
    const int w = picture.width(), h = picture.height();
    constexpr int maxSide = std::numeric_limits<quint16>::max();
    if (w > maxSide || h > maxSide)
        throw CException(Where + QStringLiteral("The picture is too large for the panel format "
                                                "(%1 x %2 pixels; at most %3 a side).")
                                     .arg(w)
                                     .arg(h)
                                     .arg(maxSide));
    // Shares the data (no copy) when the picture is already RGB32.
    const QImage rgb = picture.format() == QImage::Format_RGB32
                           ? picture
                           : picture.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull())
        throw CException(Where + QStringLiteral("Not enough memory to encode the picture."));

    const char header[GciHeaderSize] = {char(w >> 8), char(w & 0xFF), char(h >> 8), char(h & 0xFF),
                                        char(0x10), char(0x00)};
    WriteAll(out, header, GciHeaderSize);

    QByteArray row(2 * qsizetype(w), Qt::Uninitialized);
    uchar* const buffer = reinterpret_cast<uchar*>(row.data());
    for (int y = 0; y < h; ++y) {
        const QRgb* in = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            // 0xAARRGGBB -> RRRRRGGG GGGBBBBB: the top 5, 6 and 5 bits of each channel.
            const QRgb p = in[x];
            const uint word = ((p >> 8) & 0xF800u) | ((p >> 5) & 0x07E0u) | ((p >> 3) & 0x001Fu);
            buffer[2 * x] = uchar(word >> 8);
            buffer[2 * x + 1] = uchar(word & 0xFF);
        }
        WriteAll(out, row.constData(), row.size());
    }
}

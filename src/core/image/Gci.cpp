#include "image/Gci.h"

#include "common/CException.h"

#include <QByteArray>

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Four 0xAARRGGBB pixels -> four RGB565 words, each with its two bytes swapped so
// that a little-endian store puts the high byte first; sign-extended, so that the
// signed saturating pack to 16 bits keeps every word as it is.
inline __m128i SwappedWords(__m128i p)
{
    const __m128i w = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(p, 8), _mm_set1_epi32(0xF800)),
                                                _mm_and_si128(_mm_srli_epi32(p, 5), _mm_set1_epi32(0x07E0))),
                                   _mm_and_si128(_mm_srli_epi32(p, 3), _mm_set1_epi32(0x001F)));
    const __m128i swapped =
        _mm_or_si128(_mm_srli_epi32(w, 8), _mm_and_si128(_mm_slli_epi32(w, 8), _mm_set1_epi32(0xFF00)));
    return _mm_srai_epi32(_mm_slli_epi32(swapped, 16), 16);
}
#endif

} // namespace

void PackRgb565Row(const QRgb* in, uchar* out, int count)
{
    int x = 0;
#if defined(__SSE2__)
    // Eight pixels at a time.
    for (; x + 8 <= count; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_packs_epi32(SwappedWords(a), SwappedWords(b)));
    }
#endif
    for (; x < count; ++x) {
        // 0xAARRGGBB -> RRRRRGGG GGGBBBBB: the top 5, 6 and 5 bits of each channel.
        const QRgb p = in[x];
        const uint word = ((p >> 8) & 0xF800u) | ((p >> 5) & 0x07E0u) | ((p >> 3) & 0x001Fu);
        out[2 * x] = uchar(word >> 8);
        out[2 * x + 1] = uchar(word & 0xFF);
    }
}

void WriteGCI(const QImage& picture, QIODevice& out)
{
    if (picture.isNull())
        throw CException(Where + QStringLiteral("There is no picture to encode."));
    const int w = picture.width(), h = picture.height();
    constexpr int maxSide = std::numeric_limits<quint16>::max();
    if (w > maxSide || h > maxSide)
        throw CException(Where
                         + QStringLiteral("The picture is too large for the panel format "
                                          "(%1 x %2 pixels; at most %3 a side).")
                               .arg(w)
                               .arg(h)
                               .arg(maxSide));
    // Shares the data (no copy) when the picture is already RGB32.
    const QImage rgb =
        picture.format() == QImage::Format_RGB32 ? picture : picture.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull())
        throw CException(Where + QStringLiteral("Not enough memory to encode the picture."));

    const char header[GciHeaderSize] = {char(w >> 8),   char(w & 0xFF), char(h >> 8),
                                        char(h & 0xFF), char(0x10),     char(0x00)};
    WriteAll(out, header, GciHeaderSize);

    QByteArray row(2 * qsizetype(w), Qt::Uninitialized);
    uchar* const buffer = reinterpret_cast<uchar*>(row.data());
    for (int y = 0; y < h; ++y) {
        PackRgb565Row(reinterpret_cast<const QRgb*>(rgb.constScanLine(y)), buffer, w);
        WriteAll(out, row.constData(), row.size());
    }
}

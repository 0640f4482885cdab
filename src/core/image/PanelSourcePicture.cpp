#include "image/PanelSourcePicture.h"

#include "common/CException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <cstring>

namespace {

const QString Where = QStringLiteral("LoadPanelSourcePicture: ");

QString Named(const QString& path)
{
    return QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(path));
}

// Whether JPEG data runs on to its end-of-image marker. A JPEG cut short in its
// compressed data decodes "successfully" (the decoder fills the rest with grey and
// only warns), so the marker structure is walked here: segments carry their length,
// and the compressed data after a start-of-scan runs to the next marker that is
// neither a stuffed 0xFF00 nor a restart marker. Stray bytes between segments are
// skipped as the decoder does.
bool JpegReachesEnd(const uchar* data, qint64 size)
{
    qint64 i = 0;
    bool inScan = false;
    while (i < size) {
        if (inScan) {
            const void* ff = std::memchr(data + i, 0xFF, size_t(size - i));
            if (!ff)
                return false;
            i = static_cast<const uchar*>(ff) - data;
            if (i + 1 >= size)
                return false;
            const uchar next = data[i + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                i += 2;
                continue;
            }
            if (next == 0xFF) {
                ++i;
                continue;
            }
            inScan = false;
        }
        while (i < size && data[i] != 0xFF)
            ++i;
        while (i < size && data[i] == 0xFF)
            ++i;
        if (i >= size)
            return false;
        const uchar marker = data[i++];
        if (marker == 0xD9)
            return true;
        // Markers without a length: SOI, restarts, TEM (and a stray 0x00).
        if (marker == 0xD8 || marker == 0x01 || marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (i + 2 > size)
            return false;
        const qint64 length = (qint64(data[i]) << 8) | data[i + 1];
        if (length < 2 || i + length > size)
            return false;
        i += length;
        if (marker == 0xDA)
            inScan = true;
    }
    return false;
}

void CheckJpegComplete(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw CException(Where
                         + QStringLiteral("The file %1 cannot be read: %2.").arg(Named(path), file.errorString()));
    bool complete = false;
    if (uchar* mapped = file.map(0, file.size())) {
        complete = JpegReachesEnd(mapped, file.size());
        file.unmap(mapped);
    } else {
        const QByteArray bytes = file.readAll();
        complete = JpegReachesEnd(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size());
    }
    if (!complete)
        throw CException(Where
                         + QStringLiteral("The picture %1 is truncated or damaged: its JPEG "
                                          "data ends before the end-of-image marker.")
                               .arg(Named(path)));
}

} // namespace

QImage LoadPanelSourcePicture(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw CException(Where + QStringLiteral("The file %1 does not exist.").arg(Named(path)));
    if (!info.isFile())
        throw CException(Where + QStringLiteral("%1 is not a file.").arg(Named(path)));

    // The reader says "File not found" for any file it cannot open: ask the system.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw CException(Where
                         + QStringLiteral("The file %1 cannot be read: %2.").arg(Named(path), file.errorString()));
    file.close();

    QImageReader::setAllocationLimit(PanelPictureAllocationLimitMB);
    QImageReader reader(path);
    if (!reader.canRead())
        throw CException(Where
                         + QStringLiteral("The file %1 is not a picture that can be loaded (%2).")
                               .arg(Named(path), reader.errorString()));

    // Refuse an enormous declared size before any pixel memory is allocated.
    const QSize declared = reader.size();
    if (declared.isValid()) {
        const qint64 bytes = qint64(declared.width()) * declared.height() * 4;
        if (bytes > qint64(PanelPictureAllocationLimitMB) * 1024 * 1024)
            throw CException(Where
                             + QStringLiteral("The picture %1 is too large: %2 x %3 pixels "
                                              "need more than %4 MB.")
                                   .arg(Named(path))
                                   .arg(declared.width())
                                   .arg(declared.height())
                                   .arg(PanelPictureAllocationLimitMB));
    }
    if (reader.format() == "jpeg")
        CheckJpegComplete(path);

    QImage picture;
    if (!reader.read(&picture) || picture.isNull())
        throw CException(
            Where + QStringLiteral("The picture %1 cannot be decoded: %2.").arg(Named(path), reader.errorString()));
    return picture;
}

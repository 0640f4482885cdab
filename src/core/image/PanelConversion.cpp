/*
 * Turns a source picture into GCI bytes by composing the panel picture and then encoding it, the
 * QByteArray overload doing so through a write-only buffer over an array reserved at full size.
 */
#include "image/PanelConversion.h"

#include "image/Gci.h"

#include <QBuffer>

void ConvertImageToGCI(const QImage& source, const PanelImageOptions& options, QIODevice& out)
{
    WriteGCI(ComposePanelPicture(source, options), out);
}

QByteArray ConvertImageToGCI(const QImage& source, const PanelImageOptions& options)
{
    const QImage panel = ComposePanelPicture(source, options);
    QByteArray bytes;
    bytes.reserve(GciStreamSize(panel.width(), panel.height()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WriteGCI(panel, buffer);
    buffer.close();
    return bytes;
}

#pragma once

#include <QImage>
#include <QIODevice>

// The LCD panel's image format, GCI: a 6-byte header (width and height as unsigned
// 16-bit big-endian, then 0x10 and 0x00) followed by the rows top to bottom, each
// pixel an RGB565 word stored high byte first. Colours are truncated, not rounded.

inline constexpr int GciHeaderSize = 6;

// Size in bytes of the GCI stream of a width x height picture.
constexpr qint64 GciStreamSize(int width, int height)
{
    return GciHeaderSize + 2 * qint64(width) * height;
}

// Packs count 0xAARRGGBB pixels into 2·count bytes of RGB565 words, high byte
// first (alpha ignored). Vector instructions where the processor has them.
void PackRgb565Row(const QRgb* in, uchar* out, int count);

// Writes the GCI stream of the picture at out's current position: the header with
// one write, then each row with one write. Width and height come from the picture.
// The picture should be opaque Format_RGB32 (as ComposePanelPicture makes it);
// any other format is converted to it first. Throws CException when the picture is
// null or larger than 65535 pixels a side, and when a write fails, with the
// stream's own error text; whatever was written before stays in the stream.
void WriteGCI(const QImage& picture, QIODevice& out);

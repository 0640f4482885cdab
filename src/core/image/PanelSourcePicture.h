#pragma once

#include <QImage>
#include <QString>

// Loading the picture that is to be placed on an LCD panel.

// Upper bound for the pixels of one loaded picture, in MB; also set as Qt's image
// allocation limit while loading (QImageReader::setAllocationLimit), so no decoder
// allocates more. 256 MB holds a 64-megapixel picture at 4 bytes a pixel.
inline constexpr int PanelPictureAllocationLimitMB = 256;

// Reads a picture file of any kind Qt can decode (BMP, PNG, JPEG, GIF...), as it
// is stored (no orientation applied). Throws CException naming the file when it
// does not exist, is no picture, declares a size above the allocation limit, or
// cannot be decoded completely (a truncated PNG or JPEG included).
QImage LoadPanelSourcePicture(const QString& path);

#pragma once

#include <QtGlobal>

#include <zip.h>

class QIODevice;

// A libzip source over a seekable QIODevice of the given size: the reader takes the
// bytes it needs where they lie instead of a copy of the whole package. The device
// stays the caller's and must outlive the source. Returns null with error set when
// libzip cannot make the source.
zip_source_t* NewZipDeviceSource(QIODevice& device, qint64 size, zip_error_t* error);

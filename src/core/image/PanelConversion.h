#pragma once

#include "image/PanelComposition.h"

#include <QByteArray>
#include <QImage>
#include <QIODevice>
#include <QString>

// Name under which a converted picture is stored on the device and loaded into the
// LCD panel.
inline const QString PanelPictureTargetName = QStringLiteral("logo.gci");

// Composes the panel picture from a source picture and the options and writes its
// GCI stream at out's current position (exactly 6 + 2·W·H bytes).
void ConvertImageToGCI(const QImage& source, const PanelImageOptions& options, QIODevice& out);
// The same, as the bytes of a new stream.
QByteArray ConvertImageToGCI(const QImage& source, const PanelImageOptions& options);

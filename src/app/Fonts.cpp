/*
 * Builds a font from families tried in order, sized in pixels and not points.
 */
#include "Fonts.h"

#include <QStringList>

QFont TahomaFont(int pixelSize)
{
    QFont font;
    font.setFamilies(
        {QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    return font;
}

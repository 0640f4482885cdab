#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

// Composition of an LCD panel picture: a source picture placed on a panel of the
// chosen display model's exact size, as the image panel's options say.

// The two LCD panel models; each fixes the panel picture's size.
enum class DisplayModel
{
    Small, // 3.5" display, 200 x 200
    Large, // 5.0" display, 300 x 300
};
QSize PanelSize(DisplayModel model);

enum class PlacementMode
{
    AsIs,            // 1:1 copy, no scaling
    FitProportional, // scaled to fit the padded area, aspect ratio kept
    FitFully,        // stretched over the whole padded area
};

// Left/right and top/bottom padding range, in panel pixels.
inline constexpr int MaxPanelPadding = 50;

struct PanelImageOptions
{
    int Width = 200;
    int Height = 200;
    PlacementMode Mode = PlacementMode::AsIs;
    bool Centred = false;
    int LR = 0; // left and right padding, 0..MaxPanelPadding
    int TB = 0; // top and bottom padding, 0..MaxPanelPadding

    static PanelImageOptions ForModel(DisplayModel model);
};

// Throws CException unless the size is one of the models' and both paddings lie in
// 0..MaxPanelPadding (which keeps the padded area at 100 pixels or more).
void ValidatePanelImageOptions(const PanelImageOptions& options);

// Where a source of the given size goes on the panel, before clipping at the
// panel's edges: the part of the source taken (Source) and the panel rectangle it
// is drawn into (Destination). For AsIs both have the same size; for the fit
// modes Source is the whole picture and Destination may be empty.
struct PanelPlacement
{
    QRect Source;
    QRect Destination;
};
PanelPlacement ComputePanelPlacement(QSize sourceSize, const PanelImageOptions& options);

// The panel pixels the picture covers once placed and clipped at the panel's
// edges (empty when it lands outside the panel).
QRect CoveredPanelArea(QSize sourceSize, const PanelImageOptions& options);

// The opaque panel picture (options.Width x options.Height, Format_RGB32) for a
// source picture. Throws CException for a null source ("ComposePanelPicture: No
// picture has been loaded.") or invalid options. The source is only read.
QImage ComposePanelPicture(const QImage& source, const PanelImageOptions& options);

// The picture in a pixel format that ComposePanelPicture reads in place (RGB32,
// ARGB32 or ARGB32_Premultiplied), composing to exactly the same panel pictures;
// the picture itself when it has such a format already, when its converted
// bottom-right pixel would give another background colour, or when memory is
// short. Done once when a picture is loaded, it spares every later composition
// the conversion of the source rows it reads.
QImage PreparePanelSource(const QImage& picture);

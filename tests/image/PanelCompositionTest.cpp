#include "image/PanelComposition.h"

#include "common/CException.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// A picture whose every pixel encodes its own coordinates (x, y < 4096), so a panel
// pixel tells which source pixel it shows.
QImage CoordinatePicture(int w, int h)
{
    // Red and green hold the low 8 bits of x and y, and blue holds bits 8 to 11 of both. Pixel
    // (300, 100) becomes red 44, green 100, blue 0x10. Describe reverses this.
    QImage picture(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, ((x >> 8) << 4) | (y >> 8)));
    return picture;
}

std::string Describe(QRgb p)
{
    const int x = qRed(p) | ((qBlue(p) >> 4) << 8), y = qGreen(p) | ((qBlue(p) & 0xF) << 8);
    return "source (" + std::to_string(x) + "," + std::to_string(y) + ")";
}

constexpr int Bg = -1;
struct Probe
{
    int x, y;
    int sx, sy;
}; // panel pixel, and the source pixel it shows (Bg: background)

struct Case
{
    const char* name;
    DisplayModel model;
    int sw, sh;
    PlacementMode mode;
    bool centred;
    int lr, tb;
    std::vector<Probe> probes;
};

using M = PlacementMode;
constexpr DisplayModel S = DisplayModel::Small, L = DisplayModel::Large;

// Nearest-neighbour samples at pixel centres: destination i of d shows ((2i+1)·s)/(2d).
const Case Cases[] = {
    {"as-is 100x50",
     S,
     100,
     50,
     M::AsIs,
     false,
     0,
     0,
     {{0, 0, 0, 0}, {99, 48, 99, 48}, {98, 49, 98, 49}, {100, 0, Bg, Bg}, {0, 50, Bg, Bg}, {199, 199, Bg, Bg}}},
    {"as-is 100x50 centred",
     S,
     100,
     50,
     M::AsIs,
     true,
     0,
     0,
     {{50, 75, 0, 0}, {49, 75, Bg, Bg}, {50, 74, Bg, Bg}, {149, 123, 99, 48}, {150, 75, Bg, Bg}, {50, 125, Bg, Bg}}},
    {"as-is 300x300 centred shows the middle",
     S,
     300,
     300,
     M::AsIs,
     true,
     0,
     0,
     {{0, 0, 50, 50}, {199, 0, 249, 50}, {0, 199, 50, 249}, {199, 199, 249, 249}}},
    {"as-is 301x301 centred, odd excess runs one into the padding",
     S,
     301,
     301,
     M::AsIs,
     true,
     10,
     10,
     {{10, 10, 60, 60}, {190, 190, 240, 240}, {9, 10, Bg, Bg}, {10, 9, Bg, Bg}, {191, 10, Bg, Bg}, {10, 191, Bg, Bg}}},
    {"as-is 300x100 not centred is cut but keeps its offset",
     S,
     300,
     100,
     M::AsIs,
     false,
     0,
     0,
     {{0, 0, Bg, Bg}, {49, 99, Bg, Bg}, {50, 0, 50, 0}, {199, 99, 199, 99}, {50, 100, Bg, Bg}}},
    {"as-is 100x300 not centred is cut but keeps its offset",
     S,
     100,
     300,
     M::AsIs,
     false,
     0,
     0,
     {{0, 49, Bg, Bg}, {0, 50, 0, 50}, {99, 199, 99, 199}, {100, 50, Bg, Bg}}},
    {"as-is 10x10 padding 10/20",
     S,
     10,
     10,
     M::AsIs,
     false,
     10,
     20,
     {{10, 20, 0, 0}, {19, 28, 9, 8}, {9, 20, Bg, Bg}, {10, 19, Bg, Bg}, {20, 20, Bg, Bg}, {10, 30, Bg, Bg}}},
    {"as-is 10x10 padding 10/20 centred in the padded area",
     S,
     10,
     10,
     M::AsIs,
     true,
     10,
     20,
     {{95, 95, 0, 0}, {104, 103, 9, 8}, {94, 95, Bg, Bg}, {95, 94, Bg, Bg}, {95, 105, Bg, Bg}}},
    {"fit-fully 300x100 padding 50",
     S,
     300,
     100,
     M::FitFully,
     false,
     50,
     50,
     {{50, 50, 1, 0}, {149, 148, 298, 98}, {49, 50, Bg, Bg}, {150, 50, Bg, Bg}, {50, 49, Bg, Bg}, {50, 150, Bg, Bg}}},
    {"fit-fully 300x100 padding 50, centring changes nothing",
     S,
     300,
     100,
     M::FitFully,
     true,
     50,
     50,
     {{50, 50, 1, 0}, {149, 148, 298, 98}, {49, 50, Bg, Bg}, {150, 50, Bg, Bg}, {50, 49, Bg, Bg}, {50, 150, Bg, Bg}}},
    {"fit-fully 600x150 large repeats rows",
     L,
     600,
     150,
     M::FitFully,
     false,
     0,
     0,
     {{0, 0, 1, 0}, {0, 1, 1, 0}, {0, 2, 1, 1}, {298, 299, 597, 149}}},
    {"proportional 400x200",
     S,
     400,
     200,
     M::FitProportional,
     false,
     0,
     0,
     {{0, 0, 1, 1}, {198, 99, 397, 199}, {0, 99, 1, 199}, {0, 100, Bg, Bg}}},
    {"proportional 400x200 centred",
     S,
     400,
     200,
     M::FitProportional,
     true,
     0,
     0,
     {{0, 49, Bg, Bg}, {0, 50, 1, 1}, {198, 149, 397, 199}, {0, 150, Bg, Bg}}},
    {"proportional 100x300",
     S,
     100,
     300,
     M::FitProportional,
     false,
     0,
     0,
     {{0, 0, 0, 0}, {65, 198, 99, 297}, {66, 0, Bg, Bg}}},
    {"proportional 100x300 centred",
     S,
     100,
     300,
     M::FitProportional,
     true,
     0,
     0,
     {{66, 0, Bg, Bg}, {67, 0, 0, 0}, {132, 198, 99, 297}, {133, 0, Bg, Bg}}},
    {"proportional 400x400 fills the panel",
     S,
     400,
     400,
     M::FitProportional,
     false,
     0,
     0,
     {{0, 0, 1, 1}, {199, 0, 399, 1}, {0, 199, 1, 399}}},
    {"proportional 7x7 gives 199 rows",
     S,
     7,
     7,
     M::FitProportional,
     false,
     0,
     0,
     {{0, 0, 0, 0}, {0, 198, 0, 6}, {0, 199, Bg, Bg}, {100, 199, Bg, Bg}}},
    {"proportional 7x7 centred covers all rows",
     S,
     7,
     7,
     M::FitProportional,
     true,
     0,
     0,
     {{0, 0, 0, 0}, {0, 199, 0, 6}}},
    {"proportional 400x200 padding 20/10 centred",
     S,
     400,
     200,
     M::FitProportional,
     true,
     20,
     10,
     {{19, 60, Bg, Bg}, {20, 59, Bg, Bg}, {20, 60, 1, 1}, {179, 139, 398, 198}, {180, 139, Bg, Bg}, {20, 140, Bg, Bg}}},
    {"proportional 150x100 large padding 50/0",
     L,
     150,
     100,
     M::FitProportional,
     false,
     50,
     0,
     {{49, 0, Bg, Bg}, {50, 0, 0, 0}, {248, 132, 148, 99}, {50, 133, Bg, Bg}, {250, 0, Bg, Bg}}},
};

TEST(ComposePanelPicture, GeometricCases)
{
    for (const Case& c : Cases) {
        const QImage source = CoordinatePicture(c.sw, c.sh);
        PanelImageOptions options = PanelImageOptions::ForModel(c.model);
        options.Mode = c.mode;
        options.Centred = c.centred;
        options.LR = c.lr;
        options.TB = c.tb;
        const QImage panel = ComposePanelPicture(source, options);
        ASSERT_EQ(panel.size(), PanelSize(c.model)) << c.name;
        ASSERT_EQ(panel.format(), QImage::Format_RGB32) << c.name;
        const QRgb background = source.pixel(c.sw - 1, c.sh - 1);
        for (const Probe& p : c.probes) {
            const QRgb expected = p.sx == Bg ? background : source.pixel(p.sx, p.sy);
            const QRgb actual = panel.pixel(p.x, p.y);
            EXPECT_EQ(actual, expected) << c.name << ": panel (" << p.x << "," << p.y << ") shows " << Describe(actual)
                                        << ", expected " << (p.sx == Bg ? "background" : Describe(expected));
        }
    }
}

// The rule: ratios rounded to double, the second division in extended precision
// and truncated. The composition computes that quotient exactly; here it is checked
// against long double over many picture sizes.
TEST(ComposePanelPicture, ProportionalSizeMatchesExtendedPrecision)
{
    if (std::numeric_limits<long double>::digits < 64)
        GTEST_SKIP() << "long double has no 64-bit significand here";
    struct Pad
    {
        DisplayModel model;
        int lr, tb;
    };
    const Pad pads[] = {{S, 0, 0}, {S, 37, 50}, {L, 0, 0}, {L, 50, 13}};
    for (const Pad& pad : pads) {
        PanelImageOptions o = PanelImageOptions::ForModel(pad.model);
        o.Mode = PlacementMode::FitProportional;
        o.LR = pad.lr;
        o.TB = pad.tb;
        const int aw = o.Width - 2 * o.LR, ah = o.Height - 2 * o.TB;
        for (int sw = 1; sw <= 420; ++sw)
            for (int sh = 1; sh <= 420; ++sh) {
                const double rh = double(sh) / ah, rw = double(sw) / aw;
                const QRect d = ComputePanelPlacement(QSize(sw, sh), o).Destination;
                if (rh > rw) {
                    const int nw = int(static_cast<long double>(sw) / static_cast<long double>(rh));
                    ASSERT_EQ(d, QRect(o.LR, o.TB, nw, ah)) << sw << "x" << sh << " pad " << o.LR;
                } else {
                    const int nh = int(static_cast<long double>(sh) / static_cast<long double>(rw));
                    ASSERT_EQ(d, QRect(o.LR, o.TB, aw, nh)) << sw << "x" << sh << " pad " << o.LR;
                }
            }
    }
}

TEST(ComposePanelPicture, TransparencyIsLaidOverTheBackground)
{
    QImage source(4, 1, QImage::Format_ARGB32);
    source.setPixel(0, 0, qRgba(10, 20, 30, 0));      // transparent
    source.setPixel(1, 0, qRgba(255, 0, 0, 128));     // half-transparent red
    source.setPixel(2, 0, qRgba(0, 0, 255, 255));     // opaque blue
    source.setPixel(3, 0, qRgba(255, 255, 255, 255)); // background: white
    const QRgb halfRedOnWhite = qRgb(255, 127, 127);

    PanelImageOptions asIs;
    PanelImageOptions fit;
    fit.Mode = PlacementMode::FitFully;
    for (const QImage& s : {source, source.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                            source.convertToFormat(QImage::Format_RGBA64)}) {
        const QImage a = ComposePanelPicture(s, asIs);
        EXPECT_EQ(a.pixel(0, 0), qRgb(255, 255, 255)) << s.format();
        EXPECT_EQ(a.pixel(1, 0), halfRedOnWhite) << s.format();
        EXPECT_EQ(a.pixel(2, 0), qRgb(0, 0, 255)) << s.format();
        EXPECT_EQ(a.pixel(4, 0), qRgb(255, 255, 255)) << s.format();
        // Fit modes blend the same way: columns 50..99 show source column 1.
        const QImage f = ComposePanelPicture(s, fit);
        EXPECT_EQ(f.pixel(10, 100), qRgb(255, 255, 255)) << s.format();
        EXPECT_EQ(f.pixel(60, 100), halfRedOnWhite) << s.format();
        for (const QImage& panel : {a, f})
            EXPECT_FALSE(panel.hasAlphaChannel());
    }

    // A half-transparent bottom-right pixel gives its colour, alpha dropped.
    QImage edge(2, 1, QImage::Format_ARGB32);
    edge.setPixel(0, 0, qRgba(0, 0, 0, 255));
    edge.setPixel(1, 0, qRgba(255, 0, 0, 128));
    for (const QImage& s : {edge, edge.convertToFormat(QImage::Format_ARGB32_Premultiplied)}) {
        const QImage panel = ComposePanelPicture(s, asIs);
        EXPECT_EQ(panel.pixel(1, 0), qRgb(255, 0, 0)) << s.format();
        EXPECT_EQ(panel.pixel(100, 100), qRgb(255, 0, 0)) << s.format();
    }
}

TEST(ComposePanelPicture, EveryPixelFormatComposesAlike)
{
    const QImage reference = CoordinatePicture(301, 97);
    const QImage::Format formats[] = {QImage::Format_ARGB32,   QImage::Format_ARGB32_Premultiplied,
                                      QImage::Format_RGB888,   QImage::Format_BGR888,
                                      QImage::Format_RGBX8888, QImage::Format_RGBA8888,
                                      QImage::Format_RGBA64};
    for (PlacementMode mode : {M::AsIs, M::FitProportional, M::FitFully}) {
        PanelImageOptions options = PanelImageOptions::ForModel(L);
        options.Mode = mode;
        options.Centred = true;
        const QImage expected = ComposePanelPicture(reference, options);
        for (QImage::Format format : formats)
            EXPECT_EQ(ComposePanelPicture(reference.convertToFormat(format), options), expected)
                << "format " << format << " mode " << int(mode);
    }
}

TEST(ComposePanelPicture, LeavesTheSourceUntouched)
{
    const QImage source = CoordinatePicture(300, 300);
    const QImage copy = source.copy();
    // constBits does not detach, so an unchanged pointer shows that source still has the same
    // buffer. copy is a deep copy, which makes the comparison of contents below meaningful.
    const uchar* bits = source.constBits();
    ComposePanelPicture(source, PanelImageOptions{});
    EXPECT_EQ(source.constBits(), bits);
    EXPECT_EQ(source, copy);
}

TEST(ComposePanelPicture, RefusesNoPictureAndBadOptions)
{
    try {
        ComposePanelPicture(QImage(), PanelImageOptions{});
        FAIL() << "no error";
    } catch (const CException& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("ComposePanelPicture: No picture has been loaded."));
    }

    const QImage source = CoordinatePicture(10, 10);
    struct Bad
    {
        int w, h, lr, tb;
        const char* says;
    };
    const Bad cases[] = {
        {200, 200, 51, 0, "left/right padding"},    {200, 200, -1, 0, "left/right padding"},
        {300, 300, 0, 51, "top/bottom padding"},    {250, 250, 0, 0, "200 x 200 or 300 x 300"},
        {200, 300, 0, 0, "200 x 200 or 300 x 300"},
    };
    for (const Bad& b : cases) {
        PanelImageOptions o;
        o.Width = b.w;
        o.Height = b.h;
        o.LR = b.lr;
        o.TB = b.tb;
        try {
            ComposePanelPicture(source, o);
            ADD_FAILURE() << b.says << ": no error";
        } catch (const CException& e) {
            EXPECT_TRUE(e.Message().contains(QLatin1String(b.says))) << e.what();
        }
    }
    PanelImageOptions edge;
    edge.LR = edge.TB = MaxPanelPadding;
    EXPECT_NO_THROW(ComposePanelPicture(source, edge));
}

} // namespace

TEST(PreparePanelSource, ComposesExactlyAsTheLoadedPicture)
{
    // Colours with partial transparency where the format has alpha, a bottom-right
    // pixel that is opaque unless the case says otherwise.
    const auto picture = [](QImage::Format format, int cornerAlpha) {
        QImage argb(157, 83, QImage::Format_ARGB32);
        for (int y = 0; y < argb.height(); ++y)
            for (int x = 0; x < argb.width(); ++x)
                argb.setPixel(x, y, qRgba((x * 7) & 0xFF, (y * 13) & 0xFF, (x ^ y) & 0xFF, (x * y) & 0xFF));
        argb.setPixel(argb.width() - 1, argb.height() - 1, qRgba(201, 77, 3, cornerAlpha));
        if (format == QImage::Format_Indexed8)
            return argb.convertToFormat(format, Qt::ThresholdDither | Qt::AvoidDither);
        return argb.convertToFormat(format);
    };
    struct Case
    {
        QImage::Format format;
        int cornerAlpha;
        bool inPlace;
    };
    const Case cases[] = {
        {QImage::Format_RGB888, 255, true},
        {QImage::Format_Grayscale8, 255, true},
        {QImage::Format_RGB16, 255, true},
        {QImage::Format_Mono, 255, true},
        {QImage::Format_Indexed8, 255, true},
        {QImage::Format_RGBA8888, 255, true},
        {QImage::Format_RGBA64, 255, true},
        {QImage::Format_ARGB4444_Premultiplied, 255, true},
        // Premultiplying this corner changes its colour: the picture stays as it is.
        {QImage::Format_RGBA64, 3, false},
        // Already read in place.
        {QImage::Format_ARGB32, 128, true},
        {QImage::Format_RGB32, 255, true},
    };
    for (const Case& c : cases) {
        const QImage source = picture(c.format, c.cornerAlpha);
        const QImage prepared = PreparePanelSource(source);
        const bool readInPlace = prepared.format() == QImage::Format_RGB32 || prepared.format() == QImage::Format_ARGB32
                                 || prepared.format() == QImage::Format_ARGB32_Premultiplied;
        EXPECT_EQ(readInPlace, c.inPlace) << "format " << c.format;
        if (!c.inPlace) {
            EXPECT_EQ(prepared.format(), source.format());
        }
        for (PlacementMode mode : {M::AsIs, M::FitProportional, M::FitFully})
            for (bool centred : {false, true}) {
                PanelImageOptions options = PanelImageOptions::ForModel(S);
                options.Mode = mode;
                options.Centred = centred;
                options.LR = 7;
                ASSERT_EQ(ComposePanelPicture(prepared, options), ComposePanelPicture(source, options))
                    << "format " << c.format << " mode " << int(mode) << " centred " << centred;
            }
    }
    EXPECT_TRUE(PreparePanelSource(QImage()).isNull());
}

TEST(CoveredPanelArea, ThePlacedPictureClippedAtThePanel)
{
    struct Case
    {
        QSize source;
        PlacementMode mode;
        bool centred;
        int lr, tb;
        QRect area;
    };
    const Case cases[] = {
        {{100, 50}, M::AsIs, true, 0, 0, {50, 75, 100, 50}},
        {{300, 100}, M::AsIs, false, 0, 0, {50, 0, 150, 100}},
        {{301, 301}, M::AsIs, true, 10, 10, {10, 10, 181, 181}},
        {{300, 100}, M::FitFully, false, 50, 50, {50, 50, 100, 100}},
        {{100, 300}, M::FitProportional, true, 0, 0, {67, 0, 66, 200}},
    };
    for (const Case& c : cases) {
        PanelImageOptions options = PanelImageOptions::ForModel(S);
        options.Mode = c.mode;
        options.Centred = c.centred;
        options.LR = c.lr;
        options.TB = c.tb;
        EXPECT_EQ(CoveredPanelArea(c.source, options), c.area)
            << c.source.width() << "x" << c.source.height() << " mode " << int(c.mode);
    }
}

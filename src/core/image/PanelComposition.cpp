#include "image/PanelComposition.h"

#include "common/CException.h"

#include <QColor>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

const QString Where = QStringLiteral("ComposePanelPicture: ");

// Rectangles as left, top, right, bottom with right and bottom exclusive; 64-bit so
// that offsets added to a very wide picture cannot overflow.
struct Box
{
    qint64 Left = 0, Top = 0, Right = 0, Bottom = 0;
    qint64 Width() const { return Right - Left; }
    qint64 Height() const { return Bottom - Top; }
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
};

QRect ToRect(const Box& b)
{
    return QRect(int(b.Left), int(b.Top), int(std::max<qint64>(0, b.Width())), int(std::max<qint64>(0, b.Height())));
}

Box ToBox(const QRect& r)
{
    return {r.x(), r.y(), qint64(r.x()) + r.width(), qint64(r.y()) + r.height()};
}

// floor(n / r) for n >= 0 and a positive double r, exact. The placement rule takes
// this quotient in extended precision (64-bit significand) and truncates it; the
// two agree for every picture size: r = M·2^e with M < 2^53, so a quotient that is
// not a whole number lies at least 2^-62 (relative) below the next one, far more
// than the 2^-64 rounding of the extended division. Computing it exactly keeps the
// result the same where long double is only a double (MSVC).
qint64 TruncatedQuotient(qint64 n, double r)
{
    const double dn = double(n);
    qint64 q = qint64(dn / r);
    // fma rounds once, so the sign of q·r − n is exact.
    while (q > 0 && std::fma(double(q), r, -dn) > 0)
        --q;
    while (std::fma(double(q + 1), r, -dn) <= 0)
        ++q;
    return q;
}

// How the 32-bit pixels of a source row are read.
enum class PixelKind
{
    Opaque,        // xRGB: alpha byte ignored
    Straight,      // ARGB, colour not multiplied by alpha
    Premultiplied, // ARGB, colour already multiplied by alpha
};

bool IsReadInPlace(QImage::Format format)
{
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32
           || format == QImage::Format_ARGB32_Premultiplied;
}

// The 32-bit format rows of any other format are converted to.
QImage::Format RowFormatFor(const QImage& source)
{
    return source.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
}

// Gives source rows as 32-bit pixels. The common formats are read in place from the
// picture's memory (never detaching it); any other format is converted one row at a
// time, only for the rows that are used, so the whole source is never copied.
class SourceRows
{
public:
    explicit SourceRows(const QImage& source) : m_source(source)
    {
        m_direct = IsReadInPlace(source.format());
        const QImage::Format format = m_direct ? source.format() : RowFormatFor(source);
        m_rowFormat = format;
        m_kind = format == QImage::Format_RGB32    ? PixelKind::Opaque
                 : format == QImage::Format_ARGB32 ? PixelKind::Straight
                                                   : PixelKind::Premultiplied;
    }

    PixelKind Kind() const { return m_kind; }

    const QRgb* Row(int y)
    {
        if (m_direct)
            return reinterpret_cast<const QRgb*>(m_source.constScanLine(y));
        if (y != m_rowY) {
            m_row = m_source.copy(0, y, m_source.width(), 1).convertToFormat(m_rowFormat);
            if (m_row.isNull())
                throw CException(Where + QStringLiteral("Not enough memory to read the picture."));
            m_rowY = y;
        }
        return reinterpret_cast<const QRgb*>(m_row.constScanLine(0));
    }

private:
    const QImage& m_source;
    PixelKind m_kind = PixelKind::Opaque;
    bool m_direct = true;
    QImage::Format m_rowFormat = QImage::Format_RGB32;
    QImage m_row;
    int m_rowY = -1;
};

// The panel picture is opaque, so every source pixel is laid over the background
// colour with the source-over rule, out = colour·α + background·(1 − α), rounded to
// the nearest level. A premultiplied pixel already holds colour·α and only gains the
// background's share; a straight one is multiplied first. So a half-transparent edge
// blends into the background instead of darkening towards black.
template <PixelKind Kind>
inline QRgb OverBackground(QRgb p, QRgb background)
{
    if constexpr (Kind == PixelKind::Opaque) {
        (void)background;
        return p | 0xFF000000u;
    } else {
        const uint a = uint(qAlpha(p));
        if (a == 255)
            return p;
        if (a == 0)
            return background;
        const uint rest = 255 - a;
        const auto channel = [&](uint c, uint b) -> uint {
            if constexpr (Kind == PixelKind::Straight)
                return (c * a + b * rest + 127) / 255;
            else
                return std::min<uint>(255, c + (b * rest + 127) / 255);
        };
        return qRgb(int(channel(uint(qRed(p)), uint(qRed(background)))),
                    int(channel(uint(qGreen(p)), uint(qGreen(background)))),
                    int(channel(uint(qBlue(p)), uint(qBlue(background)))));
    }
}

// Copies source part s into panel rectangle d pixel for pixel (same size), clipped
// at the panel's edges.
template <PixelKind Kind>
void CopyUnscaled(SourceRows& rows, Box s, Box d, QImage& panel, QRgb background)
{
    const qint64 w = panel.width(), h = panel.height();
    if (d.Left < 0) {
        s.Left -= d.Left;
        d.Left = 0;
    }
    if (d.Top < 0) {
        s.Top -= d.Top;
        d.Top = 0;
    }
    if (d.Right > w) {
        s.Right -= d.Right - w;
        d.Right = w;
    }
    if (d.Bottom > h) {
        s.Bottom -= d.Bottom - h;
        d.Bottom = h;
    }
    if (d.IsEmpty())
        return;
    for (qint64 j = 0; j < d.Height(); ++j) {
        const QRgb* in = rows.Row(int(s.Top + j)) + s.Left;
        QRgb* out = reinterpret_cast<QRgb*>(panel.scanLine(int(d.Top + j))) + d.Left;
        for (qint64 i = 0; i < d.Width(); ++i)
            out[i] = OverBackground<Kind>(in[i], background);
    }
}

// Source index shown by each destination pixel of a run of `count` pixels that
// spans `length` source pixels, for destination pixels first..first+visible-1.
// Nearest-neighbour sampling at pixel centres: destination pixel i shows source
// pixel floor((i + ½)·length / count) = ((2i + 1)·length) / (2·count). Whole rows
// and columns are dropped or repeated, never blended; equal sizes copy 1:1,
// enlarging by a whole factor k repeats each one exactly k times, and shrinking
// picks evenly spread ones, the first and last never further than length/count
// from the source's own edges.
std::vector<int> SampleIndexes(qint64 first, qint64 visible, qint64 count, qint64 length)
{
    std::vector<int> index(static_cast<size_t>(visible));
    for (qint64 i = 0; i < visible; ++i)
        index[size_t(i)] = int(((2 * (first + i) + 1) * length) / (2 * count));
    return index;
}

// Draws the whole source scaled into panel rectangle d, clipped at the panel's edges.
template <PixelKind Kind>
void DrawScaled(SourceRows& rows, QSize sourceSize, const Box& d, QImage& panel, QRgb background)
{
    if (d.IsEmpty())
        return;
    const qint64 left = std::max<qint64>(d.Left, 0), right = std::min<qint64>(d.Right, panel.width());
    const qint64 top = std::max<qint64>(d.Top, 0), bottom = std::min<qint64>(d.Bottom, panel.height());
    if (left >= right || top >= bottom)
        return;
    const std::vector<int> columns = SampleIndexes(left - d.Left, right - left, d.Width(), sourceSize.width());
    const std::vector<int> sourceRows = SampleIndexes(top - d.Top, bottom - top, d.Height(), sourceSize.height());
    const size_t rowBytes = size_t(right - left) * sizeof(QRgb);
    for (qint64 y = top; y < bottom; ++y) {
        QRgb* out = reinterpret_cast<QRgb*>(panel.scanLine(int(y))) + left;
        const int sy = sourceRows[size_t(y - top)];
        if (y > top && sy == sourceRows[size_t(y - top - 1)]) {
            // A repeated source row: the panel row above already holds it.
            std::memcpy(out, reinterpret_cast<const QRgb*>(panel.constScanLine(int(y - 1))) + left, rowBytes);
            continue;
        }
        const QRgb* in = rows.Row(sy);
        for (size_t i = 0; i < columns.size(); ++i)
            out[i] = OverBackground<Kind>(in[columns[i]], background);
    }
}

template <PixelKind Kind>
void Place(SourceRows& rows, QSize sourceSize, const PanelImageOptions& options, const PanelPlacement& placement,
           QImage& panel, QRgb background)
{
    if (options.Mode == PlacementMode::AsIs)
        CopyUnscaled<Kind>(rows, ToBox(placement.Source), ToBox(placement.Destination), panel, background);
    else
        DrawScaled<Kind>(rows, sourceSize, ToBox(placement.Destination), panel, background);
}

} // namespace

QSize PanelSize(DisplayModel model)
{
    return model == DisplayModel::Small ? QSize(200, 200) : QSize(300, 300);
}

PanelImageOptions PanelImageOptions::ForModel(DisplayModel model)
{
    PanelImageOptions options;
    const QSize size = PanelSize(model);
    options.Width = size.width();
    options.Height = size.height();
    return options;
}

void ValidatePanelImageOptions(const PanelImageOptions& options)
{
    const QSize size(options.Width, options.Height);
    if (size != PanelSize(DisplayModel::Small) && size != PanelSize(DisplayModel::Large))
        throw CException(Where
                         + QStringLiteral("The panel size must be 200 x 200 or 300 x 300 pixels, not %1 x %2.")
                               .arg(options.Width)
                               .arg(options.Height));
    // With panels of 200 pixels or more, padding up to 50 keeps the padded area at
    // 100 pixels or more.
    if (options.LR < 0 || options.LR > MaxPanelPadding)
        throw CException(Where
                         + QStringLiteral("The left/right padding must be between 0 and %1 pixels, not %2.")
                               .arg(MaxPanelPadding)
                               .arg(options.LR));
    if (options.TB < 0 || options.TB > MaxPanelPadding)
        throw CException(Where
                         + QStringLiteral("The top/bottom padding must be between 0 and %1 pixels, not %2.")
                               .arg(MaxPanelPadding)
                               .arg(options.TB));
}

PanelPlacement ComputePanelPlacement(QSize sourceSize, const PanelImageOptions& o)
{
    if (sourceSize.isEmpty())
        throw CException(Where + QStringLiteral("No picture has been loaded."));
    ValidatePanelImageOptions(o);
    // Integer divisions below truncate toward zero, as C++'s do.
    const qint64 sw = sourceSize.width(), sh = sourceSize.height();
    const qint64 aw = o.Width - 2 * o.LR, ah = o.Height - 2 * o.TB;
    Box s{0, 0, sw, sh};
    Box d{o.LR, o.TB, o.Width - o.LR, o.Height - o.TB};

    switch (o.Mode) {
    case PlacementMode::AsIs:
        d = {o.LR, o.TB, o.LR + sw, o.TB + sh};
        if (o.Centred) {
            const qint64 cx = (aw - sw) / 2, cy = (ah - sh) / 2;
            d = {d.Left + cx, d.Top + cy, d.Right + cx, d.Bottom + cy};
        }
        // The cuts apply centred or not: an oversized picture keeps only its middle
        // part; not centred, that part keeps its offset and the first ex columns
        // (ey rows) of the padded area show the background.
        if (sw > aw) {
            const qint64 ex = (sw - aw) / 2;
            d.Left += ex;
            d.Right -= ex;
            s.Left += ex;
            s.Right -= ex;
        }
        if (sh > ah) {
            const qint64 ey = (sh - ah) / 2;
            d.Top += ey;
            d.Bottom -= ey;
            s.Top += ey;
            s.Bottom -= ey;
        }
        break;
    case PlacementMode::FitFully: break;
    case PlacementMode::FitProportional: {
        // The ratios are held as doubles before the second division; that rounding
        // can make nw or nh one below the padded area when the aspect ratios match.
        const double rh = double(sh) / double(ah);
        const double rw = double(sw) / double(aw);
        if (rh > rw) {
            const qint64 nw = TruncatedQuotient(sw, rh);
            if (o.Centred) {
                const qint64 c = (nw - aw) / 2;
                d.Left -= c;
                d.Right += c;
            } else {
                d.Right = d.Left + nw;
            }
        } else {
            const qint64 nh = TruncatedQuotient(sh, rw);
            if (o.Centred) {
                const qint64 c = (nh - ah) / 2;
                d.Top -= c;
                d.Bottom += c;
            } else {
                d.Bottom = d.Top + nh;
            }
        }
        break;
    }
    }
    return {ToRect(s), ToRect(d)};
}

QRect CoveredPanelArea(QSize sourceSize, const PanelImageOptions& options)
{
    return ComputePanelPlacement(sourceSize, options)
        .Destination.intersected(QRect(0, 0, options.Width, options.Height));
}

QImage ComposePanelPicture(const QImage& source, const PanelImageOptions& options)
{
    if (source.isNull())
        throw CException(Where + QStringLiteral("No picture has been loaded."));
    const PanelPlacement placement = ComputePanelPlacement(source.size(), options);

    QImage panel(options.Width, options.Height, QImage::Format_RGB32);
    if (panel.isNull())
        throw CException(Where + QStringLiteral("Not enough memory for the panel picture."));

    // The background is the colour of the source's bottom-right pixel with its alpha
    // dropped; pixelColor() gives it unpremultiplied whatever the format.
    const QRgb background = source.pixelColor(source.width() - 1, source.height() - 1).rgb();
    panel.fill(background);

    SourceRows rows(source);
    switch (rows.Kind()) {
    case PixelKind::Opaque: Place<PixelKind::Opaque>(rows, source.size(), options, placement, panel, background); break;
    case PixelKind::Straight:
        Place<PixelKind::Straight>(rows, source.size(), options, placement, panel, background);
        break;
    case PixelKind::Premultiplied:
        Place<PixelKind::Premultiplied>(rows, source.size(), options, placement, panel, background);
        break;
    }
    return panel;
}

QImage PreparePanelSource(const QImage& picture)
{
    if (picture.isNull() || IsReadInPlace(picture.format()))
        return picture;
    // Composition converts each row it reads to this same format, pixel by pixel,
    // so the converted picture gives the same rows; only the background, read from
    // the picture itself, could differ (a partly transparent pixel premultiplied).
    const QImage converted = picture.convertToFormat(RowFormatFor(picture));
    if (converted.isNull())
        return picture;
    const int x = picture.width() - 1, y = picture.height() - 1;
    if (converted.pixelColor(x, y).rgb() != picture.pixelColor(x, y).rgb())
        return picture;
    return converted;
}

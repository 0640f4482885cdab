// Composing and encoding the large panel picture from a 4000 x 3000 photo, in each
// placement mode, against a plain nearest-neighbour QImage::scaled to 300 x 300
// measured in the same run. Goal: compose + encode within 2x of the plain scale.
#include "image/Gci.h"
#include "image/PanelComposition.h"
#include "image/PanelConversion.h"
#ifdef ZELK_BENCH_PREVIEW
#include "bench_preview.h"
#endif

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Smooth gradients with texture and noise, as a decoded JPEG photo (RGB32).
QImage PhotoLike(int w, int h, QImage::Format format)
{
    // The lines are written as QRgb below, so the format must have 32 bits a pixel.
    QImage picture(w, h, format);
    // A fixed seed gives the same picture in every run, which keeps runs comparable.
    quint32 noise = 12345;
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, shifted to -8 to 7. The low bits of such a generator
            // repeat after short periods and would show as a pattern.
            const int n = int(noise >> 28) - 8;
            // The gradient reaches both ends of the range, so noise needs clamping: at x = 0 a
            // noise of -8 would give a negative red.
            const int r = std::clamp(x * 255 / w + n, 0, 255);
            const int g = std::clamp(y * 255 / h + n, 0, 255);
            const int b = std::clamp(128 + int(100 * std::sin(x * 0.01) * std::cos(y * 0.013)) + n, 0, 255);
            // The alpha runs from 128 to 255, so the ARGB32 picture has partly transparent pixels.
            // At x = 3, y = 5 the exclusive or is 6 and alpha is 134.
            const int a = format == QImage::Format_ARGB32 ? 128 + ((x ^ y) & 127) : 255;
            line[x] = qRgba(r, g, b, a);
        }
    }
    return picture;
}

double Millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy so that sorting leaves the caller's order alone. The list must not be empty; an
// even count gives the upper of the two middle values.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Results are added here because accesses to a volatile must be carried out, which keeps the
// optimiser from dropping the measured work.
volatile quint64 sink = 0;

} // namespace

int main(int argc, char** argv)
{
    const QImage photo = PhotoLike(4000, 3000, QImage::Format_RGB32);
    const QImage photoAlpha = PhotoLike(4000, 3000, QImage::Format_ARGB32);

    struct Row
    {
        const char* name;
        const QImage* source;
        PlacementMode mode;
        bool centred;
    };
    const Row rows[] = {
        {"as-is, centred", &photo, PlacementMode::AsIs, true},
        {"fit-proportional", &photo, PlacementMode::FitProportional, false},
        {"fit-proportional, centred", &photo, PlacementMode::FitProportional, true},
        {"fit-fully", &photo, PlacementMode::FitFully, false},
        {"fit-fully, ARGB32 source", &photoAlpha, PlacementMode::FitFully, false},
    };
    // An odd count makes the median the middle sample, here index 20 of the sorted 41.
    const int rounds = 41;

    std::printf("Large model (300 x 300) from a 4000 x 3000 picture; median of %d rounds, "
                "each pair measured back to back.\n\n",
                rounds);
    std::printf("%-28s %12s %12s %16s %8s\n", "mode", "compose ms", "encode ms", "QImage::scaled ms", "ratio");
    bool allMet = true;
    for (const Row& row : rows) {
        PanelImageOptions options = PanelImageOptions::ForModel(DisplayModel::Large);
        options.Mode = row.mode;
        options.Centred = row.centred;
        std::vector<double> compose, encode, total, reference;
        for (int i = 0; i < rounds; ++i) {
            // The three steps share their time stamps, so each ends where the next begins.
            // Measuring them in the same round exposes them to much the same machine load.
            const auto t0 = Clock::now();
            // Ignoring the aspect ratio gives exactly 300 x 300 pixels, and the fast
            // transformation takes the nearest source pixel without averaging.
            const QImage scaled = row.source->scaled(300, 300, Qt::IgnoreAspectRatio, Qt::FastTransformation);
            const auto t1 = Clock::now();
            const QImage panel = ComposePanelPicture(*row.source, options);
            const auto t2 = Clock::now();
            QByteArray bytes;
            // Reserving the stream's size up front avoids regrowing the array while writing. The
            // reservation itself counts as encoding time.
            bytes.reserve(GciStreamSize(panel.width(), panel.height()));
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            WriteGCI(panel, buffer);
            const auto t3 = Clock::now();
            sink = sink + quint64(scaled.pixel(7, 7)) + quint64(bytes.size()) + quint8(bytes[100]);
            reference.push_back(Millis(t1 - t0));
            compose.push_back(Millis(t2 - t1));
            encode.push_back(Millis(t3 - t2));
            // Compose and encode are summed per round before the median is taken, so the printed
            // columns need not add up. Rounds of 1+5, 2+1 and 5+2 have a median total of 6, while
            // the separate medians are 2 and 2.
            total.push_back(Millis(t3 - t1));
        }
        const double ratio = Median(total) / Median(reference);
        allMet = allMet && ratio <= 2.0;
        std::printf("%-28s %12.3f %12.3f %16.3f %8.2f\n", row.name, Median(compose), Median(encode), Median(reference),
                    ratio);
    }
    // The row packing alone: vector instructions against one pixel at a time.
    {
        const QImage panel = ComposePanelPicture(photo, PanelImageOptions::ForModel(DisplayModel::Large));
        // One row of two bytes a pixel, overwritten by each line in both variants, so they write
        // to the same memory.
        QByteArray row(2 * panel.width(), Qt::Uninitialized);
        uchar* const out = reinterpret_cast<uchar*>(row.data());
        std::vector<double> vector, scalar;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            for (int y = 0; y < panel.height(); ++y)
                PackRgb565Row(reinterpret_cast<const QRgb*>(panel.constScanLine(y)), out, panel.width());
            const auto t1 = Clock::now();
            for (int y = 0; y < panel.height(); ++y) {
                const QRgb* in = reinterpret_cast<const QRgb*>(panel.constScanLine(y));
                for (int x = 0; x < panel.width(); ++x) {
                    // Keeps the top 5, 6 and 5 bits of red, green and blue; the masks also drop
                    // alpha. For 0xFFFF8040 the parts are 0xF800, 0x0400 and 0x0008, together
                    // 0xFC08.
                    const uint word = ((in[x] >> 8) & 0xF800u) | ((in[x] >> 5) & 0x07E0u) | ((in[x] >> 3) & 0x001Fu);
                    // The high byte goes first whatever the machine's byte order: 0xFC08 is stored
                    // as FC, then 08.
                    out[2 * x] = uchar(word >> 8);
                    out[2 * x + 1] = uchar(word & 0xFF);
                }
            }
            const auto t2 = Clock::now();
            sink = sink + quint8(row[17]);
            vector.push_back(Millis(t1 - t0));
            scalar.push_back(Millis(t2 - t1));
        }
        std::printf("\nRGB565 packing of 300 x 300 pixels: %.3f ms row at a time (vector), "
                    "%.3f ms pixel by pixel\n",
                    Median(vector), Median(scalar));
    }
    // The convenience path the load command uses, for completeness.
    {
        PanelImageOptions options = PanelImageOptions::ForModel(DisplayModel::Large);
        options.Mode = PlacementMode::FitFully;
        std::vector<double> t;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            // The result stays alive past the second clock reading, so freeing it is not timed.
            const QByteArray bytes = ConvertImageToGCI(photo, options);
            t.push_back(Millis(Clock::now() - t0));
            sink = sink + quint64(bytes.size());
        }
        std::printf("\nConvertImageToGCI (fit-fully, to a QByteArray): %.3f ms\n", Median(t));
    }
    // The verdict covers the placement rows only; the packing and conversion timings have no goal.
    // A missed goal is printed but does not change the exit status.
    std::printf("ratio = (compose + encode) / QImage::scaled; goal <= 2.00: %s\n", allMet ? "met" : "NOT met");
#ifdef ZELK_BENCH_PREVIEW
    RunPreviewBenchmark(argc, argv, photo);
#else
    (void)argc;
    (void)argv;
#endif
    return 0;
}

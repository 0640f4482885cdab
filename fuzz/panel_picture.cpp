// A picture file for the LCD panel: LoadPanelSourcePicture on the bytes, stored with
// the extension the first byte selects (the reader goes by content and name), then,
// when it loads, the panel picture composed and its GCI stream written for both
// display models in every placement mode.
//
// Input: extension byte, options byte (bit 0 centred; the byte also gives the
// paddings), then the file.

#include "FuzzSupport.h"

#include "common/CException.h"
#include "image/Gci.h"
#include "image/PanelComposition.h"
#include "image/PanelSourcePicture.h"

#include <QBuffer>
#include <QImage>

#include <cstdio>
#include <cstdlib>

namespace {

using fuzz::Check;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const QString suffixes[] = {QStringLiteral(".png"), QStringLiteral(".jpg"), QStringLiteral(".bmp"),
                                       QStringLiteral(".gif")};
    const QString& suffix = suffixes[data[0] % 4];
    const std::uint8_t options = data[1];
    const QString path = fuzz::ScratchFile(data + 2, size - 2, suffix);

    QImage picture;
    try {
        picture = LoadPanelSourcePicture(path);
    } catch (const CException&) {
        return 0;
    }
    Check(!picture.isNull(), "a loaded picture is null");
    Check(qint64(picture.width()) * picture.height() * 4 <= qint64(PanelPictureAllocationLimitMB) * 1024 * 1024,
          "a loaded picture exceeds the allocation limit");

    for (const DisplayModel model : {DisplayModel::Small, DisplayModel::Large}) {
        for (const PlacementMode mode :
             {PlacementMode::AsIs, PlacementMode::FitProportional, PlacementMode::FitFully}) {
            PanelImageOptions o = PanelImageOptions::ForModel(model);
            o.Mode = mode;
            o.Centred = options & 1;
            o.LR = (options >> 1) % (MaxPanelPadding + 1);
            o.TB = (options * 7) % (MaxPanelPadding + 1);
            QImage panel;
            try {
                panel = ComposePanelPicture(picture, o);
            } catch (const CException&) {
                continue; // a clear error (out of memory) is a fine answer
            }
            Check(panel.size() == PanelSize(model) && panel.format() == QImage::Format_RGB32,
                  "a panel picture of another size or format");
            QBuffer gci;
            gci.open(QIODevice::WriteOnly);
            WriteGCI(panel, gci);
            Check(gci.size() == GciStreamSize(panel.width(), panel.height()), "a GCI stream of another size");
        }
    }
    return 0;
}

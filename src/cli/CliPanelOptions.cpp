#include "CliPanelOptions.h"

#include "Cli.h"

namespace cli {

namespace {

// An absent option means 0; a given one must lie within 0..MaxPanelPadding, so an empty value or
// "1.5" is refused. The user's text is put into the message last, so a "%1" typed there is not
// taken for a placeholder.
int Padding(const QCommandLineParser& parser, const QString& name)
{
    if (!parser.isSet(name))
        return 0;
    const QString text = parser.value(name);
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || value > MaxPanelPadding)
        throw UsageError{QStringLiteral("--%1 must be a whole number from 0 to %2, not \"%3\".")
                             .arg(name)
                             .arg(MaxPanelPadding)
                             .arg(text)};
    return value;
}

} // namespace

void AddPanelOptions(QCommandLineParser& parser)
{
    parser.addOption({QStringLiteral("model"), QString(), QStringLiteral("small|large")});
    parser.addOption({QStringLiteral("mode"), QString(), QStringLiteral("mode")});
    parser.addOption({QStringLiteral("centred"), QString()});
    parser.addOption({QStringLiteral("lr"), QString(), QStringLiteral("N")});
    parser.addOption({QStringLiteral("tb"), QString(), QStringLiteral("N")});
}

PanelImageOptions PanelOptionsFrom(const QCommandLineParser& parser)
{
    DisplayModel model = DisplayModel::Large;
    if (parser.isSet(QStringLiteral("model"))) {
        const QString text = parser.value(QStringLiteral("model"));
        if (text == QLatin1String("small"))
            model = DisplayModel::Small;
        else if (text != QLatin1String("large"))
            throw UsageError{QStringLiteral("--model must be small or large, not \"%1\".").arg(text)};
    }
    PanelImageOptions options = PanelImageOptions::ForModel(model);
    if (parser.isSet(QStringLiteral("mode"))) {
        const QString text = parser.value(QStringLiteral("mode"));
        if (text == QLatin1String("as-is"))
            options.Mode = PlacementMode::AsIs;
        else if (text == QLatin1String("fit-proportional"))
            options.Mode = PlacementMode::FitProportional;
        else if (text == QLatin1String("fit-fully"))
            options.Mode = PlacementMode::FitFully;
        else
            throw UsageError{
                QStringLiteral("--mode must be as-is, fit-proportional or fit-fully, not \"%1\".").arg(text)};
    }
    options.Centred = parser.isSet(QStringLiteral("centred"));
    options.LR = Padding(parser, QStringLiteral("lr"));
    options.TB = Padding(parser, QStringLiteral("tb"));
    return options;
}

QString PanelOptionsHelp()
{
    return QStringLiteral("  --model small|large   LCD panel model: small (3.5\", 200 x 200) or large\n"
                          "                        (5.0\", 300 x 300; the default)\n"
                          "  --mode MODE           placement: as-is (1:1, the default), fit-proportional\n"
                          "                        (scaled to fit, aspect ratio kept) or fit-fully\n"
                          "                        (stretched)\n"
                          "  --centred             centre the picture in the padded area\n"
                          "  --lr N                padding left and right, in panel pixels: 0..50\n"
                          "                        (default 0)\n"
                          "  --tb N                padding at the top and bottom, in panel pixels: 0..50\n"
                          "                        (default 0)\n"
                          "The panel's background takes the colour of the picture's bottom-right pixel.");
}

} // namespace cli

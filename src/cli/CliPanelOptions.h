#pragma once

#include "image/PanelComposition.h"

#include <QCommandLineParser>
#include <QString>

// The LCD panel picture options shared by the subcommands that convert a picture:
// --model, --mode, --centred, --lr and --tb.
namespace cli {

void AddPanelOptions(QCommandLineParser& parser);
// The options as given (defaults: large model, as-is, not centred, no padding).
// Throws UsageError for a value out of range.
PanelImageOptions PanelOptionsFrom(const QCommandLineParser& parser);
// Help lines describing the options.
QString PanelOptionsHelp();

} // namespace cli

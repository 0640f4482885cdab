#pragma once
// Temporary: replaced by the source checks.
#include "image/PanelComposition.h"
#include <QIODevice>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QString>
namespace cli {
struct SourceWarning { QString code; QString text; };
struct PlannedFile { QString shownName; QString targetName; qint64 size = -1; bool sent = true; bool mainFirmware = false; QString note; };
struct SourcePlan { QList<PlannedFile> files; bool activation = false; QList<SourceWarning> warnings; };
inline SourcePlan PlanFirmwareSource(QIODevice&, const QString& name) { SourcePlan p; p.files << PlannedFile{name, name, -1, true, false, {}}; return p; }
inline SourcePlan PlanPeripheralSource(QIODevice&, const QString& name) { SourcePlan p; p.files << PlannedFile{name, name, -1, true, false, {}}; return p; }
inline SourcePlan PlanPanelPicture(const QImage&, const PanelImageOptions&, qint64 size) { SourcePlan p; p.files << PlannedFile{"logo.gci", "logo.gci", size, true, false, {}}; return p; }
inline QString PlanText(const QString& device, const SourcePlan& p) { return device + ": would send " + p.files.value(0).shownName; }
inline QJsonObject PlanJson(const SourcePlan&) { return {}; }
}

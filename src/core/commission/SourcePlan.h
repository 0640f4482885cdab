#pragma once

#include "image/PanelComposition.h"

#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class QIODevice;

// What a firmware update, a peripheral load and an LCD picture load would send to each
// device, worked out from the source alone before any device is contacted: every file with the name the device stores
// it under, whether an activation follows, and what looks wrong with the source.
// The plan follows the jobs' own rules (the core's naming and package reading); the
// package is read from its central directory only, never extracted.
// Something the technician should know before the run. code is a stable kebab-case
// id (for --json and scripts): zip-without-zip-name, zip-to-peripheral, no-activation,
// nothing-sent, empty-file, same-target-name, peripheral-stored-as-main-firmware,
// picture-cropped.
struct SourceWarning
{
    QString code;
    QString text;
};

struct PlannedFile
{
    QString shownName;         // as the transcript and the file label show it (entry name with folders)
    QString targetName;        // the name the device stores it under (empty when not sent)
    qint64 size = -1;          // bytes, -1 unknown
    bool sent = false;         // false: the naming rules skip it (note says why)
    bool mainFirmware = false; // sending it leads to an activation
    QString note;
};

struct SourcePlan
{
    QList<PlannedFile> files;
    bool activation = false; // a main firmware image is sent and then activated
    QString peripheralLoad;  // pload/lcd: the name the device loads into the peripheral
    QList<SourceWarning> warnings;
    // Why every job would refuse the source before sending anything (the main
    // firmware image to activate is empty, the peripheral file is empty; as the job
    // raises it, kind EmptyFirmware); empty when it would not. Front-ends refuse the
    // run before any device is contacted.
    QString refusal;
};

// update: a single file, or a package when name ends in ".zip"; name is what the job
// passes to CLoad::LoadFirmware. A seekable stream is left where it was; one that
// cannot seek is read whole. Raises CException for a package that cannot be read
// (the reader's message, as the job would give it) or with an entry the job could
// not extract (too large, encrypted, compressed in an unsupported way).
SourcePlan PlanFirmwareSource(QIODevice& stream, const QString& name);
// pload: the peripheral file, sent under its name and loaded into the peripheral.
SourcePlan PlanPeripheralSource(QIODevice& stream, const QString& name);
// lcd: the converted picture ("logo.gci" of gciSize bytes) and whether the picture is
// cropped on the panel. Raises CException for a null picture or invalid options.
SourcePlan PlanPanelPicture(const QImage& picture, const PanelImageOptions& options, qint64 gciSize);

// "1.2 MiB", "512 B"; "size unknown" for -1.
QString PlanSizeText(qint64 bytes);
// The dry-run's lines for one device, e.g.
//   127.0.1.5: would send "fw/MAIN_DIC.bin" (1.2 MiB) as "vostrak_dih.s37", then activate it (the device restarts)
// channel is named in the peripheral load's line when given. Names from the source
// are shown with their control characters escaped.
QStringList PlanLines(const SourcePlan& plan, const QString& device, const QString& channel = {});
// The same as one JSON object: ip, files (shownName, targetName, size or null, sent,
// mainFirmware, note), activation, peripheralLoad and channel when loading into a
// peripheral, warnings (code, text).
QJsonObject PlanJson(const SourcePlan& plan, const QString& device, const QString& channel = {});
// "Warning: " + the warning's text, control characters escaped.
QString WarningLine(const SourceWarning& warning);

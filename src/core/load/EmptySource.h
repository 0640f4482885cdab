#pragma once

#include <QString>

#include <optional>

class QIODevice;

// An empty file is never what the operator meant to activate or to load into a
// peripheral: a transfer of no bytes has no chunk, so nothing reaches the device,
// which then activates (or loads into the peripheral) whatever it stored under that
// name before, and the job reports success. These checks find such a source before
// anything is sent; the jobs refuse it (kind EmptyFirmware).

// The main firmware image a firmware load would activate, when it is empty: the file
// itself (a main firmware name, not a package), or the last entry of a package that
// is stored as the main firmware image (the one the activation finds). Returns its
// name as the transcript shows it (a package entry with its folders), or nothing. A
// package is read from its central directory only; one that cannot be read is left
// to the job, which reports the reader's error. A stream that cannot seek is not
// examined. The stream is left where it was.
std::optional<QString> EmptyActivatedImage(QIODevice& stream, const QString& name);

// "CLoad: Refused: "<image>" is empty (0 bytes) ...": the text of the refusal, for
// an image of the source named sourceName (the same name for a single file).
QString EmptyImageRefusedText(const QString& image, const QString& sourceName);
// When the image to activate turned out empty while the package was sent: the
// other files were stored, nothing is activated.
QString EmptyImageNotActivatedText(const QString& sourceName);
// The same for a peripheral load of an empty file.
QString EmptyPeripheralFileRefusedText(const QString& name);

// Raise CException with those texts (kind EmptyFirmware) when the source is empty.
void RefuseEmptyActivatedImage(QIODevice& stream, const QString& name);
void RefuseEmptyPeripheralFile(QIODevice& stream, const QString& name);

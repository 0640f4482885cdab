#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>

// The files the programs write where the operator asked (a converted picture, an
// extracted package, a report).

// "-" as an output file: standard output.
bool IsStandardOutput(const QString& path);

// Refuses, as a mistake in the operator's input (CException of kind BadInput), an
// output path that names the running program or one of the given files (a program
// the command reads): writing there would destroy it. Call before any work is done.
void CheckOutputPath(const QString& option, const QString& path, const QStringList& readFiles = {});

// Writes the bytes to the output path:
// - "-": standard output;
// - a file that exists and is not a regular file (a FIFO, a device): written in
//   place, as any program writes to it (replacing it would break it); through a
//   symbolic link only when this user or the system made the link (/dev/stdout);
// - otherwise a regular file, written through a temporary file renamed into place,
//   so a failure leaves no partial file and an existing one as it was. A symbolic
//   link at the path is replaced itself, its target left alone: a link someone
//   planted in a shared folder never redirects the output.
// Throws CException "<where>: Cannot write "<path>": <the system's reason>." when
// the file cannot be opened, written or closed.
void WriteOutputFile(const QString& where, const QString& path, const QByteArray& bytes);

// Opens an output file that is written as a run goes on (a log), emptied first, with
// the same rules for what lies at the path: a FIFO or a device is written in place
// (through a link only when this user or the system made it); a symbolic link that
// points elsewhere is removed and the file made in its place, never written
// through; a regular file is emptied. Throws CException "<where>: Cannot write
// "<path>": <the system's reason>." (kind OutputUnwritable).
std::unique_ptr<QFile> OpenOutputStream(const QString& where, const QString& path);

#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace cli {

// Sizes of the entries of a ZIP package by stored name (folders included), read from
// its central directory, so that the progress display can show the bytes of the entry
// being sent. Empty when the package cannot be read: the job reports that itself.
QHash<QString, qint64> PackageEntrySizes(const QByteArray& package);

} // namespace cli

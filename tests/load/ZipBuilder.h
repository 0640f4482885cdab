#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

// Builds ZIP archives in memory for the tests, with libzip. Entries are stored
// uncompressed so a test can find and damage an entry's data in the archive.
struct ZipEntry
{
    QString name; // a name ending in "/" is a folder
    QByteArray data;
};
QByteArray BuildZip(const std::vector<ZipEntry>& entries);

// An archive with no entries: only the end-of-archive record (libzip writes nothing
// for an archive without entries).
QByteArray EmptyZip();

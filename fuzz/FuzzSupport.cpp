/*
 * Stops the process on a failed check, keeps one scratch folder per process, and filters Qt's log.
 * ScratchFile gets its folder from ScratchFolder, which creates it on first use. Failures here
 * print to stderr and abort instead of returning an error.
 */
#include "FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fuzz {

void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}


const QString& ScratchFolder()
{
    // /dev/shm keeps the many small writes off the disk.
    static const std::unique_ptr<QTemporaryDir> dir = [] {
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        auto d = std::make_unique<QTemporaryDir>(base + QStringLiteral("/zelk-fuzz-XXXXXX"));
        if (!d->isValid()) {
            std::fprintf(stderr, "fuzz: cannot make a scratch folder\n");
            std::abort();
        }
        return d;
    }();
    // Copied once so that the returned reference stays valid between calls.
    static const QString path = dir->path();
    return path;
}

QString ScratchFile(const std::uint8_t* data, std::size_t size, const QString& suffix)
{
    // The name depends only on the suffix, so a second call with ".png" overwrites the first
    // "input.png".
    const QString path = ScratchFolder() + QStringLiteral("/input") + suffix;
    QFile file(path);
    // Truncate keeps a shorter input from ending in the previous one's bytes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) != static_cast<qint64>(size)) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", qPrintable(path));
        std::abort();
    }
    return path;
}

void QuietQt()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        // Critical messages are dropped too; only fatal ones get through.
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "Qt fatal: %s\n", qPrintable(text));
            std::abort();
        }
    });
}

} // namespace fuzz

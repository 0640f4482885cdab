// A firmware package (ZIP) from a file: WalkPackage over the bytes, each entry read
// to its end, its stored name classified as the load job does. Entries over the
// size limit must be refused, never handed on.

#include "FuzzSupport.h"

#include "common/CException.h"
#include "load/FileKinds.h"
#include "load/PackageWalk.h"

#include <QBuffer>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray bytes = fuzz::Bytes(data, size);
    QBuffer package(&bytes);
    package.open(QIODevice::ReadOnly);
    char block[4096];
    try {
        WalkPackage(
            package,
            [&](QIODevice& entry, const QString& storedName) {
                if (entry.pos() != 0 || entry.size() > MaxPackageEntrySize) {
                    std::fprintf(stderr, "package_walk: entry not at its start, or over the size limit\n");
                    std::abort();
                }
                qint64 total = 0;
                for (qint64 n; (n = entry.read(block, sizeof block)) > 0;)
                    total += n;
                if (total != entry.size()) {
                    std::fprintf(stderr, "package_walk: entry read %lld of %lld bytes\n", static_cast<long long>(total),
                                 static_cast<long long>(entry.size()));
                    std::abort();
                }
                ClassifySelection(storedName);
                return TargetNameFor(storedName).IsMainFirmware;
            },
            [](const QString&) {}, [](OperatorMessageKind, const QString&) {});
    } catch (const CException&) {}
    return 0;
}

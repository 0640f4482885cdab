// zelk-stamp: writes the version block into an executable's resource archive.
//   zelk-stamp EXECUTABLE FILE-VERSION [LANGUAGE CODE-PAGE]
// FILE-VERSION is four numbers (a.b.c.d, each 0 to 65535); LANGUAGE and CODE-PAGE are
// hexadecimal (default 0C09 and 04E4). An earlier block is replaced.
#include "common/CException.h"
#include "embedding/VersionInfo.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace {

int Usage(const char* error)
{
    std::fprintf(stderr, "zelk-stamp: %s\nUsage: zelk-stamp EXECUTABLE FILE-VERSION [LANGUAGE CODE-PAGE]\n", error);
    return 2;
}

bool ParseHex16(const char* text, std::uint16_t& value)
{
    bool ok = false;
    const uint v = QString::fromLocal8Bit(text).toUInt(&ok, 16);
    value = static_cast<std::uint16_t>(v);
    return ok && v <= 0xFFFF;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3 && argc != 5)
        return Usage("wrong number of arguments");
    const QString executable = QString::fromLocal8Bit(argv[1]);
    const QString version = QString::fromLocal8Bit(argv[2]);
    static const QRegularExpression fourNumbers(QStringLiteral("^\\d{1,5}\\.\\d{1,5}\\.\\d{1,5}\\.\\d{1,5}$"));
    if (!fourNumbers.match(version).hasMatch())
        return Usage("the file version must be four numbers");
    for (const QString& part : version.split(QLatin1Char('.')))
        if (part.toUInt() > 0xFFFF)
            return Usage("a version number is above 65535");
    VersionInfo::Translation translation{0x0C09, 0x04E4};
    if (argc == 5 && (!ParseHex16(argv[3], translation.Language) || !ParseHex16(argv[4], translation.CodePage)))
        return Usage("language and code page must be 16-bit hexadecimal numbers");
    try {
        VersionInfo::WriteBlock(executable, VersionInfo::BuildFileVersionBlock(version, translation),
                                translation.Language);
    } catch (const CException& e) {
        std::fprintf(stderr, "zelk-stamp: %s\n", e.what());
        return 1;
    }
    return 0;
}

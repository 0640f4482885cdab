#pragma once

#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

// A benchmark's whole-number option "NAME N": the fallback when it is not given;
// exits with a message when its value is not a whole number of 0 or more.
inline int Option(const QStringList& args, const char* name, int fallback)
{
    const qsizetype i = args.indexOf(QString::fromLatin1(name));
    if (i < 0)
        return fallback;
    bool ok = false;
    const int value = args.value(i + 1).toInt(&ok);
    if (!ok || value < 0) {
        std::fprintf(stderr, "%s needs a whole number\n", name);
        std::exit(2);
    }
    return value;
}

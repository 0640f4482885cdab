// A small program linked with the core, for the embedding tests: it handles the patch
// switches like the loader does (messages on stdout), and otherwise prints its
// packages (name, size, SHA-256) and its version.
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/VersionInfo.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <cstdio>

namespace {

void Print(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    CFirmwareEmbedding store;
    if (store.ProcessCommandLine(QCoreApplication::arguments().mid(1), Print,
                                 [] { QCoreApplication::processEvents(); }))
        return 0;
    for (const QString& name : store.GetFirmwareList()) {
        const QByteArray data = store.GetFirmwareStream(name)->data();
        Print(QStringLiteral("PACKAGE\t%1\t%2\t%3")
                  .arg(name)
                  .arg(data.size())
                  .arg(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex())));
    }
    Print(QStringLiteral("VERSION\t") + GetProgramVersion());
    return 0;
}

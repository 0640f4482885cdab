// zelkctl gci: converts a picture into the LCD panel's image format, and/or writes
// the composed panel picture as PNG so the operator can look at it before loading.
#include "Cli.h"
#include "common/OutputFile.h"
#include "CliPanelOptions.h"

#include "common/CException.h"
#include "image/Gci.h"
#include "image/PanelComposition.h"
#include "image/PanelSourcePicture.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QDir>
#include <QImageWriter>

namespace {

QString Help()
{
    return QStringLiteral("Usage: zelkctl gci PICTURE -o OUT.gci [options]\n"
                          "       zelkctl gci PICTURE --preview OUT.png [options]\n\n"
                          "Places a picture (PNG, JPEG, BMP...) on an LCD panel and writes it in the\n"
                          "panel's image format (GCI), or as a PNG preview of the panel, or both.\n\n"
                          "  -o, --output FILE     write the GCI stream to FILE\n"
                          "  --preview FILE        write the composed panel picture as PNG to FILE\n"
                          "  (FILE \"-\" is standard output; a FIFO or a device is written in place)\n")
           + cli::PanelOptionsHelp()
           + QStringLiteral("\n\nExamples:\n"
                            "  zelkctl gci logo.png -o logo.gci --model small --mode fit-proportional \\\n"
                            "          --centred\n"
                            "  zelkctl gci photo.jpg --preview check.png --mode fit-fully\n");
}

QString Named(const QString& path)
{
    if (IsStandardOutput(path))
        return QStringLiteral("standard output");
    return QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(path));
}

// The bytes a writer makes, for one output file.
template <typename Write>
QByteArray Written(const QString& path, Write write)
{
    // The writer fills memory first. Its result is an argument of WriteOutputFile, so it is
    // complete before that function starts, and a failed conversion leaves an existing output file
    // as it was.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    try {
        write(buffer);
    } catch (const CException& e) {
        // The writer knows nothing of the path, so it is added here. The original exception goes
        // along as the cause.
        throw CException(QStringLiteral("gci: Cannot write %1: %2").arg(Named(path), e.Message()),
                         std::current_exception());
    }
    return buffer.data();
}

int RunGci(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption({{QStringLiteral("o"), QStringLiteral("output")}, QString(), QStringLiteral("file")});
    parser.addOption({QStringLiteral("preview"), QString(), QStringLiteral("file")});
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
    cli::AddPanelOptions(parser);
    if (!parser.parse(QStringList{QStringLiteral("zelkctl gci")} + args))
        throw cli::UsageError{parser.errorText()};
    if (parser.isSet(QStringLiteral("help"))) {
        cli::Out(Help());
        return cli::ExitOk;
    }
    cli::RefuseRepeatedOptions(parser);
    const QStringList pictures = parser.positionalArguments();
    if (pictures.size() != 1)
        throw cli::UsageError{pictures.isEmpty() ? QStringLiteral("no picture given.")
                                                 : QStringLiteral("give exactly one picture.")};
    const QString output = parser.value(QStringLiteral("output"));
    const QString preview = parser.value(QStringLiteral("preview"));
    if (output.isEmpty() && preview.isEmpty())
        throw cli::UsageError{QStringLiteral("give -o OUT.gci, --preview OUT.png or both.")};
    if (IsStandardOutput(output) && IsStandardOutput(preview))
        throw cli::UsageError{QStringLiteral("only one of -o and --preview can be standard output (\"-\")")};
    if (!output.isEmpty())
        CheckOutputPath(QStringLiteral("-o"), output);
    if (!preview.isEmpty())
        CheckOutputPath(QStringLiteral("--preview"), preview);
    const PanelImageOptions options = cli::PanelOptionsFrom(parser);
    // With a picture on standard output, what zelkctl says goes to stderr.
    const auto say = IsStandardOutput(output) || IsStandardOutput(preview) ? cli::Err : cli::Out;

    const QImage panel = ComposePanelPicture(LoadPanelSourcePicture(pictures.first()), options);
    if (!output.isEmpty()) {
        WriteOutputFile(QStringLiteral("gci"), output, Written(output, [&](QIODevice& out) { WriteGCI(panel, out); }));
        say(QStringLiteral("Wrote %1: %2 x %3 panel picture, %4 bytes.")
                .arg(Named(output))
                .arg(panel.width())
                .arg(panel.height())
                .arg(GciStreamSize(panel.width(), panel.height())));
    }
    if (!preview.isEmpty()) {
        WriteOutputFile(QStringLiteral("gci"), preview, Written(preview, [&](QIODevice& out) {
                            QImageWriter writer(&out, "png");
                            if (!writer.write(panel))
                                throw CException(writer.errorString());
                        }));
        say(QStringLiteral("Wrote preview %1.").arg(Named(preview)));
    }
    return cli::ExitOk;
}

const cli::Registrar registrar("gci", "convert a picture into the LCD panel's image format (GCI)", RunGci);

} // namespace

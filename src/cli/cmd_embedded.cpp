// zelkctl embedded: the firmware packages embedded in an executable.
#include "Cli.h"
#include "common/OutputFile.h"
#include "common/DisplayText.h"

#include "common/CException.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CResourceArchive.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <set>

namespace {

const char* const Help = "Usage:\n"
                         "  zelkctl embedded list [--exe PATH] [--json]\n"
                         "      The packages: size, SHA-256 of the decrypted contents and name, each\n"
                         "      checked against the digest stored with it (\"(no digest stored)\" for a\n"
                         "      package added by an older program); a damaged one fails (exit code 1).\n"
                         "  zelkctl embedded extract NAME -o FILE [--exe PATH]\n"
                         "      Writes the decrypted package NAME (letter case ignored) to FILE (\"-\":\n"
                         "      standard output); a damaged package is not written.\n"
                         "  zelkctl embedded add FILE --name NAME --exe PATH\n"
                         "      Adds FILE as package NAME to the executable at PATH (which must not be\n"
                         "      running), replacing a package of the same name.\n"
                         "\n"
                         "Without --exe, list and extract read the zelk-loader beside zelkctl, or\n"
                         "zelkctl's own executable when there is none.\n"
                         "\n"
                         "Examples:\n"
                         "  zelkctl embedded list\n"
                         "  zelkctl embedded extract \"Zelk 3.9.0\" -o zelk-3.9.0.zip\n"
                         "  zelkctl embedded add zelk-3.9.0.zip --name \"Zelk 3.9.0\" \\\n"
                         "          --exe ./zelk-loader";

// What ParseOptions found on the command line. An empty text means "not given": the actions test
// with isEmpty(), so --exe "" has the same effect as leaving --exe out.
struct Options
{
    QStringList positional;
    QString exe;
    QString output;
    QString name;
    bool json = false;
};

// Splits the arguments after the action into options and positional ones. The caller passes the
// options its action knows; another one is refused, even if a different action would accept it.
// How many positional arguments are right is left to the action.
Options ParseOptions(const QStringList& args, const QStringList& allowed)
{
    Options o;
    std::set<QString> given;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Takes the next argument and moves the loop past it. The value is used as it stands, even
        // with a leading dash: "-o -" sets the output to "-", and "--name --json" names the
        // package "--json". The reference a still means the option afterwards, because it is bound
        // to the list element and not to the index.
        auto value = [&]() -> QString {
            if (i + 1 >= args.size())
                throw cli::UsageError{QStringLiteral("%1 needs a value").arg(a)};
            return args[++i];
        };
        // A lone "-" is no option, hence the size test; it ends up among the positional arguments.
        if (a.startsWith(QLatin1Char('-')) && a.size() > 1 && !allowed.contains(a))
            throw cli::UsageError{QStringLiteral("unknown option %1").arg(a)};
        // Each option takes one value; a repeated one would silently win.
        if (a.startsWith(QLatin1Char('-')) && a.size() > 1 && a != QLatin1String("--json") && !given.insert(a).second)
            throw cli::UsageError{QStringLiteral("%1 was given more than once; give it once").arg(a)};
        if (a == QLatin1String("--exe"))
            o.exe = value();
        else if (a == QLatin1String("-o"))
            o.output = value();
        else if (a == QLatin1String("--name"))
            o.name = value();
        else if (a == QLatin1String("--json"))
            o.json = true;
        else
            o.positional << a;
    }
    return o;
}

// A damaged or unreadable archive is an error
// here (the store itself would just show no packages).
void CheckArchive(const CFirmwareEmbedding& store)
{
    // Only the Invalid state is an error. The other states pass, and the caller goes on with
    // whatever the store reports.
    const CResourceArchive archive = CResourceArchive::Read(store.ExecutablePath());
    if (archive.GetState() == CResourceArchive::State::Invalid)
        throw CException(QStringLiteral("zelkctl embedded: ") + archive.Error());
}

void PrintFailure(const CException& e)
{
    // ExceptionChain works on an exception pointer, so the exception is wrapped in one first.
    const QStringList chain = ExceptionChain(std::make_exception_ptr(e));
    for (const QString& line : chain)
        cli::Err(line);
}

int List(const Options& o)
{
    if (!o.positional.isEmpty())
        throw cli::UsageError{QStringLiteral("list takes no arguments")};
    const CFirmwareEmbedding store(o.exe.isEmpty() ? cli::DefaultPackageProgram() : o.exe);
    CheckArchive(store);
    bool allRead = true;
    QJsonArray packages;
    for (const QString& name : store.GetFirmwareList()) {
        QJsonObject package{{QStringLiteral("name"), name}};
        try {
            const std::unique_ptr<QBuffer> stream = store.GetFirmwareStream(name);
            const QByteArray& data = stream->data();
            const QString sha = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
            package[QStringLiteral("size")] = static_cast<double>(data.size());
            package[QStringLiteral("sha256")] = sha;
            // Checked against the digest stored with it, when it has one.
            package[QStringLiteral("digest")] =
                store.LastPackageVerified() ? QStringLiteral("verified") : QStringLiteral("none");
            if (!o.json)
                cli::Out(QStringLiteral("%1  %2  %3%4")
                             .arg(data.size(), 10)
                             .arg(sha, VisibleLine(name),
                                  store.LastPackageVerified() ? QString() : QStringLiteral("  (no digest stored)")));
        } catch (const CException& e) {
            allRead = false;
            package[QStringLiteral("error")] = e.Message();
            if (!o.json)
                cli::Out(QStringLiteral("%1  %2  %3")
                             .arg(QStringLiteral("-"), 10)
                             .arg(VisibleLine(e.Message()), -64)
                             .arg(VisibleLine(name)));
        }
        packages.append(package);
    }
    if (o.json)
        cli::OutJson(packages);
    return allRead ? cli::ExitOk : cli::ExitFailed;
}

int Extract(const Options& o)
{
    if (o.positional.size() != 1)
        throw cli::UsageError{QStringLiteral("extract takes one package name")};
    if (o.output.isEmpty())
        throw cli::UsageError{QStringLiteral("extract needs -o FILE")};
    const CFirmwareEmbedding store(o.exe.isEmpty() ? cli::DefaultPackageProgram() : o.exe);
    CheckOutputPath(QStringLiteral("-o"), o.output, {store.ExecutablePath()});
    CheckArchive(store);
    const std::unique_ptr<QBuffer> stream = store.GetFirmwareStream(o.positional[0]);
    WriteOutputFile(QStringLiteral("zelkctl embedded"), o.output, stream->data());
    return cli::ExitOk;
}

int Add(const Options& o)
{
    if (o.positional.size() != 1)
        throw cli::UsageError{QStringLiteral("add takes one package file")};
    if (o.name.isEmpty())
        throw cli::UsageError{QStringLiteral("add needs --name NAME")};
    if (o.exe.isEmpty())
        throw cli::UsageError{QStringLiteral("add needs --exe PATH")};
    // The name is shown in a menu and in lists: a line break there would make two
    // entries, an escape sequence would act on the terminal.
    if (HasControlCharacters(o.name))
        throw cli::UsageError{QStringLiteral("--name: a package name cannot hold control characters (line breaks, "
                                             "tabs, escapes, direction overrides); choose a plain name")};
    CFirmwareEmbedding store(o.exe);
    store.AddPackage(o.positional[0], o.name);
    return cli::ExitOk;
}

int Run(const QStringList& args)
{
    if (args.isEmpty())
        throw cli::UsageError{QStringLiteral("missing action: list, extract or add")};
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        cli::Out(QString::fromUtf8(Help));
        return cli::ExitOk;
    }
    const QString action = args[0];
    const QStringList rest = args.mid(1);
    try {
        if (action == QLatin1String("list"))
            return List(ParseOptions(rest, {QStringLiteral("--exe"), QStringLiteral("--json")}));
        if (action == QLatin1String("extract"))
            return Extract(ParseOptions(rest, {QStringLiteral("--exe"), QStringLiteral("-o")}));
        if (action == QLatin1String("add"))
            return Add(ParseOptions(rest, {QStringLiteral("--exe"), QStringLiteral("--name")}));
    } catch (const CException& e) {
        // A mistake in what was given is the command line's (exit 2, in main).
        if (e.Kind() == ErrorKind::BadInput)
            throw;
        PrintFailure(e);
        return cli::ExitFailed;
    }
    throw cli::UsageError{QStringLiteral("unknown action \"%1\": list, extract or add").arg(action)};
}

const cli::Registrar registrar("embedded", "list, extract or add firmware packages embedded in a program", Run);

} // namespace

#include "CommandLineSwitches.h"

namespace {

QString WithoutQuotes(const QString& parameter)
{
    QString result = parameter;
    result.remove(QLatin1Char('"'));
    return result;
}

bool IsSwitchCharacter(QChar c)
{
    return c == QLatin1Char('-') || c == QLatin1Char('/');
}

} // namespace

QStringList SplitCommandLine(QStringView commandLine)
{
    QStringList parameters;
    QString current;
    bool inParameter = false;
    bool quoted = false;
    for (QChar c : commandLine) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            inParameter = true;
        } else if (!quoted && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            if (inParameter)
                parameters << current;
            current.clear();
            inParameter = false;
        } else {
            current += c;
            inParameter = true;
        }
    }
    if (inParameter)
        parameters << current;
    return parameters;
}

bool HasSwitch(const QStringList& parameters, QStringView name)
{
    for (const QString& raw : parameters) {
        const QString p = WithoutQuotes(raw);
        if (p.size() == name.size() + 1 && IsSwitchCharacter(p[0])
            && QStringView(p).mid(1).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

std::optional<QString> SwitchValue(const QStringList& parameters, QStringView name)
{
    for (const QString& raw : parameters) {
        const QString p = WithoutQuotes(raw);
        if (p.size() < name.size() + 1 || !IsSwitchCharacter(p[0])
            || QStringView(p).mid(1, name.size()).compare(name, Qt::CaseInsensitive) != 0)
            continue;
        qsizetype valueStart = name.size() + 1;
        if (valueStart < p.size() && p[valueStart] == QLatin1Char(':'))
            ++valueStart;
        return p.mid(valueStart);
    }
    return std::nullopt;
}

PatchSwitches ParsePatchSwitches(const QStringList& parameters)
{
    PatchSwitches s;
    s.DeleteOld = HasSwitch(parameters, u"DeleteOld");
    s.Patch = HasSwitch(parameters, u"Patch");
    s.Embed = SwitchValue(parameters, u"Embed").value_or(QString());
    s.Name = SwitchValue(parameters, u"Name").value_or(QString());
    return s;
}

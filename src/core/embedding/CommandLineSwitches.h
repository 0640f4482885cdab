#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// The command-line switches of the patch mode. A parameter is a switch when it begins
// with "-" or "/"; double quotes are removed wherever they stand in a parameter; switch
// names compare without case; when several parameters match, the first one counts.

// Splits a whole command line into parameters at white space; double quotes group
// characters, white space included, and are removed.
QStringList SplitCommandLine(QStringView commandLine);

// Whether a parameter is exactly a switch character followed by name.
bool HasSwitch(const QStringList& parameters, QStringView name);

// The value of the first parameter that begins with a switch character and name:
// everything after the name, after one ":" that directly follows it. A value in the
// following parameter is not taken. Empty optional when no parameter matches.
std::optional<QString> SwitchValue(const QStringList& parameters, QStringView name);

struct PatchSwitches
{
    bool DeleteOld = false;
    bool Patch = false;
    QString Embed; // empty when the switch is missing
    QString Name;  // empty when the switch is missing
};

// The switches of the patch mode in parameters (the program itself not included).
PatchSwitches ParsePatchSwitches(const QStringList& parameters);

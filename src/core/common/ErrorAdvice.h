#pragma once

#include "common/ErrorKind.h"

#include <QString>

// A failure as a technician can act on it, from its kind: a stable code for scripts
// and reports, what happened in plain words and what to try. The error's own text
// stays whole beside them; the same advice is given by every front-end.
struct ErrorAdvice
{
    QString code; // stable, kebab-case ("connect-refused", "connection-lost"...)
    QString what; // what happened, in plain words
    QString hint; // what to try; may be empty
};

// sending: a file transfer was under way when the failure happened.
ErrorAdvice AdviceFor(ErrorKind kind, bool sending = false);
// What to try after a failed factory reset: AdviceFor's, but a refusal is no matter of
// a file.
QString FactoryResetHint(ErrorKind kind);

// "<device>: <what> (<error>). <hint>" on one line when the error is one line;
// otherwise the error's lines follow, with plain line ends.
QString ActionableText(const QString& device, const QString& error, const ErrorAdvice& advice);

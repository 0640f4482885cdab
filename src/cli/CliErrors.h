#pragma once

#include "common/CException.h"

#include <QString>
#include <QStringList>

// A failed device's error as a technician can act on it: a stable code for scripts,
// what happened in plain words and what to try. The device's or the job's own text
// stays whole beside them.
namespace cli {

struct ErrorAdvice
{
    QString code;                   // stable, kebab-case ("connect-refused", "connection-lost"...)
    QString what;                   // what happened, in plain words
    QString hint;                   // what to try
    bool connectionProblem = false; // the connection failed or dropped: worth retrying
};

// A failure zelkctl's own jobs name themselves (a device that did not come back, a
// package entry that cannot be extracted): the code and plain words come with it
// instead of being read from the text.
class CodedFailure : public CException
{
public:
    CodedFailure(ErrorAdvice advice, QString message) : CException(std::move(message)), m_advice(std::move(advice)) {}
    const ErrorAdvice& Advice() const noexcept { return m_advice; }

private:
    ErrorAdvice m_advice;
};

// Reads the error text and its causes (the job's failure as ExceptionChain gives it).
// sending: a file transfer was under way when it failed.
ErrorAdvice AdviseError(const QString& error, const QStringList& causes, bool sending = false);

// "<device>: <what> (<error>). <hint>" on one line when the error is one line;
// otherwise the error's lines follow, indented, as plain line ends.
QString ActionableText(const QString& device, const QString& error, const ErrorAdvice& advice);

} // namespace cli

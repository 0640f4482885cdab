#pragma once

#include "common/ErrorKind.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <stdexcept>

// The system's one exception type for everything a job, a device or a file can
// report to the operator. The message is built as "<where>: <reason>"; a layer that
// replaces a caught error with its own text keeps the caught one as the cause, so
// reports can show the whole chain while the operator's text stays as specified.
// Each error carries its kind (common/ErrorKind.h): given where it is raised, and
// taken from the cause when a layer wraps a caught error without naming one.
class CException : public std::exception
{
public:
    explicit CException(QString message, ErrorKind kind = ErrorKind::Unknown);
    // The kind is the cause's own unless one is given.
    CException(QString message, std::exception_ptr cause);
    CException(QString message, std::exception_ptr cause, ErrorKind kind);

    CException(const CException&) = default;
    CException& operator=(const CException&) = default;
    ~CException() override;

    // The message in the locale's encoding; valid while this object lives.
    const char* what() const noexcept override;

    const QString& Message() const noexcept { return m_message; }
    std::exception_ptr Cause() const noexcept { return m_cause; }
    ErrorKind Kind() const noexcept { return m_kind; }

private:
    QString m_message;
    QByteArray m_what;
    std::exception_ptr m_cause;
    ErrorKind m_kind = ErrorKind::Unknown;
};

// A transport failure of its own kind (not a CException): a socket write or send
// that failed. It passes through the device layers unchanged.
class CTransportError : public std::runtime_error
{
public:
    explicit CTransportError(const std::string& text, ErrorKind kind = ErrorKind::ConnectionLost)
        : std::runtime_error(text), m_kind(kind)
    {}
    ErrorKind Kind() const noexcept { return m_kind; }

private:
    ErrorKind m_kind;
};

// A value from a device that is not the integer it must be. Not a CException.
class CIntegerConversionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The texts of an error and of every cause under it, outermost first.
QStringList ExceptionChain(std::exception_ptr error);
// The text of an error of any kind (what() of std::exception, or a fixed text).
QString ExceptionText(std::exception_ptr error);

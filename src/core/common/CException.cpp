#include "CException.h"

#include "common/JobCancelled.h"

#include <QStringList>

#include <utility>

CException::CException(QString message, ErrorKind kind)
    : m_message(std::move(message)), m_what(m_message.toLocal8Bit()), m_kind(kind)
{}

CException::CException(QString message, std::exception_ptr cause)
    : m_message(std::move(message)), m_what(m_message.toLocal8Bit()), m_cause(std::move(cause)), m_kind(KindOf(m_cause))
{}

CException::CException(QString message, std::exception_ptr cause, ErrorKind kind)
    : m_message(std::move(message)), m_what(m_message.toLocal8Bit()), m_cause(std::move(cause)), m_kind(kind)
{}

CException::~CException() = default;

const char* CException::what() const noexcept
{
    return m_what.constData();
}

QString ExceptionText(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const CException& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error.");
    }
}

QStringList ExceptionChain(std::exception_ptr error)
{
    QStringList chain;
    // A cause chain is finite by construction, but guard against a cycle anyway.
    for (int depth = 0; error && depth < 32; ++depth) {
        chain << ExceptionText(error);
        std::exception_ptr next;
        try {
            std::rethrow_exception(error);
        } catch (const CException& e) {
            next = e.Cause();
        } catch (const std::nested_exception& n) {
            next = n.nested_ptr();
        } catch (...) {}
        error = next;
    }
    return chain;
}

ErrorKind KindOf(std::exception_ptr error)
{
    if (!error)
        return ErrorKind::Unknown;
    try {
        std::rethrow_exception(error);
    } catch (const CException& e) {
        return e.Kind();
    } catch (const CTransportError& e) {
        return e.Kind();
    } catch (const CJobCancelled&) {
        return ErrorKind::Cancelled;
    } catch (const CIntegerConversionError&) {
        return ErrorKind::BadReply;
    } catch (...) {
        return ErrorKind::Unknown;
    }
}

bool IsConnectionProblem(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::ConnectRefused:
    case ErrorKind::ConnectTimeout:
    case ErrorKind::Unreachable:
    case ErrorKind::ConnectFailed:
    case ErrorKind::ConnectionLost:
    case ErrorKind::NoAnswer: return true;
    default: return false;
    }
}

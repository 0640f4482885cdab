#include "CException.h"

#include <QStringList>

#include <utility>

CException::CException(QString message) : m_message(std::move(message)), m_what(m_message.toLocal8Bit()) {}

CException::CException(QString message, std::exception_ptr cause)
    : m_message(std::move(message)), m_what(m_message.toLocal8Bit()), m_cause(std::move(cause))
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

#pragma once

#include "common/CException.h"

#include <QString>

#include <functional>

// The message of the CException a call raises, or "<no error>" when it raises none.
inline QString ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CException& e) {
        return e.Message();
    }
    return QStringLiteral("<no error>");
}

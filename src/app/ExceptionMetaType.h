#pragma once

#include <QMetaType>

#include <exception>

// Errors travel from the worker thread to the window in queued signals.
Q_DECLARE_METATYPE(std::exception_ptr)

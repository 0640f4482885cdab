/*
 * Wraps event delivery so that an exception leaving a handler goes to ReportException and the
 * event returns false.
 */
#include "ZelkApplication.h"

#include "ExceptionReporter.h"

#include <exception>

ZelkApplication::ZelkApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ZelkApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ReportException(std::current_exception());
        return false;
    }
}

#pragma once

#include <exception>

// Raised by a job whose stop was requested (the window closing, Ctrl-C in the
// command-line tool), after the job's normal clean-up: the marquee is off and the
// connection to the device is closed. Not a CException: a cancelled job has not
// failed, and the operator sees "cancelled", not an error.
class CJobCancelled : public std::exception
{
public:
    const char* what() const noexcept override { return "cancelled"; }
};

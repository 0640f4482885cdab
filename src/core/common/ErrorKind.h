#pragma once

#include <exception>

// What kind of failure an error is, set where the error is raised and kept when a
// layer wraps it in a text of its own. Front-ends decide from the kind (whether to
// try again, what to advise), never from the error's text, which stays exactly as
// the layer that raised it wrote it.
enum class ErrorKind
{
    Unknown,               // raised without a kind (an internal fault, a programming error)
    ConnectRefused,        // the device refused the connection
    ConnectTimeout,        // the connection was not accepted in time
    Unreachable,           // no route from this PC to the device
    ConnectFailed,         // the connection could not be opened for another reason
    ConnectionLost,        // the device closed or reset the connection
    NoAnswer,              // the device stopped answering: a wait for its reply ran out
    BadReply,              // the device answered with something malformed or unexpected
    UnlockFailed,          // the device did not accept the unlock
    DeviceRefused,         // the device answered a request with a refusal
    FileUnreadable,        // a local file (firmware, picture) could not be read
    PackageUnreadable,     // a package could not be opened
    ExtractionFailed,      // a package entry could not be extracted
    VersionGate,           // the device's firmware is too old for the request
    PeripheralFailed,      // the device reported a failed peripheral load
    PeripheralTimeout,     // the peripheral load gave no final result in time
    NotBackAfterRestart,   // the device did not answer again after an activation
    VersionMismatch,       // the device came back with another version than expected
    ActivationUnconfirmed, // the activation was not confirmed and the version did not change
    DeviceBusy,            // another job on this PC is working on the device
    Cancelled,             // the operator stopped the job
    JobTimeout,            // the job ran longer than allowed and was stopped
    OutputUnwritable,      // a report or list file could not be written
    BadInput,              // what the operator gave is wrong (an option's value, a targets file, an output path)
    EmptyFirmware,         // the image to activate, or the file to load into a peripheral, is empty: refused unsent
};

// The kind of any error: a CException's or a CTransportError's own, Cancelled for
// CJobCancelled, BadReply for a device value that is not an integer, Unknown for
// everything else (and for no error).
ErrorKind KindOf(std::exception_ptr error);

// Whether the failure is one of the connection (opening it failed, the device closed
// it or went silent): the kind of failure that trying again may cure.
bool IsConnectionProblem(ErrorKind kind);

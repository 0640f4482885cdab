#pragma once

#include "common/JobCallbacks.h"
#include "load/SharedPackage.h"

#include <QString>

#include <functional>
#include <stop_token>

class QIODevice;

// What each entry of a package is handed to: the entry's bytes (a stream at position 0)
// and its stored name, folders included. Returns whether the entry was a main firmware
// image.
using PackageEntryAction = std::function<bool(QIODevice& entry, const QString& storedName)>;

enum class PackageWalkResult
{
    NoMainFirmware,
    MainFirmware,
    // An entry could not be extracted; the operator has been shown the reader's message
    // (OperatorMessageKind::ExtractionError) and the job ends quietly.
    ExtractionFailed,
};

// Walks a ZIP package held in a stream: reports "Extracting ZIP archive.", then for every
// entry in archive order reports "Sending: " + its stored name, extracts it into memory
// (one entry at a time) and hands it to the action. The stream is read where it lies, as
// the reader needs it (a stream that cannot seek is read whole first); a stream from
// CSharedPackage::OpenStream is walked through its package, whose extracted entries
// the jobs of a batch share (maxEntrySize is then the package's). Raises CException "CLoad: Unable to open ZIP stream: " + the reader's message when the
// stream is not a ZIP archive (an empty stream included). Errors of the action pass
// through unchanged and end the walk. maxEntrySize is for tests. A stop request is
// looked at before each entry: the walk then ends raising CJobCancelled.
PackageWalkResult WalkPackage(QIODevice& package, const PackageEntryAction& action,
                              const TranscriptCallback& transcript, const OperatorMessageCallback& operatorMessage,
                              qint64 maxEntrySize = MaxPackageEntrySize, std::stop_token stop = {});

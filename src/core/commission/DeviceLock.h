#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// One job per device on this PC: every job that opens a device's channel (the jobs
// of a zelkctl run, zelkctl info, the window's jobs) holds the device's lock while
// it runs, so no two jobs ever drive one device at once; their exchanges would
// interleave, and one job's activation could pass for the other's. The lock is a
// file per device address in the user's private runtime folder
// (PrivateRuntimeFolder), held with a lock the system drops when its process ends,
// however it ends. One back-end per platform (DeviceLockPosix.cpp: flock();
// DeviceLockWindows.cpp: LockFileEx), the names and texts shared (DeviceLock.cpp).
//
// Two jobs of one process are kept apart as well: each lock is its own.
class CDeviceLock
{
public:
    // Takes the device's lock, or raises CException of kind DeviceBusy when another
    // job holds it:
    //   "Another job on this PC is working on the Zelk at 10.0.0.5 (zelkctl update,
    //   process 4242); its exchanges would mix with this one's. Wait until it has
    //   ended, then try again."
    // holder says who takes it ("zelkctl update", "the Zelk Loader window"), for
    // that text in another job. Raises the private folder's CException (kind
    // OutputUnwritable) when the runtime folder cannot be used.
    static std::unique_ptr<CDeviceLock> Acquire(const QString& address, const QString& holder);

    // The lock file of a device address (in the private runtime folder, which is made
    // when missing).
    static QString LockPath(const QString& address);

    ~CDeviceLock(); // gives the lock up
    CDeviceLock(const CDeviceLock&) = delete;
    CDeviceLock& operator=(const CDeviceLock&) = delete;

    const QString& Address() const { return m_address; }

private:
    CDeviceLock(QString address, qintptr handle);

    // The note a holder writes at the start of its lock file, and who it names.
    static QByteArray HolderNote(const QString& holder);
    static QString HolderOf(const QByteArray& note);

    QString m_address;
    qintptr m_handle; // the platform's handle of the open lock file
};

// The text of a busy device, as Acquire raises it (holder: what the lock file names,
// may be empty).
QString DeviceBusyText(const QString& address, const QString& holder);

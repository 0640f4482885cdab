#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

// The one-instance-per-user lock: a lock file named after "ZelkUpdaterMutex" in the
// user's runtime folder (SingleInstance.cpp), on Windows the named mutex itself
// (SingleInstanceWindows.cpp), held for the program's whole life. A lock left by an instance
// that is gone (crashed, killed, or cut off while writing the file) does not count.
class SingleInstanceLock
{
public:
    enum class Result
    {
        Acquired,
        HeldByAnother,
        Failed
    };

    // The lock file in XDG_RUNTIME_DIR when that is this user's private folder,
    // otherwise in the private runtime folder (common/PrivateFolder.h); empty when
    // neither can be had.
    static QString DefaultPath();
    // The folder that must be writable for the lock to be taken, for what to try when
    // it cannot be: DefaultPath's folder; empty where the lock is no file (the named
    // mutex "ZelkUpdaterMutex" on Windows) or no folder can be had.
    static QString DefaultFolder();

    explicit SingleInstanceLock(QString path = DefaultPath());
    Result Acquire();
    // Gives the lock up (also done by the destructor).
    void Release();

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
    std::shared_ptr<void> m_mutex; // Windows (SingleInstanceWindows.cpp): the named mutex
};

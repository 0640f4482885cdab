#pragma once

#include <QByteArrayView>
#include <QString>

// A regular file written whole and put in place at once: the bytes go to a new file
// beside it, which Commit renames over the path. Until then the path keeps what it
// had, and a failure anywhere (a full disk, a file size limit) leaves no partial
// file behind. The new file keeps the mode and, where the system allows, the owner
// and group of the file it replaces. A symbolic link at the path is not followed:
// the new file replaces the link itself and its target is left as it is (a link
// planted in a shared folder never redirects the write); the target is replaced
// only when it is the path given.
//
// Errors are the system's own reasons ("No space left on device"), never a generic
// text: every failing call sets ErrorString.
class CReplacementFile
{
public:
    explicit CReplacementFile(QString path);
    ~CReplacementFile(); // removes the new file unless it was committed

    CReplacementFile(const CReplacementFile&) = delete;
    CReplacementFile& operator=(const CReplacementFile&) = delete;

    // Creates the new file beside the path.
    bool Open();
    bool Write(QByteArrayView bytes);
    // Flushes the new file to the disk, closes it and renames it over the path.
    bool Commit();
    // Drops the new file; the path keeps what it had.
    void Cancel();

    const QString& Path() const { return m_path; }
    // Bytes written so far.
    qint64 Written() const { return m_written; }
    const QString& ErrorString() const { return m_error; }

private:
    bool Fail(int error);

    QString m_path;   // as given
    QString m_target; // the file replaced: the path itself, a link there included
    QString m_temporary;
    int m_fd = -1;
    int m_mode = -1; // of the file replaced, -1 for a new file
    qint64 m_written = 0;
    QString m_error;
};

#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

struct zip;
class QFile;

// The largest entry a package walk extracts. Entries are held in memory whole, and a
// few KiB of compressed data can claim gigabytes, so a larger entry cannot be
// extracted: the walk shows TooLargeEntryMessage instead of the reader's message and
// ends.
inline constexpr qint64 MaxPackageEntrySize = qint64(256) << 20;
// "Entry too large to extract: more than N MiB" for a limit of N MiB.
QString TooLargeEntryMessage(qint64 maxEntrySize);

// A ZIP package as the package walk reads it: opened from where it lies (a file or
// a stream is read as the reader needs it, never whole), each entry extracted into
// memory when it is sent. One package serves every job of a batch: an entry is
// extracted once while jobs use it and shared read-only between them, so memory
// stays near one entry whatever the number of devices.
//
// Thread-safe: the reader is used by one job at a time; extracted entries are
// immutable and outlive the package while a job holds them.
class CSharedPackage : public std::enable_shared_from_this<CSharedPackage>
{
public:
    // The package file at path, read as needed. Nothing is read before Open.
    static std::shared_ptr<CSharedPackage> FromFile(const QString& path, qint64 maxEntrySize);
    // A package already in memory (shared, not copied).
    static std::shared_ptr<CSharedPackage> FromBytes(const QByteArray& bytes, qint64 maxEntrySize);
    // A stream owned by the caller, which must outlive the package: read where it is
    // when it can seek, otherwise read whole first.
    static std::shared_ptr<CSharedPackage> FromDevice(QIODevice& device, qint64 maxEntrySize);
    ~CSharedPackage();
    CSharedPackage(const CSharedPackage&) = delete;
    CSharedPackage& operator=(const CSharedPackage&) = delete;

    // Opens the reader once (later calls give the first call's outcome). Raises
    // CException "CLoad: Unable to open ZIP stream: " + the reader's message.
    void Open();
    qint64 EntryCount();
    // The entry's stored name, or nothing with the reader's message.
    std::optional<QString> EntryName(qint64 index, QString& message);
    // The entry's size as the package declares it (read, not extracted); -1 unknown.
    qint64 EntrySize(qint64 index);
    // The entry's bytes, or null with the reader's message (or the size limit's).
    std::shared_ptr<const QByteArray> Entry(qint64 index, QString& message);

    // A stream of the package's own bytes for one job: LoadFirmware walks it through
    // this package, so the jobs of a batch share its entries. For a package from a
    // file or from bytes.
    std::unique_ptr<QIODevice> OpenStream();

private:
    explicit CSharedPackage(qint64 maxEntrySize);

    const qint64 m_maxEntrySize;
    std::mutex m_lock;
    QString m_path;                // a package file, or
    QByteArray m_bytes;            // a package in memory, or
    QIODevice* m_device = nullptr; // a stream of the caller's
    std::unique_ptr<QFile> m_file; // the file, open for the reader
    zip* m_archive = nullptr;
    bool m_opened = false;
    QString m_openError;
    // Entries in use, by index; the one extracted last is kept for jobs that come to
    // it a little later.
    std::map<qint64, std::weak_ptr<const QByteArray>> m_entries;
    std::shared_ptr<const QByteArray> m_recent;
};

// The stream OpenStream hands out: the package's bytes, read through a file or
// buffer of its own, and the shared package the walk uses in their place.
class CSharedPackageStream : public QIODevice
{
    Q_OBJECT

public:
    CSharedPackageStream(std::shared_ptr<CSharedPackage> package, std::unique_ptr<QIODevice> bytes);
    ~CSharedPackageStream() override;

    const std::shared_ptr<CSharedPackage>& Package() const { return m_package; }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_bytes->size(); }
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::shared_ptr<CSharedPackage> m_package;
    std::unique_ptr<QIODevice> m_bytes;
};

#include "load/PackageWalk.h"

#include "common/CException.h"
#include "common/JobCancelled.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>

#include <zip.h>

#include <algorithm>
#include <memory>

namespace {

struct ZipDiscard
{
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// zip_error_t with its clean-up.
class ZipError
{
public:
    ZipError() { zip_error_init(&m_error); }
    ~ZipError() { zip_error_fini(&m_error); }
    ZipError(const ZipError&) = delete;
    ZipError& operator=(const ZipError&) = delete;

    zip_error_t* get() { return &m_error; }
    QString Text() { return QString::fromUtf8(zip_error_strerror(&m_error)); }

private:
    zip_error_t m_error;
};

[[noreturn]] void ThrowUnableToOpen(const QString& readerMessage)
{
    throw CException(QStringLiteral("CLoad: Unable to open ZIP stream: ") + readerMessage);
}

QByteArray PackageBytes(QIODevice& package)
{
    // A package already in memory is used as it is, without a copy.
    if (auto* buffer = qobject_cast<QBuffer*>(&package))
        return buffer->data();
    if (!package.isSequential())
        package.seek(0);
    return package.readAll();
}

ZipArchive OpenArchive(const QByteArray& bytes)
{
    ZipError error;
    // libzip treats an empty buffer as an archive with no entries; a stream without even
    // the end-of-archive record is not a package, so it fails like any other non-archive.
    if (bytes.isEmpty()) {
        zip_error_set(error.get(), ZIP_ER_NOZIP, 0);
        ThrowUnableToOpen(error.Text());
    }
    zip_source_t* source = zip_source_buffer_create(bytes.constData(), static_cast<zip_uint64_t>(bytes.size()), 0, error.get());
    if (!source)
        ThrowUnableToOpen(error.Text());
    // Read-only and from a source: libzip reads the content as ZIP whatever the name says.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, error.get());
    if (!archive) {
        zip_source_free(source);
        ThrowUnableToOpen(error.Text());
    }
    return ZipArchive(archive);
}

// Extracts one entry of at most maxSize bytes, or returns false with the reader's
// message (or the size limit's).
bool ExtractEntry(zip_t* archive, zip_uint64_t index, qint64 maxSize, QByteArray& bytes, QString& message)
{
    // The declared size can be refused before reading; it can also lie, so the bytes
    // actually read are held to the limit too.
    zip_stat_t stat;
    zip_stat_init(&stat);
    const bool sized = zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE);
    if (sized && stat.size > static_cast<zip_uint64_t>(maxSize)) {
        message = TooLargeEntryMessage(maxSize);
        return false;
    }
    ZipFile file(zip_fopen_index(archive, index, 0));
    if (!file) {
        message = QString::fromUtf8(zip_error_strerror(zip_get_error(archive)));
        return false;
    }
    constexpr qsizetype Block = 64 * 1024;
    // The declared size only sizes the buffer up front (within reason); the read itself
    // decides how many bytes the entry has.
    if (sized)
        bytes.reserve(static_cast<qsizetype>(std::min<zip_uint64_t>(stat.size, 64u * 1024 * 1024)) + Block);
    for (;;) {
        const qsizetype used = bytes.size();
        bytes.resize(used + Block);
        const zip_int64_t got = zip_fread(file.get(), bytes.data() + used, Block);
        if (got < 0) {
            message = QString::fromUtf8(zip_error_strerror(zip_file_get_error(file.get())));
            bytes.clear();
            return false;
        }
        bytes.resize(used + static_cast<qsizetype>(got));
        if (bytes.size() > maxSize) {
            message = TooLargeEntryMessage(maxSize);
            bytes.clear();
            return false;
        }
        if (got == 0)
            return true;
    }
}

} // namespace

QString TooLargeEntryMessage(qint64 maxEntrySize)
{
    return QStringLiteral("Entry too large to extract: more than %1 MiB").arg(maxEntrySize >> 20);
}

PackageWalkResult WalkPackage(QIODevice& package, const PackageEntryAction& action,
                              const TranscriptCallback& transcript,
                              const OperatorMessageCallback& operatorMessage, qint64 maxEntrySize,
                              std::stop_token stop)
{
    auto report = [&](const QString& line) {
        if (transcript)
            transcript(line);
    };

    report(QStringLiteral("Extracting ZIP archive."));
    const QByteArray bytes = PackageBytes(package);
    const ZipArchive archive = OpenArchive(bytes);

    bool mainFirmware = false;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (stop.stop_requested())
            throw CJobCancelled();
        const auto index = static_cast<zip_uint64_t>(i);
        QString message;
        const char* rawName = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (!rawName) {
            message = QString::fromUtf8(zip_error_strerror(zip_get_error(archive.get())));
        } else {
            const QString name = QString::fromUtf8(rawName);
            report(QStringLiteral("Sending: ") + name);
            // Extracted by index, so entries that share a stored name are each sent.
            QByteArray entryBytes;
            if (ExtractEntry(archive.get(), index, maxEntrySize, entryBytes, message)) {
                QBuffer entry(&entryBytes);
                entry.open(QIODevice::ReadOnly);
                if (action && action(entry, name))
                    mainFirmware = true;
                continue;
            }
        }
        if (operatorMessage)
            operatorMessage(OperatorMessageKind::ExtractionError, message);
        return PackageWalkResult::ExtractionFailed;
    }
    return mainFirmware ? PackageWalkResult::MainFirmware : PackageWalkResult::NoMainFirmware;
}

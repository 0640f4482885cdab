#include "load/SharedPackage.h"
#include "load/ZipDeviceSource.h"

#include "common/CException.h"

#include <QBuffer>
#include <QFile>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>

QString TooLargeEntryMessage(qint64 maxEntrySize)
{
    return QStringLiteral("Entry too large to extract: more than %1 MiB").arg(maxEntrySize >> 20);
}

namespace {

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

struct ZipFileClose
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

[[noreturn]] void ThrowUnableToOpen(const QString& readerMessage)
{
    throw CException(QStringLiteral("CLoad: Unable to open ZIP stream: ") + readerMessage,
                     ErrorKind::PackageUnreadable);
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
    // Room for the declared size at once (it is within the limit), so the bytes are
    // never moved to a larger buffer: a buffer that grew would need its old and new
    // room at the same time. Room never written costs no memory.
    bytes.reserve(static_cast<qsizetype>(sized ? stat.size : 0) + Block);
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
        if (got == 0) {
            if (bytes.capacity() - bytes.size() > Block)
                bytes.squeeze(); // a declared size larger than the entry
            return true;
        }
    }
}

} // namespace

CSharedPackage::CSharedPackage(qint64 maxEntrySize) : m_maxEntrySize(maxEntrySize) {}

CSharedPackage::~CSharedPackage()
{
    if (m_archive)
        zip_discard(m_archive); // frees its source too
}

std::shared_ptr<CSharedPackage> CSharedPackage::FromFile(const QString& path, qint64 maxEntrySize)
{
    std::shared_ptr<CSharedPackage> package(new CSharedPackage(maxEntrySize));
    package->m_path = path;
    return package;
}

std::shared_ptr<CSharedPackage> CSharedPackage::FromBytes(const QByteArray& bytes, qint64 maxEntrySize)
{
    std::shared_ptr<CSharedPackage> package(new CSharedPackage(maxEntrySize));
    package->m_bytes = bytes;
    return package;
}

std::shared_ptr<CSharedPackage> CSharedPackage::FromDevice(QIODevice& device, qint64 maxEntrySize)
{
    // A package already in memory is used as it is, without a copy; one that cannot
    // seek is read whole.
    if (auto* buffer = qobject_cast<QBuffer*>(&device))
        return FromBytes(buffer->data(), maxEntrySize);
    if (device.isSequential())
        return FromBytes(device.readAll(), maxEntrySize);
    std::shared_ptr<CSharedPackage> package(new CSharedPackage(maxEntrySize));
    package->m_device = &device;
    return package;
}

void CSharedPackage::Open()
{
    std::lock_guard guard(m_lock);
    if (!m_opened) {
        m_opened = true;
        try {
            ZipError error;
            QIODevice* device = m_device;
            if (!m_path.isEmpty()) {
                m_file = std::make_unique<QFile>(m_path);
                if (!m_file->open(QIODevice::ReadOnly))
                    ThrowUnableToOpen(m_file->errorString());
                device = m_file.get();
            }
            const qint64 size = device ? device->size() : m_bytes.size();
            // libzip takes an empty input for an archive with no entries; a stream without
            // even the end-of-archive record is not a package, so it fails like any other.
            if (size <= 0) {
                zip_error_set(error.get(), ZIP_ER_NOZIP, 0);
                ThrowUnableToOpen(error.Text());
            }
            zip_source_t* source = nullptr;
            if (device) {
                source = NewZipDeviceSource(*device, size, error.get());
            } else {
                source = zip_source_buffer_create(m_bytes.constData(), zip_uint64_t(m_bytes.size()), 0, error.get());
            }
            if (!source)
                ThrowUnableToOpen(error.Text());
            // Read-only and from a source: libzip reads the content as ZIP whatever the name says.
            m_archive = zip_open_from_source(source, ZIP_RDONLY, error.get());
            if (!m_archive) {
                zip_source_free(source);
                ThrowUnableToOpen(error.Text());
            }
        } catch (const CException& e) {
            m_openError = e.Message();
        }
    }
    if (!m_openError.isEmpty())
        throw CException(m_openError, ErrorKind::PackageUnreadable);
}

qint64 CSharedPackage::EntryCount()
{
    std::lock_guard guard(m_lock);
    return m_archive ? zip_get_num_entries(m_archive, 0) : 0;
}

std::optional<QString> CSharedPackage::EntryName(qint64 index, QString& message)
{
    std::lock_guard guard(m_lock);
    const char* name = m_archive ? zip_get_name(m_archive, zip_uint64_t(index), ZIP_FL_ENC_GUESS) : nullptr;
    if (!name) {
        message = m_archive ? QString::fromUtf8(zip_error_strerror(zip_get_error(m_archive))) : m_openError;
        return std::nullopt;
    }
    return QString::fromUtf8(name);
}

qint64 CSharedPackage::EntrySize(qint64 index)
{
    std::lock_guard guard(m_lock);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (!m_archive || zip_stat_index(m_archive, zip_uint64_t(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)
        || stat.size > zip_uint64_t(std::numeric_limits<qint64>::max()))
        return -1;
    return qint64(stat.size);
}

std::shared_ptr<const QByteArray> CSharedPackage::Entry(qint64 index, QString& message)
{
    std::lock_guard guard(m_lock);
    if (auto held = m_entries[index].lock())
        return held;
    if (!m_archive) {
        message = m_openError;
        return nullptr;
    }
    // The last entry goes before the next is extracted, unless a job still holds it.
    m_recent.reset();
    auto bytes = std::make_shared<QByteArray>();
    if (!ExtractEntry(m_archive, zip_uint64_t(index), m_maxEntrySize, *bytes, message))
        return nullptr;
    std::shared_ptr<const QByteArray> entry = std::move(bytes);
    m_entries[index] = entry;
    m_recent = entry;
    return entry;
}

std::unique_ptr<QIODevice> CSharedPackage::OpenStream()
{
    std::unique_ptr<QIODevice> bytes;
    if (!m_path.isEmpty()) {
        bytes = std::make_unique<QFile>(m_path);
    } else {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(m_bytes); // shared, not copied
        bytes = std::move(buffer);
    }
    bytes->open(QIODevice::ReadOnly);
    return std::make_unique<CSharedPackageStream>(shared_from_this(), std::move(bytes));
}

CSharedPackageStream::CSharedPackageStream(std::shared_ptr<CSharedPackage> package, std::unique_ptr<QIODevice> bytes)
    : m_package(std::move(package)), m_bytes(std::move(bytes))
{
    open(QIODevice::ReadOnly);
}

CSharedPackageStream::~CSharedPackageStream() = default;

bool CSharedPackageStream::seek(qint64 pos)
{
    return QIODevice::seek(pos) && m_bytes->seek(pos);
}

qint64 CSharedPackageStream::readData(char* data, qint64 maxSize)
{
    return m_bytes->read(data, maxSize);
}

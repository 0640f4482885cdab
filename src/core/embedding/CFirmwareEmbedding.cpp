#include "CFirmwareEmbedding.h"

#include "CPatchOperations.h"
#include "CResourceArchive.h"
#include "CResourceArchiveUpdate.h"
#include "CStoreCipher.h"
#include "CommandLineSwitches.h"
#include "ExecutablePath.h"
#include "common/CException.h"
#include "common/ReplacementFile.h"

#include "ZelkSecrets.h"

#include <QCryptographicHash>

#include <openssl/crypto.h>

#include <utility>

namespace {

const QString SourceUnit = QStringLiteral("..\\Common_Classes\\CFirmwareEmbedding");

QByteArray BuildPassphrase()
{
    // The size is sizeof less one, which leaves out the closing zero of a string literal.
    return QByteArray(ZelkSecrets::StorePassphrase, sizeof ZelkSecrets::StorePassphrase - 1);
}

// Writes the low byte first, with no byte-order mark and no terminator: "A" becomes 41 00.
// NameLines reads this form back.
QByteArray Utf16Le(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// The lines of an "NM" entry: UTF-16LE, a byte-order mark skipped, split at CR, LF or
// CR LF; a line break at the very end starts no further line.
QStringList NameLines(const QByteArray& bytes)
{
    QString text;
    // The bound i + 1 < size leaves out an odd last byte, which would be half a character unit.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        text += QChar(static_cast<char16_t>(static_cast<unsigned char>(bytes[i])
                                            | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('\r') && text[i] != QLatin1Char('\n'))
            continue;
        lines << text.mid(start, i - start);
        // CR LF counts as one break, so A CR LF B gives two lines, while A LF LF B gives three,
        // the middle one empty.
        if (text[i] == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines << text.mid(start);
    return lines;
}

const QByteArray DigestMagic = QByteArrayLiteral("ZSH1");

// The digest an "SH" entry holds for a package of the given size; empty when the
// entry is not one, or was written for other bytes (a package replaced by a program
// that writes no digests): that package is not checked.
QByteArray StoredDigest(const QByteArray& entry, qint64 size)
{
    if (entry.size() != CFirmwareEmbedding::DigestEntrySize || !entry.startsWith(DigestMagic))
        return {};
    qint64 stored = 0;
    for (int i = 0; i < 8; ++i)
        stored |= qint64(static_cast<unsigned char>(entry[4 + i])) << (8 * i);
    return stored == size ? entry.mid(12) : QByteArray();
}

// Runs one step of the patch sequence; a CException it raises becomes the step's
// message, with the reason kept as the cause. Other errors pass unchanged.
template <typename Step>
auto PatchStep(const char* message, Step&& step)
{
    try {
        return step();
    } catch (const CException&) {
        throw CException(QString::fromUtf8(message), std::current_exception());
    }
}

} // namespace

CFirmwareEmbedding::CFirmwareEmbedding() : CFirmwareEmbedding(BuildPassphrase(), QString()) {}

CFirmwareEmbedding::CFirmwareEmbedding(const QString& executablePath)
    : CFirmwareEmbedding(BuildPassphrase(), executablePath)
{}

CFirmwareEmbedding::CFirmwareEmbedding(QByteArray passphrase, QString executablePath)
    : m_passphrase(std::move(passphrase)), m_executablePath(std::move(executablePath))
{
    // QByteArray copies share their bytes. Detaching gives this object a buffer of its own, so the
    // wipe in the destructor reaches the bytes used here; on a shared buffer, data() would first
    // make a fresh copy and only that would be wiped.
    m_passphrase.detach();
}

CFirmwareEmbedding::~CFirmwareEmbedding()
{
    // A plain memset could be optimised away, because the memory is freed right afterwards;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(m_passphrase.data(), static_cast<std::size_t>(m_passphrase.size()));
}

QString CFirmwareEmbedding::ExecutablePath() const
{
    // An empty path stands for the running program, which is looked up at each call.
    return m_executablePath.isEmpty() ? RunningExecutablePath() : m_executablePath;
}

QStringList CFirmwareEmbedding::GetFirmwareList() const
{
    QStringList list;
    const CResourceArchive archive = CResourceArchive::Read(ExecutablePath());
    for (const ResourceEntry& entry : archive.EntriesOfType(ResourceType::RawData)) {
        if (!entry.Name.startsWith(QLatin1String("NM"), Qt::CaseSensitive))
            continue;
        try {
            // One entry can add several names, or none when it is empty. The names come from the
            // entry's content; its own Name only serves to recognise the prefix.
            list << NameLines(archive.ReadEntry(entry));
        } catch (const CException&) {
            // The file changed under us: an unreadable name is left out.
        }
    }
    return list;
}

std::unique_ptr<QBuffer> CFirmwareEmbedding::GetFirmwareStream(const QString& name) const
{
    const CResourceArchive archive = CResourceArchive::Read(ExecutablePath());
    const ResourceEntry* entry = archive.Find(ResourceType::RawData, QStringLiteral("FW") + name);
    if (!entry)
        throw CException(SourceUnit + QStringLiteral(": Unable to open firmware resource."),
                         ErrorKind::PackageUnreadable);
    std::unique_ptr<QIODevice> in;
    try {
        in = archive.OpenEntry(*entry);
    } catch (const CException&) {
        throw CException(SourceUnit + QStringLiteral(": Unable to open firmware resource."), std::current_exception(),
                         ErrorKind::PackageUnreadable);
    }

    // The whole package is reserved up front, so the buffer never grows by copying.
    auto stream = std::make_unique<QBuffer>();
    stream->buffer().reserve(static_cast<qsizetype>(entry->Size));
    stream->open(QIODevice::ReadWrite);
    DecryptFirmware(*in, *stream);

    m_lastVerified = false;
    QByteArray digest;
    if (const ResourceEntry* sh = archive.Find(ResourceType::RawData, QStringLiteral("SH") + name)) {
        try {
            digest = StoredDigest(archive.ReadEntry(*sh), stream->size());
        } catch (const CException&) {
            // Unreadable: the package is read as one without a digest.
        }
    }
    if (!digest.isEmpty()) {
        if (QCryptographicHash::hash(stream->data(), QCryptographicHash::Sha256) != digest)
            throw CException(
                SourceUnit
                    + QStringLiteral(": The embedded package \"%1\" is damaged: its bytes do not match the "
                                     "digest stored with it. Patch the program again with the package.")
                          .arg(name),
                ErrorKind::PackageUnreadable);
        m_lastVerified = true;
    }
    return stream;
}

QByteArray CFirmwareEmbedding::DigestEntry(qint64 size, const QByteArray& sha256)
{
    QByteArray entry = DigestMagic;
    for (int i = 0; i < 8; ++i)
        entry.append(static_cast<char>((quint64(size) >> (8 * i)) & 0xFF));
    entry.append(sha256);
    return entry;
}

void CFirmwareEmbedding::EncryptFirmware(QIODevice& in, QIODevice& out) const
{
    CStoreCipher::Transform(m_passphrase, CStoreCipher::Direction::Encrypt, in, out);
}

void CFirmwareEmbedding::DecryptFirmware(QIODevice& in, QIODevice& out) const
{
    CStoreCipher::Transform(m_passphrase, CStoreCipher::Direction::Decrypt, in, out);
}

// The result tells whether the switches asked for patch work, not whether it succeeded: a missing
// name or a failed patch also returns true, with the text going to showMessage. DeleteOld is
// tested first and wins when both switches are present. It is the second half of a patch, run by
// the process that PatchFirmware starts.
bool CFirmwareEmbedding::ProcessCommandLine(const QStringList& parameters, const MessageCallback& showMessage,
                                            const std::function<void()>& beforePatch)
{
    auto show = [&showMessage](const QString& text) {
        if (showMessage)
            showMessage(text);
    };
    const PatchSwitches switches = ParsePatchSwitches(parameters);
    if (switches.DeleteOld) {
        Operations().DeleteFile(WithExtension(ExecutablePath(), QStringLiteral(".OLD")));
        show(QStringLiteral("Old EXE removed, patching complete."));
        return true;
    }
    if (!switches.Patch)
        return false;
    if (switches.Name.isEmpty()) {
        show(QStringLiteral("Image must be named when patching."));
        return true;
    }
    if (switches.Embed.isEmpty()) {
        show(QStringLiteral("Filename must be specified when patching."));
        return true;
    }
    // Called after both checks, so a command line rejected by them never triggers it.
    if (beforePatch)
        beforePatch();
    try {
        PatchFirmware(switches.Embed, switches.Name);
    } catch (const CException& e) {
        show(e.Message());
    }
    return true;
}

QByteArray CFirmwareEmbedding::EncryptSource(const QString& sourcePath, QByteArray& digest) const
{
    std::unique_ptr<QIODevice> source =
        PatchStep("Error opening firmware source file.", [&] { return Operations().OpenSource(sourcePath); });
    QCryptographicHash hash(QCryptographicHash::Sha256);
    source->seek(0);
    hash.addData(source.get());
    digest = DigestEntry(source->size(), hash.result());
    std::unique_ptr<QBuffer> encrypted =
        PatchStep("Could not create output stream.", [&] { return Operations().CreateOutputStream(); });
    encrypted->buffer().reserve(static_cast<qsizetype>(source->size()));
    EncryptFirmware(*source, *encrypted);
    return encrypted->data();
}

void CFirmwareEmbedding::PatchFirmware(const QString& sourcePath, const QString& name)
{
    QByteArray digest;
    const QByteArray encrypted = EncryptSource(sourcePath, digest);

    const QString exe = ExecutablePath();
    const QString newExe = WithExtension(exe, QStringLiteral(".NEW"));
    const QString oldExe = WithExtension(exe, QStringLiteral(".OLD"));
    CPatchOperations& ops = Operations();

    PatchStep("Can't create new executable.", [&] { ops.CopyFile(exe, newExe); });
    std::unique_ptr<CResourceArchiveUpdate> update =
        PatchStep("Could not open new EXE for update.", [&] { return ops.BeginUpdate(newExe); });
    PatchStep("Could not add firmware resource.",
              [&] { ops.AddEntry(*update, ResourceType::RawData, QStringLiteral("FW") + name, 0, encrypted); });
    PatchStep("Could not add firmware name resource.", [&] {
        ops.AddEntry(*update, ResourceType::RawData, QStringLiteral("NM") + name, 0, Utf16Le(name));
        ops.AddEntry(*update, ResourceType::RawData, QStringLiteral("SH") + name, 0, digest);
    });
    PatchStep("Could not commit the update to the EXE.", [&] { ops.CommitUpdate(*update); });
    update.reset();

    ops.DeleteFile(oldExe);
    PatchStep("Could not rename the running EXE.", [&] { ops.MoveFile(exe, oldExe); });
    try {
        ops.MoveFile(newExe, exe);
    } catch (const CException&) {
        // Put the running program back, so that the executable does not vanish from
        // its place; the patched copy stays as NEW.
        const std::exception_ptr cause = std::current_exception();
        try {
            ops.MoveFile(oldExe, exe);
        } catch (const CException&) {}
        throw CException(QStringLiteral("Could not rename the new EXE file extension."), cause);
    }
    PatchStep("Could not run new executable.", [&] { ops.StartProcess(exe, {QStringLiteral("/DeleteOld")}); });
    ops.EndProcess();
}

void CFirmwareEmbedding::AddPackage(const QString& sourcePath, const QString& name)
{
    // The package is read, encrypted and written piece by piece while the program is
    // rewritten: however large, it is never held in memory whole.
    const std::shared_ptr<QIODevice> source =
        PatchStep("Error opening firmware source file.", [&] { return Operations().OpenSource(sourcePath); });
    const qint64 size = source->size();
    // The digest first, from one read of its own; the write checks that it read the
    // same bytes.
    QCryptographicHash first(QCryptographicHash::Sha256);
    if (!source->seek(0) || !first.addData(source.get()))
        throw CException(
            QStringLiteral("Error opening firmware source file."),
            std::make_exception_ptr(CException(sourcePath + QStringLiteral(": ") + source->errorString())));
    const QByteArray digest = first.result();
    CResourceArchiveUpdate update(ExecutablePath());
    update.AddStreamed(ResourceType::RawData, QStringLiteral("FW") + name, 0, static_cast<std::uint64_t>(size),
                       [this, source, size, sourcePath, digest](CReplacementFile& out) -> QString {
                           CStoreCipher cipher(m_passphrase, CStoreCipher::Direction::Encrypt);
                           QCryptographicHash again(QCryptographicHash::Sha256);
                           const qint64 pieceSize = std::min<qint64>(size, CStoreCipher::PieceSize);
                           QByteArray piece(static_cast<qsizetype>(pieceSize), Qt::Uninitialized);
                           auto* bytes = reinterpret_cast<std::uint8_t*>(piece.data());
                           if (!source->seek(0))
                               return sourcePath + QStringLiteral(": ") + source->errorString();
                           for (qint64 done = 0; done < size;) {
                               const qint64 n = std::min(size - done, pieceSize);
                               for (qint64 got = 0; got < n;) {
                                   const qint64 r = source->read(piece.data() + got, n - got);
                                   if (r <= 0)
                                       return sourcePath + QStringLiteral(": ")
                                              + (r < 0 ? source->errorString()
                                                       : QStringLiteral("the file ended early"));
                                   got += r;
                               }
                               again.addData(QByteArrayView(piece.constData(), n));
                               cipher.Update(bytes, bytes, static_cast<std::size_t>(n));
                               if (!out.Write(QByteArrayView(piece.constData(), n)))
                                   return out.ErrorString();
                               done += n;
                           }
                           if (again.result() != digest)
                               return sourcePath + QStringLiteral(": the file changed while it was added");
                           return {};
                       });
    update.Add(ResourceType::RawData, QStringLiteral("NM") + name, 0, Utf16Le(name));
    update.Add(ResourceType::RawData, QStringLiteral("SH") + name, 0, DigestEntry(size, digest));
    update.Commit();
}

// The object is not owned and must stay alive while it is set; null brings back the real
// operations.
void CFirmwareEmbedding::SetPatchOperations(CPatchOperations* operations)
{
    m_operations = operations;
}

CPatchOperations& CFirmwareEmbedding::Operations() const
{
    static CPatchOperations real;
    return m_operations ? *m_operations : real;
}

// A dot counts only within the file name. In /opt/app.d/tool the last dot lies before nameStart,
// so ".NEW" is appended, giving /opt/app.d/tool.NEW. Without a dot the index is -1, below any
// nameStart, and the extension is appended as well.
QString CFirmwareEmbedding::WithExtension(const QString& executablePath, const QString& extension)
{
    const qsizetype nameStart = executablePath.lastIndexOf(QLatin1Char('/')) + 1;
    const qsizetype dot = executablePath.lastIndexOf(QLatin1Char('.'));
    if (dot >= nameStart)
        return executablePath.left(dot) + extension;
    return executablePath + extension;
}

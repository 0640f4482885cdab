#pragma once

#include "common/JobCallbacks.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class CPatchOperations;

// The store of encrypted firmware packages inside an executable, and the command-line
// patch mode that adds packages to it. A package named N is the raw-data entry "FW"+N
// (the encrypted data) with its twin "NM"+N (N as UTF-16LE, for display), and, when
// this program wrote it, "SH"+N: the package's size and the SHA-256 of its decrypted
// bytes, so that a package damaged in the executable is found before it is sent
// (DigestEntrySize bytes: "ZSH1", the size as 64-bit little-endian, the digest).
// Packages of executables patched before carry no digest and are read as ever;
// readers that know no "SH" entries ignore them. The store keeps no cache: every
// operation reads the executable's archive afresh.
class CFirmwareEmbedding
{
public:
    // The running executable's store, with the build's passphrase.
    CFirmwareEmbedding();
    // The store of the executable at the given path, with the build's passphrase
    // (for tools working on an executable that is not running).
    explicit CFirmwareEmbedding(const QString& executablePath);
    // A store with its own passphrase; an empty path means the running executable.
    CFirmwareEmbedding(QByteArray passphrase, QString executablePath);
    ~CFirmwareEmbedding();

    CFirmwareEmbedding(const CFirmwareEmbedding&) = delete;
    CFirmwareEmbedding& operator=(const CFirmwareEmbedding&) = delete;

    // The executable the store works on.
    QString ExecutablePath() const;

    // The display names of the packages, in ascending order of their stored entry
    // names. Empty when the executable has no packages or no readable archive.
    QStringList GetFirmwareList() const;
    // The decrypted package whose "FW" entry is "FW"+name (case ignored), open and at
    // position 0. Throws CException when there is no such entry, and when the package
    // does not match its digest ("...: The embedded package "N" is damaged ...",
    // kind PackageUnreadable).
    std::unique_ptr<QBuffer> GetFirmwareStream(const QString& name) const;

    // Whether the package was checked against a digest stored with it when it was
    // last read: false for a package without one (written by an older program, or
    // replaced by one). Set by GetFirmwareStream.
    bool LastPackageVerified() const { return m_lastVerified; }

    static constexpr int DigestEntrySize = 44;
    // The "SH" entry for a package of these decrypted bytes.
    static QByteArray DigestEntry(qint64 size, const QByteArray& sha256);

    // Read the whole of in from its start; write as many bytes to out; out ends at
    // position 0. An empty input gives an empty output.
    void EncryptFirmware(QIODevice& in, QIODevice& out) const;
    void DecryptFirmware(QIODevice& in, QIODevice& out) const;

    // Examines the patch switches in parameters (the program itself not included).
    // Messages for the operator go to showMessage, which returns once acknowledged;
    // beforePatch lets the front-end process its pending events once before a patch.
    // Returns true when the program must end now (a patch or clean-up switch was
    // present); false when it runs normally. A successful patch does not return.
    bool ProcessCommandLine(const QStringList& parameters, const MessageCallback& showMessage,
                            const std::function<void()>& beforePatch = {});

    // Writes a copy of the executable carrying the package, puts it in the executable's
    // place (the previous one kept as OLD), starts it with "/DeleteOld" and ends this
    // process. Throws CException with the failed step's message otherwise.
    void PatchFirmware(const QString& sourcePath, const QString& name);

    // Adds or replaces a package in the executable itself, through the same archive
    // update (for an executable that is not running). Throws CException on failure.
    void AddPackage(const QString& sourcePath, const QString& name);

    // Replaces the file and process operations of patching (tests); null restores
    // the real ones. The store does not own them.
    void SetPatchOperations(CPatchOperations* operations);

    // EXE with its extension (from the file name's last ".") replaced, or appended
    // when the file name has none.
    static QString WithExtension(const QString& executablePath, const QString& extension);

private:
    CPatchOperations& Operations() const;
    // The source encrypted, and its "SH" entry.
    QByteArray EncryptSource(const QString& sourcePath, QByteArray& digest) const;

    mutable bool m_lastVerified = false;
    QByteArray m_passphrase;
    QString m_executablePath; // empty: the running executable
    CPatchOperations* m_operations = nullptr;
};

#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class QFile;
class SimRecord;
struct evp_md_ctx_st;

// One DGCM request as a device receives it. Items are kept as UTF-8 bytes.
struct SimRequest
{
    qint64 Id = 0;
    QByteArray Cat;
    QByteArray Cmd;
    QList<QByteArray> Items;
    bool HasData = false;
};

// Parses one DGCM request text as a device does; false when it is not one.
bool ParseSimRequest(QByteArrayView text, SimRequest& out);
// The same without copying: the texts of out are views into the thread's parser,
// valid until it parses again. out's list keeps its room for the next request.
bool ParseSimRequestViews(QByteArrayView text, SimRequest& out);

// The answer a device gives: a reply with cmd and items (the reply's category is
// the request's), or none at all.
struct SimReply
{
    bool Send = true;
    QByteArray Cmd;
    QList<QByteArray> Items;
    bool HasItems = false;
    int DelayMs = 0;
    // The device restarts once this reply has gone out (an accepted activation).
    bool Restart = false;
};

// What a device remembers about one connection: unlock state, the salt it handed
// out and a file transfer in progress.
struct SimSession
{
    SimSession();
    ~SimSession();
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    int Connection = 0;
    bool Unlocked = false;
    QString Salt;

    struct Transfer
    {
        QByteArray Name;
        qint64 Chunks = 0;
        qint64 Next = 1;
        qint64 Size = 0;
        evp_md_ctx_st* Hash = nullptr;
        std::unique_ptr<QFile> File;
    };
    std::unique_ptr<Transfer> Current;
};

// One simulated Zelk device: its identity, its stored files and what it does with
// each request of the device contract. It knows nothing of sockets: the channel
// server (and a discovery responder) hand it requests and send its replies.
class SimDevice
{
public:
    struct Identity
    {
        QString Mac;
        QString Detail;
        QString Netmask;
        QString Gateway;
        QString Hardware;
        QString ProductCode;
        QString FirmwareVersion;
        QString SerialNumber;
        QString Name;
    };

    SimDevice(int number, const QHostAddress& address, SimRecord& record);

    int Number() const { return m_number; }
    const QHostAddress& Address() const { return m_address; }
    Identity& Id() { return m_identity; }

    // The ten items of a "present" reply as sent (UTF-8, unless the name was set as
    // raw bytes), the same over TCP and in discovery.
    QList<QByteArray> PresentItems() const;

    // Settings from the command line (--set).
    bool SetOption(const QString& key, const QString& value, QString& error);
    void SetStoreDir(const QString& dir) { m_storeDir = dir; }
    int FlashDelayMs() const { return m_flashDelayMs; }

    // The device's answer to one request received on a channel connection. The
    // request's texts may be views into a buffer that is reused once this returns:
    // what the device keeps, it copies.
    SimReply Handle(SimSession& session, const SimRequest& request);
    // A connection ended: a transfer still in progress is abandoned.
    void ConnectionClosed(SimSession& session);

    static QStringList OptionKeys();

    // Restarting into new firmware after an accepted activation: while down the
    // device is unreachable (no channel server, no discovery answers); it comes back
    // after RestartMs() (never when negative) with the version it was activated to,
    // and without its stored files.
    bool IsDown() const { return m_down; }
    int RestartMs() const { return m_restartMs; }
    void GoDown();
    void ComeBack();
    // Whether the next channel connection is to be refused (refuse-connections);
    // each call uses up one refusal.
    bool TakeRefusal();

    // The version after an activation by default: the last number incremented
    // ("3.8.2" -> "3.8.3", "2.9" -> "2.10"); a version not ending in digits stays.
    static QString NextVersion(const QString& version);

private:
    SimReply FileTransfer(SimSession& session, const SimRequest& request, QString& reason);
    void AbandonTransfer(SimSession& session, const char* why);
    // --store-dir: the file of the transfer just begun.
    void OpenStoredFile(SimSession& session);
    // The transfer goes on, but its file cannot be stored: recorded and reported.
    void NotStored(SimSession& session, const QString& reason);
    QString NewSalt() const;

    int m_number;
    QHostAddress m_address;
    SimRecord& m_record;
    Identity m_identity;
    QByteArray m_nameBytes; // set by "name-bytes": sent instead of the name's UTF-8
    QString m_fixedSalt;
    QStringList m_presultScript{QStringLiteral("8")};
    int m_presultPosition = 0;
    int m_flashDelayMs = 0;
    int m_restartMs = 3000;
    QString m_versionAfterUpdate; // null: NextVersion of the running one; "same": kept
    QString m_pendingVersion;     // what the device comes back with
    bool m_down = false;
    int m_refusals = 0;
    bool m_locked = true;
    QString m_storeDir;
    struct StoredFile
    {
        qint64 Size = 0;
        QString Sha256;
    };
    QMap<QByteArray, StoredFile> m_files;
    QByteArray m_chunk; // a decoded chunk, reused
};

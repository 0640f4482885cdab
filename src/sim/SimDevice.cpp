/*
 * Plays one device of the simulation: it answers requests, takes files in chunks and keeps the
 * state that a restart wipes. Handle picks the branch for a request and records it; file chunks go
 * on to FileTransfer, which builds up the session's current transfer and, at the last chunk,
 * enters the file in the device's own list. Unlock state, salt and transfer belong to one
 * connection, while files, result script and version are shared by every connection. A client asks
 * for a salt, unlocks, transfers a file and then loads or activates it by name. GoDown and
 * ComeBack must be called in that order, since the first works out the version the second
 * installs.
 */
#include "SimDevice.h"

#include "SimRecord.h"

#include "common/Base64.h"
#include "device/CConversions.h"
#include "device/UnlockResponse.h"

#include "ZelkSecrets.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>

namespace {

const QByteArray Ok = QByteArrayLiteral("ok");
const QByteArray Nak = QByteArrayLiteral("nak");

// hasItems matters for an empty list only: it marks the reply as carrying data even with no items
// in it. A list with items sets the flag by itself.
SimReply Answer(const QByteArray& cmd, QList<QByteArray> items = {}, bool hasItems = false)
{
    SimReply r;
    r.Cmd = cmd;
    r.Items = std::move(items);
    r.HasItems = hasItems || !r.Items.isEmpty();
    return r;
}

// Takes plain digits only, so a sign, a space or an empty text is refused. Twelve digits at most
// (999999999999) always fit a qint64, which is why the result of from_chars needs no check.
bool ParseDecimal(const QByteArray& text, qint64& out)
{
    if (text.isEmpty() || text.size() > 12)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    std::from_chars(text.constData(), text.constData() + text.size(), out);
    return true;
}

QJsonArray ItemsJson(const QList<QByteArray>& items)
{
    QJsonArray a;
    for (const QByteArray& i : items)
        a.append(QString::fromUtf8(i));
    return a;
}

// A chunk's Base64 text (with padding) to its bytes, in out (reused); the number of
// bytes, or -1 when the text is not Base64.
qsizetype DecodeChunk(const QByteArray& text, QByteArray& out)
{
    const qsizetype n = text.size();
    if (n == 0 || n > 4096)
        return -1;
    const auto room = qsizetype(Base64::DecodeBufferSize(std::size_t(n)));
    // The buffer grows but does not shrink, so after a short chunk it still holds old bytes at its
    // end. Callers must go by the returned count, not by out.size().
    if (out.size() < room)
        out.resize(room);
    return Base64::Decode(text.constData(), std::size_t(n), reinterpret_cast<std::uint8_t*>(out.data()));
}

QString HexText(const unsigned char* bytes, unsigned int size)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), size).toHex());
}

} // namespace

// Defined here and not in the header, because destroying a Transfer needs the complete QFile type,
// which the header only declares.
SimSession::SimSession() = default;

// Hash is a raw pointer that Transfer does not free itself, so a session that ends in the middle
// of a transfer has to free it here. Code that ends a transfer earlier frees it and resets
// Current.
SimSession::~SimSession()
{
    if (Current && Current->Hash)
        EVP_MD_CTX_free(Current->Hash);
}

// The identity follows from the number alone, so a device looks the same in every run until
// SetOption changes it.
SimDevice::SimDevice(int number, const QHostAddress& address, SimRecord& record)
    : m_number(number), m_address(address), m_record(record)
{
    // The low 24 bits fill the last three bytes of the MAC: device 300 is 0x00012C and gets
    // 00-1B-5A-00-01-2C, and the number behind its serial is 0x0010012C. Numbers below 2^24
    // therefore never share a MAC.
    const auto n = static_cast<std::uint32_t>(number);
    m_identity.Mac = QStringLiteral("00-1B-5A-%1-%2-%3")
                         .arg((n >> 16) & 0xFF, 2, 16, QLatin1Char('0'))
                         .arg((n >> 8) & 0xFF, 2, 16, QLatin1Char('0'))
                         .arg(n & 0xFF, 2, 16, QLatin1Char('0'))
                         .toUpper();
    m_identity.Detail = QStringLiteral("KORVA Zelk");
    m_identity.Netmask = QStringLiteral("255.0.0.0");
    m_identity.Gateway = QStringLiteral("0.0.0.0");
    m_identity.Hardware = QStringLiteral("2");
    m_identity.ProductCode = QStringLiteral("QXTRPMLV0815");
    m_identity.FirmwareVersion = QStringLiteral("3.8.0");
    m_identity.SerialNumber = CConversions::SerialNumberToText(0x00100000u + n);
    m_identity.Name = QStringLiteral("Zelk-%1").arg(number);
}

// The order of the items is their meaning to the client, as they carry no keys. The address is the
// one the device was built with, not part of the identity, so no option changes it.
QList<QByteArray> SimDevice::PresentItems() const
{
    return {m_identity.Mac.toUtf8(),          m_identity.Detail.toUtf8(),
            m_address.toString().toUtf8(),    m_identity.Netmask.toUtf8(),
            m_identity.Gateway.toUtf8(),      m_identity.Hardware.toUtf8(),
            m_identity.ProductCode.toUtf8(),  m_identity.FirmwareVersion.toUtf8(),
            m_identity.SerialNumber.toUtf8(), m_nameBytes.isNull() ? m_identity.Name.toUtf8() : m_nameBytes};
}

// Has to list the same keys as the chain in SetOption; a key added in one place needs adding in
// the other.
QStringList SimDevice::OptionKeys()
{
    return {QStringLiteral("mac"),
            QStringLiteral("detail"),
            QStringLiteral("product"),
            QStringLiteral("firmware"),
            QStringLiteral("serial"),
            QStringLiteral("name"),
            QStringLiteral("name-bytes"),
            QStringLiteral("salt"),
            QStringLiteral("presult"),
            QStringLiteral("flash-delay"),
            QStringLiteral("lock"),
            QStringLiteral("restart-ms"),
            QStringLiteral("version-after-update"),
            QStringLiteral("refuse-connections")};
}

// Returns false with error filled for an unknown key or a value it refuses. The identity texts,
// the salt and the result script are taken as they come, without a check of their form.
bool SimDevice::SetOption(const QString& key, const QString& value, QString& error)
{
    if (key == QLatin1String("mac"))
        m_identity.Mac = value;
    else if (key == QLatin1String("detail"))
        m_identity.Detail = value;
    else if (key == QLatin1String("product"))
        m_identity.ProductCode = value;
    else if (key == QLatin1String("firmware"))
        m_identity.FirmwareVersion = value;
    else if (key == QLatin1String("serial"))
        m_identity.SerialNumber = value;
    else if (key == QLatin1String("name")) {
        m_identity.Name = value;
        // Back to null, so that PresentItems sends the new name and not bytes set earlier by
        // name-bytes.
        m_nameBytes = QByteArray();
    } else if (key == QLatin1String("name-bytes")) {
        // %XX gives any byte, so a name can hold bytes that are not UTF-8.
        m_nameBytes = QByteArray::fromPercentEncoding(value.toUtf8());
        // The readable form for the identity; the bytes themselves are what PresentItems sends.
        m_identity.Name = QString::fromUtf8(m_nameBytes);
    } else if (key == QLatin1String("salt"))
        m_fixedSalt = value;
    else if (key == QLatin1String("presult")) {
        // One code per presult request, in order: "1,2,8" answers 1, then 2, then 8. Splitting
        // gives at least one entry even for an empty value, so the script never becomes empty.
        m_presultScript = value.split(u',');
    } else if (key == QLatin1String("flash-delay")) {
        bool ok = false;
        m_flashDelayMs = value.toInt(&ok);
        if (!ok || m_flashDelayMs < 0) {
            error = QStringLiteral("flash-delay needs milliseconds");
            return false;
        }
    } else if (key == QLatin1String("restart-ms")) {
        bool ok = false;
        // For "never" no number is parsed and ok stays false, which is why the check below tests
        // the word again before it looks at ok.
        const int ms = value == QLatin1String("never") ? -1 : value.toInt(&ok);
        if (value != QLatin1String("never") && (!ok || ms < -1)) {
            error = QStringLiteral("restart-ms needs milliseconds: 0 or more, or -1 (or never) for a device "
                                   "that does not come back");
            return false;
        }
        m_restartMs = ms;
    } else if (key == QLatin1String("version-after-update")) {
        if (value.isEmpty()) {
            error = QStringLiteral("version-after-update needs a version, or same");
            return false;
        }
        m_versionAfterUpdate = value;
    } else if (key == QLatin1String("refuse-connections")) {
        bool ok = false;
        m_refusals = value.toInt(&ok);
        if (!ok || m_refusals < 0) {
            error = QStringLiteral("refuse-connections needs a number of connections (0 or more)");
            return false;
        }
    } else if (key == QLatin1String("lock")) {
        if (value != QLatin1String("on") && value != QLatin1String("off")) {
            error = QStringLiteral("lock is on or off");
            return false;
        }
        m_locked = value == QLatin1String("on");
    } else {
        error = QStringLiteral("unknown key \"%1\"").arg(key);
        return false;
    }
    return true;
}

// Works on the text from its end: trailing nines turn to zeros, then the digit before them goes up
// by one, so "1.199" becomes "1.200".
QString SimDevice::NextVersion(const QString& version)
{
    QString next = version;
    qsizetype i = next.size();
    while (i > 0 && next[i - 1] == u'9') // carries, in the text: no number is too long
        next[--i] = u'0';
    if (i > 0 && next[i - 1] >= u'0' && next[i - 1] < u'9') {
        next[i - 1] = QChar(next[i - 1].unicode() + 1);
        return next;
    }
    if (i == version.size()) // no digits at the end
        return version;
    // Only nines stood at the end, with no digit before them to take the carry, so a 1 goes in
    // front of the zeros: "1.0.99" is "1.0.00" by now and becomes "1.0.100".
    return next.insert(i, u'1');
}

// The new version is only set aside here. The identity keeps the old one until ComeBack, so the
// record can show both.
void SimDevice::GoDown()
{
    if (m_versionAfterUpdate.isNull())
        m_pendingVersion = NextVersion(m_identity.FirmwareVersion);
    else if (m_versionAfterUpdate == QLatin1String("same"))
        m_pendingVersion = m_identity.FirmwareVersion;
    else
        m_pendingVersion = m_versionAfterUpdate;
    m_down = true;
    // It boots clean: what was stored before is gone.
    m_files.clear();
    // The script of results starts from its first code again after a restart.
    m_presultPosition = 0;
    m_record.Write(QStringLiteral("restart"), m_number,
                   {{QStringLiteral("restart_ms"), m_restartMs},
                    {QStringLiteral("firmware"), m_identity.FirmwareVersion},
                    {QStringLiteral("firmware_after"), m_pendingVersion}});
}

// Needs a GoDown before it, as it installs the pending version without a check.
void SimDevice::ComeBack()
{
    m_down = false;
    m_identity.FirmwareVersion = m_pendingVersion;
    m_record.Write(QStringLiteral("back"), m_number, {{QStringLiteral("firmware"), m_identity.FirmwareVersion}});
}

bool SimDevice::TakeRefusal()
{
    if (m_refusals <= 0)
        return false;
    --m_refusals;
    return true;
}

// A random salt is 32 bits written as exactly eight upper-case hex digits, padded with zeros:
// 0x1A2B becomes "00001A2B". A salt set by option is handed out unchanged each time.
QString SimDevice::NewSalt() const
{
    if (!m_fixedSalt.isNull())
        return m_fixedSalt;
    return QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')).toUpper();
}

// The branches are tried in order, and that order carries the lock: discovery commands stand
// before it, so a locked device can still be found and unlocked. A reason that is not empty marks
// a refusal and goes into the record with the command.
SimReply SimDevice::Handle(SimSession& session, const SimRequest& request)
{
    const QByteArray& cmd = request.Cmd;
    const bool discovery = request.Cat == "discovery";
    const bool system = request.Cat == "system";
    QString reason;
    SimReply reply;
    QJsonObject extra;

    if (system && cmd == "file_transfer") {
        // Checks the lock itself. An accepted chunk leaves reason empty and returns at once, with
        // no "command" entry; a refused one goes on to the recording at the end.
        reply = FileTransfer(session, request, reason);
        if (reason.isEmpty())
            return reply; // chunks are recorded by FileTransfer
    } else if (discovery && cmd == "find_all") {
        reply = Answer("present", PresentItems(), true);
    } else if (discovery && cmd == "get_salt_by_mac") {
        if (request.Items.size() != 1 || QString::fromUtf8(request.Items[0]) != m_identity.Mac) {
            reason = QStringLiteral("not this device's MAC");
            reply = Answer(Nak);
        } else {
            // Kept in the session, because the response to unlock_by_mac is checked against the
            // salt of the same connection. Asking again replaces it, and a response worked out
            // from the earlier salt no longer fits.
            session.Salt = NewSalt();
            reply = Answer("salt", {session.Salt.toUtf8()});
        }
    } else if (discovery && cmd == "unlock_by_mac") {
        bool ok = false;
        if (request.Items.size() != 2 || QString::fromUtf8(request.Items[0]) != m_identity.Mac) {
            reason = QStringLiteral("not this device's MAC");
        } else if (session.Salt.isNull()) {
            reason = QStringLiteral("no salt handed out");
        } else {
            QString expected;
            try {
                expected =
                    UnlockResponse(ZelkSecrets::UnlockSecret.data(), ZelkSecrets::UnlockSecret.size(), session.Salt);
            } catch (...) {
                // A scripted salt that is not 8 hex digits can never be answered.
            }
            ok = !expected.isEmpty() && QString::fromUtf8(request.Items[1]) == expected;
            if (!ok)
                reason = QStringLiteral("wrong response");
        }
        // Set on failure too: a wrong response takes back an unlock the connection already had.
        session.Unlocked = ok;
        m_record.Write(QStringLiteral("unlock"), m_number,
                       {{QStringLiteral("connection"), session.Connection}, {QStringLiteral("ok"), ok}});
        reply = Answer(ok ? Ok : Nak);
    } else if (system && m_locked && !session.Unlocked
               && (cmd == "update_fw" || cmd == "pload" || cmd == "presult" || cmd == "factory_defaults")) {
        // Covers the four commands named in the condition. Another system command gets "unknown
        // command" whether the device is locked or not.
        reason = QStringLiteral("locked");
        reply = Answer(Nak);
    } else if (system && cmd == "update_fw") {
        if (request.Items.size() != 1 || !m_files.contains(request.Items[0])) {
            reason = QStringLiteral("no such file");
            reply = Answer(Nak);
        } else {
            m_record.Write(QStringLiteral("activate"), m_number,
                           {{QStringLiteral("name"), QString::fromUtf8(request.Items[0])}});
            reply = Answer(Ok);
            // Only a mark on the reply. The device must stay up until the reply has gone out, so
            // nothing is cleared here; that is left to GoDown.
            reply.Restart = true;
        }
    } else if (system && cmd == "pload") {
        static const QList<QByteArray> channels{"0", "1", "2", "3"};
        if (request.Items.size() != 2 || !channels.contains(request.Items[0])) {
            reason = QStringLiteral("bad channel");
            reply = Answer(Nak);
        } else if (!m_files.contains(request.Items[1])) {
            reason = QStringLiteral("no such file");
            reply = Answer(Nak);
        } else {
            // A new load begins the scripted results afresh, so each load sees the same sequence.
            m_presultPosition = 0;
            m_record.Write(QStringLiteral("pload"), m_number,
                           {{QStringLiteral("channel"), QString::fromUtf8(request.Items[0])},
                            {QStringLiteral("name"), QString::fromUtf8(request.Items[1])}});
            reply = Answer(Ok);
        }
    } else if (system && cmd == "presult") {
        // Past the end of the script the last code repeats: with three codes and position 5,
        // min(5, 2) picks the third. A client may therefore poll as often as it likes.
        const QString code = m_presultScript.value(std::min<int>(m_presultPosition, int(m_presultScript.size()) - 1));
        ++m_presultPosition;
        extra.insert(QStringLiteral("code"), code);
        reply = Answer("presult", {code.toUtf8()});
    } else if (system && cmd == "factory_defaults") {
        m_files.clear();
        m_presultPosition = 0;
        m_record.Write(QStringLiteral("reset"), m_number);
        reply = Answer(Ok);
    } else {
        reason = QStringLiteral("unknown command");
        reply = Answer(Nak);
    }

    // With recording off the fields would be built for nothing, so the reply leaves here.
    if (!m_record.IsOn())
        return reply;
    QJsonObject fields{{QStringLiteral("connection"), session.Connection},
                       {QStringLiteral("id"), request.Id},
                       {QStringLiteral("cat"), QString::fromUtf8(request.Cat)},
                       {QStringLiteral("cmd"), QString::fromUtf8(cmd)},
                       {QStringLiteral("reply"), QString::fromUtf8(reply.Cmd)}};
    if (request.HasData) {
        QList<QByteArray> items = request.Items;
        // The fourth item of a chunk is its whole Base64 text. The record gets its length instead;
        // items is a copy, so the request stays as it was.
        if (cmd == "file_transfer" && items.size() > 3)
            items[3] = "<" + QByteArray::number(items[3].size()) + " characters>";
        fields.insert(QStringLiteral("data"), ItemsJson(items));
    }
    if (!reason.isEmpty())
        fields.insert(QStringLiteral("reason"), reason);
    for (auto it = extra.begin(); it != extra.end(); ++it)
        fields.insert(it.key(), it.value());
    m_record.Write(QStringLiteral("command"), m_number, fields);
    return reply;
}

// Takes one chunk. Chunks of a file must come in order on one connection, and a refused number,
// text or order drops the whole transfer, so the client has to begin again with chunk 1. A refusal
// for the lock leaves the transfer alone.
SimReply SimDevice::FileTransfer(SimSession& session, const SimRequest& request, QString& reason)
{
    qint64 k = 0, n = 0;
    if (m_locked && !session.Unlocked) {
        reason = QStringLiteral("locked");
        return Answer(Nak);
    }
    // Item order is name, chunk number k, number of chunks n, Base64 text. Chunks count from 1, so
    // the first of three is 1 and 3, and n cannot be 0.
    if (request.Items.size() != 4 || !ParseDecimal(request.Items[1], k) || !ParseDecimal(request.Items[2], n) || k < 1
        || k > n) {
        reason = QStringLiteral("bad chunk numbers");
        AbandonTransfer(session, "bad chunk numbers");
        return Answer(Nak);
    }
    const QByteArray& name = request.Items[0];
    const qint64 size = DecodeChunk(request.Items[3], m_chunk);
    // Every chunk but the last holds exactly 512 bytes, and the last 1 to 512: a file of 1300
    // bytes comes as 512, 512 and 276. Text that does not decode gives -1 and fails the first
    // test, as an empty chunk does.
    if (size < 1 || size > 512 || (k < n && size != 512)) {
        reason = QStringLiteral("bad chunk text");
        AbandonTransfer(session, "bad chunk text");
        return Answer(Nak);
    }
    // Chunk 1 always begins a new transfer, even when another is still in progress; that one is
    // recorded as incomplete.
    if (k == 1) {
        AbandonTransfer(session, "restarted");
        auto t = std::make_unique<SimSession::Transfer>();
        t->Name = QByteArray(name.constData(), name.size()); // name may be a view
        t->Chunks = n;
        // The digest is only ever written to the record, so it is not computed while recording is
        // off and Hash stays null.
        if (m_record.IsOn()) {
            t->Hash = EVP_MD_CTX_new();
            EVP_DigestInit_ex(t->Hash, EVP_sha256(), nullptr);
        }
        session.Current = std::move(t);
        if (!m_storeDir.isEmpty())
            OpenStoredFile(session);
    } else if (!session.Current || session.Current->Name != name || session.Current->Chunks != n
               || session.Current->Next != k) {
        // Also reached by a repeated chunk: after chunk 3 the next is 4, so both 3 again and 5 end
        // the transfer. A changed name or chunk count does the same.
        reason = QStringLiteral("chunk out of order");
        AbandonTransfer(session, "chunk out of order");
        return Answer(Nak);
    }

    // Stays valid if storing fails below, as NotStored drops the file and not the transfer. It
    // must not be used after Current is reset.
    SimSession::Transfer& t = *session.Current;
    if (t.Hash)
        EVP_DigestUpdate(t.Hash, m_chunk.constData(), size_t(size));
    // After a failed write File is null, so the later chunks skip this step and the client still
    // gets its ok.
    if (t.File && t.File->write(m_chunk.constData(), size) != size)
        NotStored(session, t.File->errorString());
    t.Size += size;
    t.Next = k + 1;
    if (m_record.RecordsChunks())
        m_record.Write(QStringLiteral("chunk"), m_number,
                       {{QStringLiteral("connection"), session.Connection},
                        {QStringLiteral("name"), QString::fromUtf8(name)},
                        {QStringLiteral("k"), k},
                        {QStringLiteral("n"), n},
                        {QStringLiteral("bytes"), size}});
    if (k == n) {
        // Written data may still sit in QFile's buffer, and an error such as a full disk may show
        // only now.
        if (t.File && !t.File->flush())
            NotStored(session, t.File->errorString());
        StoredFile stored;
        stored.Size = t.Size;
        if (t.Hash) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(t.Hash, digest, &length);
            stored.Sha256 = HexText(digest, length);
        }
        // Kept by the device under the transfer's own copy of the name, so a load or activation on
        // another connection finds it too. A file of the same name replaces the earlier entry.
        m_files.insert(t.Name, stored);
        m_record.Write(QStringLiteral("file"), m_number,
                       {{QStringLiteral("connection"), session.Connection},
                        {QStringLiteral("name"), QString::fromUtf8(t.Name)},
                        {QStringLiteral("chunks"), t.Chunks},
                        {QStringLiteral("size"), t.Size},
                        {QStringLiteral("sha256"), stored.Sha256}});
        if (t.Hash)
            EVP_MD_CTX_free(t.Hash);
        // The context is gone, and a pointer left behind would be freed a second time by the
        // session's destructor.
        t.Hash = nullptr;
        session.Current.reset();
    }
    SimReply r = Answer(Ok);
    // Applies to every accepted chunk, not just the last; refusals are sent without it.
    r.DelayMs = m_flashDelayMs;
    return r;
}

// Needs session.Current to be set. A failure here costs only the copy on disk, and the transfer
// goes on.
void SimDevice::OpenStoredFile(SimSession& session)
{
    SimSession::Transfer& t = *session.Current;
    // Percent-encoding leaves dots as they are, so these two names would still mean a folder. A
    // slash needs no such test: "a/b" becomes "a%2Fb".
    if (t.Name == "." || t.Name == "..") {
        NotStored(session, QStringLiteral("the name is not a file name"));
        return;
    }
    const QString dir = QStringLiteral("%1/device-%2").arg(m_storeDir).arg(m_number);
    if (!QDir().mkpath(dir)) {
        NotStored(session, QStringLiteral("cannot make the folder %1").arg(dir));
        return;
    }
    // The name comes from the client: encoded so it can only name a file in dir.
    const QString path = dir + u'/' + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(t.Name)));
    t.File = std::make_unique<QFile>(path);
    if (!t.File->open(QIODevice::WriteOnly | QIODevice::Truncate))
        NotStored(session, t.File->errorString());
}

void SimDevice::NotStored(SimSession& session, const QString& reason)
{
    SimSession::Transfer& t = *session.Current;
    // Destroying the QFile closes it but does not delete what was already written. A null File is
    // also what tells FileTransfer to stop writing.
    t.File.reset();
    const QString name = QString::fromUtf8(t.Name);
    m_record.Write(QStringLiteral("store_failed"), m_number,
                   {{QStringLiteral("connection"), session.Connection},
                    {QStringLiteral("name"), name},
                    {QStringLiteral("reason"), reason}});
    // The name as a JSON string: whatever the client sent, it reaches the terminal escaped.
    const QByteArray quoted = QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    std::fprintf(stderr, "zelk-sim: device %d cannot store %s under --store-dir: %s\n", m_number, quoted.constData(),
                 qPrintable(reason));
}

// Does nothing without a transfer, so callers need not check first. It frees the digest context
// before the transfer, which would otherwise lose the only pointer to it.
void SimDevice::AbandonTransfer(SimSession& session, const char* why)
{
    if (!session.Current)
        return;
    SimSession::Transfer& t = *session.Current;
    // Next is the number of the chunk awaited, so one less has arrived: waiting for chunk 4 means
    // 3 received.
    m_record.Write(QStringLiteral("file_incomplete"), m_number,
                   {{QStringLiteral("connection"), session.Connection},
                    {QStringLiteral("name"), QString::fromUtf8(t.Name)},
                    {QStringLiteral("chunks_received"), t.Next - 1},
                    {QStringLiteral("chunks"), t.Chunks},
                    {QStringLiteral("why"), QLatin1String(why)}});
    if (t.Hash)
        EVP_MD_CTX_free(t.Hash);
    t.Hash = nullptr;
    session.Current.reset();
}

void SimDevice::ConnectionClosed(SimSession& session)
{
    // A finished transfer has already reset Current, so this records only one that was cut short.
    AbandonTransfer(session, "connection closed");
}

#include "device/CZelk.h"

#include "common/CException.h"
#include "device/CConversions.h"
#include "device/UnlockResponse.h"

#include "ZelkSecrets.h"

#include <QIODevice>

#include <charconv>

namespace {

[[noreturn]] void Fail(const char* text, ErrorKind kind)
{
    throw CException(QLatin1String(text), kind);
}

// Returns a view of the digits in the caller's buffer, without a terminating zero. Reusing the
// buffer changes the view, and the value must fit in 16 characters.
QByteArrayView Decimal(char (&buffer)[16], qint64 value)
{
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QByteArrayView(buffer, r.ptr - buffer);
}

} // namespace

CZelk::CZelk(const QString& address, std::stop_token stop)
    : m_channel(std::make_unique<CEncryptedZelk>(address, ZelkSecrets::UnlockSecret, std::move(stop)))
{}

CZelk::~CZelk() = default;

void CZelk::DiscardStaleReplies()
{
    for (int stale = 0; m_channel->HasWaitingData(); ++stale) {
        if (stale == MaxStaleReplies)
            Fail("CZelk: The device keeps sending replies that no request asked for.", ErrorKind::BadReply);
        const QByteArrayView reply = m_channel->ReadView(m_replyTimeoutMs);
        if (m_diagnostic)
            m_diagnostic(QStringLiteral("Discarded a reply that came before its request was sent: ")
                         + QString::fromUtf8(reply).trimmed());
    }
}

void CZelk::SendText(const QString& text)
{
    DiscardStaleReplies();
    m_channel->Write(text);
}

QString CZelk::ReceiveText()
{
    return m_channel->Read(m_replyTimeoutMs);
}

void CZelk::SendUtf8(const QByteArray& utf8)
{
    DiscardStaleReplies();
    m_channel->WriteUtf8(utf8);
}

// The view points into the channel's buffers. The next send can end it as well as the next
// receive, since DiscardStaleReplies may read.
QByteArrayView CZelk::ReceiveUtf8()
{
    return m_channel->ReadView(m_replyTimeoutMs);
}

void CZelk::GetProperties(QString& mac, QString& productCode, QString& firmwareVersion, std::uint32_t& serialNumber,
                          QString* name)
{
    const auto reply = SendGetReply(QStringLiteral("discovery"), QStringLiteral("find_all"));
    if (reply->Cmd != QLatin1String("present") || reply->Data.size() != 10)
        Fail("CZelk::GetProperties: Discovery Reply not received from Zelk.", ErrorKind::BadReply);
    mac = reply->Data[0];
    productCode = reply->Data[6];
    firmwareVersion = reply->Data[7];
    serialNumber = CConversions::TextToSerialNumber(reply->Data[8]);
    if (name)
        *name = reply->Data[9];
}

void CZelk::Unlock(const QString& mac)
{
    QString response;
    {
        const auto reply =
            SendGetReply(QStringLiteral("discovery"), QStringLiteral("get_salt_by_mac"), QStringList{mac});
        if (reply->Cmd != QLatin1String("salt"))
            Fail("CZelk::Unlock: Controller was not saline.", ErrorKind::UnlockFailed);
        // A reply without any item has no salt of the right length either.
        if (reply->Data.isEmpty() || reply->Data[0].size() != 8)
            Fail("CZelk::Unlock: Salt has wrong length.", ErrorKind::UnlockFailed);
        response = UnlockResponse(ZelkSecrets::UnlockSecret.data(), ZelkSecrets::UnlockSecret.size(), reply->Data[0]);
    }
    const auto reply =
        SendGetReply(QStringLiteral("discovery"), QStringLiteral("unlock_by_mac"), QStringList{mac, response});
    if (reply->Cmd != QLatin1String("ok"))
        Fail("CZelk::Unlock: Could not unlock Zelk.", ErrorKind::UnlockFailed);
}

void CZelk::ForceFactoryDefaults()
{
    std::unique_ptr<CDGCM_Reply> reply;
    try {
        reply = SendGetReply(QStringLiteral("system"), QStringLiteral("factory_defaults"));
    } catch (const CException&) {
        // The device may reset before it answers.
        return;
    }
    if (reply->Cmd != QLatin1String("ok"))
        Fail("CZelk::ForceFactoryDefaults: Reboot on Zelk failed.", ErrorKind::DeviceRefused);
}

void CZelk::SendFile(QIODevice& stream, const QString& targetName, const ProgressCallback& progress)
{
    const qint64 size = stream.size();
    const qint64 chunks = size / ChunkSize + (size % ChunkSize ? 1 : 0);
    if (progress)
        progress(0);
    if (!stream.seek(0))
        Fail("CZelk::SendFile: Could not read the file to send.", ErrorKind::FileUnreadable);

    const QByteArray name = targetName.toUtf8();
    char chunkBuffer[ChunkSize];
    char countText[16];
    char numberText[16];
    const QByteArrayView count = Decimal(countText, chunks);
    for (qint64 k = 1; stream.pos() != size; ++k) {
        m_channel->ThrowIfStopRequested();
        const qint64 m = stream.read(chunkBuffer, ChunkSize);
        // A stream that stops short of its size would otherwise loop for ever.
        if (m <= 0 || k > chunks)
            Fail("CZelk::SendFile: Could not read the file to send.", ErrorKind::FileUnreadable);
        // Items: name, k, N, then the chunk as Base64 (684 characters for a full one).
        const QByteArrayView items[3] = {name, Decimal(numberText, k), count};
        const Chunk chunk(reinterpret_cast<const std::uint8_t*>(chunkBuffer), std::size_t(m));
        if (!SendGetReplyCmdIs("system", "file_transfer", items, 3, "ok", &chunk))
            Fail("CZelk::SendFile: File transfer reply not received from Zelk.", ErrorKind::DeviceRefused);
        if (progress)
            progress(static_cast<int>(k * 100 / chunks));
    }
    if (progress)
        progress(100);
}

bool CZelk::LoadFirmwareUpdate(const QString& fileName)
{
    std::unique_ptr<CDGCM_Reply> reply;
    try {
        reply = SendGetReply(QStringLiteral("system"), QStringLiteral("update_fw"), QStringList{fileName});
    } catch (const CException&) {
        // The device may restart into the new firmware before it answers.
        return false;
    }
    if (reply->Cmd != QLatin1String("ok"))
        Fail("CZelk::LoadFirmwareUpdate: Update firmware on Zelk failed - bad filename?", ErrorKind::DeviceRefused);
    return true;
}

void CZelk::LoadPeripheralFirmware(const QString& channel, const QString& fileName)
{
    const auto reply = SendGetReply(QStringLiteral("system"), QStringLiteral("pload"), QStringList{channel, fileName});
    if (reply->Cmd != QLatin1String("ok"))
        Fail("CZelk::LoadPeripheralFirmware: Load firmware to Zelk peripheral failed.", ErrorKind::DeviceRefused);
}

std::int32_t CZelk::GetPeripheralFirmwareResult()
{
    const auto reply = SendGetReply(QStringLiteral("system"), QStringLiteral("presult"));
    if (reply->Cmd != QLatin1String("presult") || reply->Data.size() != 1)
        Fail("CZelk::GetPeripheralFirmwareResult: Could not query status of firmware load to Zelk peripheral.",
             ErrorKind::BadReply);
    const QString& item = reply->Data[0];
    // A decimal integer: optional sign, digits only, within 32 bits.
    bool ok = !item.isEmpty();
    for (qsizetype i = 0; ok && i < item.size(); ++i) {
        const QChar c = item[i];
        ok = (c >= u'0' && c <= u'9') || (i == 0 && item.size() > 1 && (c == u'-' || c == u'+'));
    }
    const int value = ok ? item.toInt(&ok, 10) : 0;
    if (!ok)
        throw CIntegerConversionError(("'" + item + "' is not a valid integer value").toStdString());
    return value;
}

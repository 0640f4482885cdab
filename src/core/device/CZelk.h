#pragma once

#include "common/JobCallbacks.h"
#include "dgcm/CDGCM.h"
#include "device/CEncryptedZelk.h"

#include <QString>

#include <cstdint>
#include <memory>

class QIODevice;

// The control object for one connection to one Zelk device: a DGCM endpoint whose
// requests and replies travel over the encrypted channel, with one operation per
// device command. Constructing it connects and accepts the handshake; destroying
// it closes the connection.
class CZelk : public CDGCM
{
public:
    static constexpr int ChunkSize = 512;

    explicit CZelk(const QString& address);
    ~CZelk() override;

    // "find_all": the MAC text, product code, firmware version and serial number.
    void GetProperties(QString& mac, QString& productCode, QString& firmwareVersion, std::uint32_t& serialNumber);
    // Salt challenge, then the SHA-256 response.
    void Unlock(const QString& mac);
    // Quiet when the exchange itself fails; raises only for a reply other than "ok".
    void ForceFactoryDefaults();
    // Stores the stream on the device in 512-byte chunks, read one at a time.
    // Progress: 0, then k*100/N after chunk k, then 100.
    void SendFile(QIODevice& stream, const QString& targetName, const ProgressCallback& progress = {});
    // Quiet when the exchange itself fails; raises only for a reply other than "ok".
    void LoadFirmwareUpdate(const QString& fileName);
    void LoadPeripheralFirmware(const QString& channel, const QString& fileName);
    // Raises CIntegerConversionError when the item is not a decimal integer.
    std::int32_t GetPeripheralFirmwareResult();

    // How long each wait for a reply may last (10000 ms unless a test shortens it).
    void SetReplyTimeout(int ms) { m_replyTimeoutMs = ms; }
    CEncryptedZelk& Channel() { return *m_channel; }

protected:
    void SendText(const QString& text) override;
    QString ReceiveText() override;
    void SendUtf8(const QByteArray& utf8) override;
    QByteArrayView ReceiveUtf8() override;

private:
    std::unique_ptr<CEncryptedZelk> m_channel;
    int m_replyTimeoutMs = CEncryptedZelk::DefaultReadTimeoutMs;
};

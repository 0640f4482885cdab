#pragma once

#include "common/JobCallbacks.h"
#include "dgcm/CDGCM.h"
#include "device/CEncryptedZelk.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <stop_token>

class QIODevice;

// The control object for one connection to one Zelk device: a DGCM endpoint whose
// requests and replies travel over the encrypted channel, with one operation per
// device command. Constructing it connects and accepts the handshake; destroying
// it closes the connection. Given a job's stop token, a stop request ends the job's
// waits for the device and its transfers before their next chunk: the connection is
// then closed and CJobCancelled raised.
class CZelk : public CDGCM
{
public:
    static constexpr int ChunkSize = 512;

    explicit CZelk(const QString& address, std::stop_token stop = {});
    ~CZelk() override;

    // "find_all": the MAC text, product code, firmware version and serial number, and
    // the device name when name is given.
    void GetProperties(QString& mac, QString& productCode, QString& firmwareVersion, std::uint32_t& serialNumber,
                       QString* name = nullptr);
    // Salt challenge, then the SHA-256 response.
    void Unlock(const QString& mac);
    // Quiet when the exchange itself fails; raises only for a reply other than "ok".
    void ForceFactoryDefaults();
    // Stores the stream on the device in 512-byte chunks, read one at a time.
    // Progress: 0, then k*100/N after chunk k, then 100. A stop request is looked
    // at before each chunk.
    void SendFile(QIODevice& stream, const QString& targetName, const ProgressCallback& progress = {});
    // Quiet when the exchange itself fails; raises only for a reply other than "ok".
    // Returns whether the device answered "ok" (false: the exchange failed).
    bool LoadFirmwareUpdate(const QString& fileName);
    void LoadPeripheralFirmware(const QString& channel, const QString& fileName);
    // Raises CIntegerConversionError when the item is not a decimal integer.
    std::int32_t GetPeripheralFirmwareResult();

    // The stop token of the job now using the device (an empty one: none).
    void SetStopToken(std::stop_token stop) { m_channel->SetStopToken(std::move(stop)); }

    // Where the device's lapses the exchanges put up with are told (a stale reply
    // discarded); none: they are not told.
    void SetDiagnostic(TranscriptCallback diagnostic) { m_diagnostic = std::move(diagnostic); }

    // The most stale replies discarded before one request; a device that keeps
    // sending replies nobody asked for fails the exchange.
    static constexpr int MaxStaleReplies = 64;

    // How long each wait for a reply may last (10000 ms unless a test shortens it).
    void SetReplyTimeout(int ms) { m_replyTimeoutMs = ms; }
    CEncryptedZelk& Channel() { return *m_channel; }

protected:
    void SendText(const QString& text) override;
    QString ReceiveText() override;
    void SendUtf8(const QByteArray& utf8) override;
    QByteArrayView ReceiveUtf8() override;

private:
    // The exchange is one request, one reply: a frame already waiting when a request
    // is about to be sent answers an earlier request (a device that replied twice).
    // It is read (its counter checked and advanced like any other), told to the
    // diagnostic and dropped, so that it is never taken as the new request's reply.
    void DiscardStaleReplies();

    std::unique_ptr<CEncryptedZelk> m_channel;
    TranscriptCallback m_diagnostic;
    int m_replyTimeoutMs = CEncryptedZelk::DefaultReadTimeoutMs;
};

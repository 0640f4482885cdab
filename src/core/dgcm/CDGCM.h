#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

// The DGCM message layer: numbers requests, builds their one-line JSON text, hands
// it to a transport, and parses and validates replies. It knows nothing of sockets:
// CDGCMDiscover carries the texts over UDP, CZelk over the encrypted channel.
class CDGCM
{
public:
    // One parsed reply. Owned by whoever receives it.
    struct CDGCM_Reply
    {
        QString Type;
        QString Ver;
        std::int32_t Id = 0;
        std::int32_t ReplyId = -1; // -1 when the reply has no "replyid"
        QString Cat;
        QString Cmd;
        QStringList Data; // empty when the reply has no "data"
    };

    // An item list that may be absent: no list gives a request without "data",
    // which differs from an empty list ("data":[]).
    using Items = std::optional<QStringList>;

    virtual ~CDGCM();

    // Builds the request, uses up an id and passes the text to SendText.
    void SendRequest(const QString& category, const QString& command, const Items& items = std::nullopt);
    // SendRequest, one ReceiveText, ParseAnswer and the primary validation.
    std::unique_ptr<CDGCM_Reply> SendGetReply(const QString& category, const QString& command,
                                              const Items& items = std::nullopt);
    // Parses one reply text into a record; raises CException on failure.
    static std::unique_ptr<CDGCM_Reply> ParseAnswer(const QString& text);
    // The same on the reply's bytes as received (UTF-8); avoids a round trip through UTF-16.
    static std::unique_ptr<CDGCM_Reply> ParseAnswer(const QByteArray& utf8);
    static std::unique_ptr<CDGCM_Reply> ParseAnswerUtf8(QByteArrayView utf8);

    // The request text for the given id, exactly as it is sent (ending in CR LF).
    static QString BuildRequestText(std::int32_t id, const QString& category, const QString& command,
                                    const Items& items);
    // Bytes sent as the Base64 text of an item (a file chunk).
    using Chunk = std::span<const std::uint8_t>;

    // The same text in UTF-8, appended to out. itemCount < 0 means no list. With a
    // chunk, the list ends with one more item: the chunk's Base64 text, encoded
    // straight into out.
    static void AppendRequestUtf8(QByteArray& out, std::int32_t id, QByteArrayView category, QByteArrayView command,
                                  const QByteArrayView* items, qsizetype itemCount, const Chunk* chunk = nullptr);

    std::int32_t NextId() const { return m_nextId; }

protected:
    CDGCM();

    // Transmits one complete request text (its closing CR LF included).
    virtual void SendText(const QString& text) = 0;
    // Delivers the next reply text, or empty text when none is available.
    virtual QString ReceiveText() = 0;

    // The same two operations on UTF-8 bytes. By default they convert and call the
    // text operations; a transport that works in bytes overrides them to skip the
    // round trip through UTF-16. The received view stays valid until the next
    // receive.
    virtual void SendUtf8(const QByteArray& utf8);
    virtual QByteArrayView ReceiveUtf8();

    // SendGetReply for items already in UTF-8 (file chunks): same request text, same
    // id rule, same validation, without converting the items. itemCount < 0: no list.
    std::unique_ptr<CDGCM_Reply> SendGetReplyUtf8(QByteArrayView category, QByteArrayView command,
                                                  const QByteArrayView* items, qsizetype itemCount);
    // The same exchange for a caller that only looks at Cmd: the same parsing rules,
    // failures and primary validation, without building a reply record. True when
    // the reply's Cmd is expectedCmd.
    bool SendGetReplyCmdIs(QByteArrayView category, QByteArrayView command, const QByteArrayView* items,
                           qsizetype itemCount, QByteArrayView expectedCmd, const Chunk* chunk = nullptr);

private:
    // Builds the request in m_request, uses up its id, sends it and receives the reply.
    QByteArrayView ExchangeUtf8(QByteArrayView category, QByteArrayView command, const QByteArrayView* items,
                                qsizetype itemCount, const Chunk* chunk = nullptr);

    std::int32_t m_nextId = 1;
    QByteArray m_request; // reused for every request
    QByteArray m_reply;   // the default ReceiveUtf8's text
};

// What a device sends on the encrypted channel, through the pure checks the client
// applies in CEncryptedZelk: the handshake packet, then frames (clear header, body
// decrypted and its check value verified, strictly increasing counters), each
// accepted message parsed as a reply.
//
// Input: one flags byte, the 24-byte handshake, then frames. With flag bit 0 the
// harness plays a genuine device: each frame is rebuilt by BuildFrame from its
// header's nonce and counter and its body's leading bytes as the message, so the
// body must open and give back exactly that message.

#include "FuzzSupport.h"

#include "common/CException.h"
#include "device/CChannelCipher.h"
#include "device/FrameCodec.h"
#include "dgcm/CDGCM.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using fuzz::Check;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace FrameCodec;
    if (size < 1 + HeaderSize)
        return 0;
    static const KeyParts key = fuzz::ChannelKey();
    static CChannelCipher cipher;
    const bool genuine = data[0] & 1;
    const std::uint8_t* p = data + 1;
    const std::uint8_t* const end = data + size;

    // Exactly sized copies, so any read past a packet's end is caught.
    std::vector<std::uint8_t> handshake(p, p + HeaderSize);
    p += HeaderSize;
    if (CheckHandshake(handshake.data()) != HandshakeCheck::Ok)
        return 0;
    std::uint32_t lastCounter = ReadBigEndian32(handshake.data() + 20);

    QByteArray frame;
    while (std::size_t(end - p) >= HeaderSize) {
        std::vector<std::uint8_t> header(p, p + HeaderSize);
        p += HeaderSize;
        Header fields;
        if (CheckHeader(header.data(), fields) != HeaderCheck::Ok)
            return 0;
        Check(fields.Length > HeaderSize && fields.Length <= MaxReceivedLength, "header accepted out of range");
        if (fields.Counter <= lastCounter)
            return 0;
        lastCounter = fields.Counter;
        const std::size_t bodyLength = fields.Length - HeaderSize;
        if (std::size_t(end - p) < bodyLength)
            return 0;
        std::vector<std::uint8_t> body(p, p + bodyLength);
        p += bodyLength;

        std::vector<std::uint8_t> message;
        if (genuine && bodyLength >= CheckSize) {
            message.assign(body.begin(), body.end() - CheckSize);
            BuildFrame(frame, header.data() + 8, fields.Counter, reinterpret_cast<const char*>(message.data()),
                       message.size(), key, cipher);
            Check(std::size_t(frame.size()) == fields.Length, "rebuilt frame has another length");
            Check(std::memcmp(frame.constData(), header.data(), HeaderSize) == 0, "rebuilt frame has another header");
            std::memcpy(body.data(), frame.constData() + HeaderSize, bodyLength);
        }
        const bool opened = OpenBody(header.data(), body.data(), bodyLength, key, cipher);
        if (genuine && bodyLength >= CheckSize) {
            Check(opened, "a genuine frame does not open");
            Check(message.empty() || std::memcmp(body.data(), message.data(), message.size()) == 0,
                  "a genuine frame opens to other bytes");
        }
        if (!opened)
            return 0;
        try {
            CDGCM::ParseAnswerUtf8(QByteArrayView(body.data(), qsizetype(bodyLength - CheckSize)));
        } catch (const CException&) {}
    }
    return 0;
}

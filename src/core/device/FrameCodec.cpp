/*
 * Builds and checks the channel's handshake and frames in buffers the caller supplies, keeping no
 * state between calls. BuildFrame writes a clear header, appends a CRC to the message and encrypts
 * both in place. On receipt, CheckHeader yields the length and counter, then OpenBody decrypts the
 * body and tests its CRC. The counter is only extracted here, not compared with earlier ones.
 */
#include "device/FrameCodec.h"

#include "device/CChannelCipher.h"

#include <libdeflate.h>
#include <openssl/crypto.h>

#include <cstring>

namespace FrameCodec {

namespace {

const std::uint8_t HandshakeMarker[4] = {0x01, 0x04, 0x00, 0x00};
const std::uint8_t FrameMarker[4] = {0x01, 0x02, 0x00, 0x02};

// Applies the cipher with a channel key formed for this frame only; the key and
// the cipher's schedule are cleared before returning. A cipher that keeps its key
// only takes the frame's IV.
void CryptFrame(const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                const KeyParts& parts, CChannelCipher& cipher)
{
    // On this path parts is ignored, so the cipher must already hold the key they form.
    if (cipher.KeepsKey()) {
        cipher.Apply(nullptr, iv, in, out, count);
        return;
    }
    std::uint8_t key[16];
    FormKey(parts, key);
    cipher.Apply(key, iv, in, out, count);
    // A plain memset on a buffer about to go out of scope could be optimised away.
    OPENSSL_cleanse(key, sizeof key);
    cipher.ClearKey();
}

} // namespace

// Needs room for 16 bytes. The modifier covers only the first 15, so the last base byte passes
// unchanged.
void FormKey(const KeyParts& parts, std::uint8_t* key)
{
    for (std::size_t i = 0; i < 15; ++i)
        key[i] = parts.Base[i] ^ parts.Modifier[i];
    key[15] = parts.Base[15];
}

std::uint32_t UpdateCrc(std::uint32_t start, const std::uint8_t* bytes, std::size_t count)
{
    // libdeflate treats a null buffer as a request for its initial value.
    if (count == 0)
        return start;
    // libdeflate, like zlib, inverts before and after; inverting around it gives
    // the plain register.
    return ~libdeflate_crc32(~start, bytes, count);
}

// Low byte first, unlike the length and counter: 01 02 03 04 gives 0x04030201.
std::uint32_t CrcStart(const std::uint8_t* header)
{
    return std::uint32_t(header[8]) | (std::uint32_t(header[9]) << 8) | (std::uint32_t(header[10]) << 16)
           | (std::uint32_t(header[11]) << 24);
}

void BuildHandshake(const std::uint8_t* connectionIv, std::uint8_t* out)
{
    std::memcpy(out, HandshakeMarker, 4);
    WriteBigEndian32(out + 4, HeaderSize);
    std::memcpy(out + 8, connectionIv, IvSize);
}

HandshakeCheck CheckHandshake(const std::uint8_t* packet)
{
    if (std::memcmp(packet, HandshakeMarker, 4) != 0)
        return HandshakeCheck::BadHeader;
    if (ReadBigEndian32(packet + 4) != HeaderSize)
        return HandshakeCheck::BadLength;
    // Frames carry their counter in these four bytes, so the connection IV must leave them zero.
    if (packet[20] | packet[21] | packet[22] | packet[23])
        return HandshakeCheck::BadIv;
    return HandshakeCheck::Ok;
}

HeaderCheck CheckHeader(const std::uint8_t* header, Header& out)
{
    // Both fields are filled in even when a check below fails, so they are meaningful only after
    // Ok.
    out.Length = ReadBigEndian32(header + 4);
    out.Counter = ReadBigEndian32(header + 20);
    if (std::memcmp(header, FrameMarker, 4) != 0)
        return HeaderCheck::BadHeader;
    if (out.Length <= HeaderSize)
        return HeaderCheck::TooShort;
    if (out.Length > MaxReceivedLength)
        return HeaderCheck::TooLong;
    return HeaderCheck::Ok;
}

// The message must not lie inside out, which is resized and overwritten before the copy.
void BuildFrame(QByteArray& out, const std::uint8_t* nonce, std::uint32_t counter, const char* message,
                std::size_t count, const KeyParts& key, CChannelCipher& cipher)
{
    const std::size_t length = HeaderSize + count + CheckSize;
    out.resize(static_cast<qsizetype>(length));
    auto* p = reinterpret_cast<std::uint8_t*>(out.data());
    std::memcpy(p, FrameMarker, 4);
    WriteBigEndian32(p + 4, static_cast<std::uint32_t>(length));
    std::memcpy(p + 8, nonce, NonceSize);
    WriteBigEndian32(p + 20, counter);

    std::uint8_t* body = p + HeaderSize;
    if (count)
        std::memcpy(body, message, count);
    // Taken over the plain message, so it must come before the encryption in place.
    const std::uint32_t crc = UpdateCrc(CrcStart(p), body, count);
    body[count] = std::uint8_t(crc);
    body[count + 1] = std::uint8_t(crc >> 8);
    body[count + 2] = std::uint8_t(crc >> 16);
    body[count + 3] = std::uint8_t(crc >> 24);
    // The IV starts at the nonce and runs on through the counter, so both must be written by now.
    // A repeated pair under one key would repeat the OFB keystream.
    CryptFrame(p + 8, body, body, count + CheckSize, key, cipher);
}

bool OpenBody(const std::uint8_t* header, std::uint8_t* body, std::size_t bodyLength, const KeyParts& key,
              CChannelCipher& cipher)
{
    if (bodyLength < CheckSize)
        return false;
    // OFB decrypts with the same operation that encrypts. The body is overwritten even if the
    // check then fails.
    CryptFrame(header + 8, body, body, bodyLength, key, cipher);
    // Running the CRC over a message and its own CRC, stored low byte first, leaves zero.
    return UpdateCrc(CrcStart(header), body, bodyLength) == 0;
}

} // namespace FrameCodec

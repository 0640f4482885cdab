#pragma once

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>

class CChannelCipher;

// The byte formats of the encrypted channel, as pure functions over buffers: the
// device's handshake packet, the message frame (24-byte clear header, body holding
// the message and its check value, encrypted with AES-128-OFB under the frame IV),
// and the channel's CRC. The client (CEncryptedZelk) and the simulated device both
// use them.
namespace FrameCodec {

inline constexpr std::size_t HeaderSize = 24;
inline constexpr std::size_t CheckSize = 4;
inline constexpr std::size_t NonceSize = 12;
inline constexpr std::size_t IvSize = 16;
// Received frames must be longer than the header and at most this long.
inline constexpr std::uint32_t MaxReceivedLength = 1460;

// The secrets a channel key is made of: the base key with its first 15 bytes XORed
// with the key modifier, the 16th byte kept.
struct KeyParts
{
    std::array<std::uint8_t, 16> Base{};
    std::array<std::uint8_t, 15> Modifier{};
};

// The channel key of the parts, into key (16 bytes). The caller clears it after use.
void FormKey(const KeyParts& parts, std::uint8_t* key);

// The channel's CRC: reflected polynomial 0xEDB88320 without the usual inversions.
// A message followed by its own check value (least significant byte first) gives 0.
std::uint32_t UpdateCrc(std::uint32_t start, const std::uint8_t* bytes, std::size_t count);

// The CRC start value of a frame: header bytes 8 to 11, little-endian.
std::uint32_t CrcStart(const std::uint8_t* header);

// --- handshake (device to client, 24 bytes) ---

enum class HandshakeCheck
{
    Ok,
    BadHeader,
    BadLength,
    BadIv
};

void BuildHandshake(const std::uint8_t* connectionIv, std::uint8_t* out);
HandshakeCheck CheckHandshake(const std::uint8_t* packet);

// --- message frames ---

enum class HeaderCheck
{
    Ok,
    BadHeader,
    TooShort,
    TooLong
};

struct Header
{
    std::uint32_t Length = 0; // whole frame, header included
    std::uint32_t Counter = 0;
};

// Reads the header's fields and checks its marker and length as a receiver must.
HeaderCheck CheckHeader(const std::uint8_t* header, Header& out);

// Writes a whole frame into out (resized to 24 + count + 4): the marker, the length,
// the nonce (first 12 bytes given), the counter, and the encrypted message + CRC.
// The channel key is formed from the parts for this frame and cleared after it,
// unless the cipher keeps a key (CChannelCipher::KeepKey); the same for OpenBody.
void BuildFrame(QByteArray& out, const std::uint8_t* nonce, std::uint32_t counter, const char* message,
                std::size_t count, const KeyParts& key, CChannelCipher& cipher);

// Decrypts a received body in place under the IV of its header (bytes 8 to 23) and
// tells whether its check value holds. A body too short to hold a check value fails.
// On success the message is the first bodyLength - 4 bytes.
bool OpenBody(const std::uint8_t* header, std::uint8_t* body, std::size_t bodyLength, const KeyParts& key,
              CChannelCipher& cipher);

inline std::uint32_t ReadBigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline void WriteBigEndian32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

} // namespace FrameCodec

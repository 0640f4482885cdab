#pragma once

#include <QByteArrayView>
#include <QIODevice>

#include <array>
#include <cstddef>
#include <cstdint>

// The cipher of the embedded firmware store. Key K = SHA-256 of the passphrase; the
// chaining starts from IV = AES-256(K, zero block); whole 16-byte blocks are AES-256-CBC
// and a final partial block is XORed with AES-256(K, last ciphertext block, or IV).
// The output is exactly as long as the input; there is no padding and no integrity
// check. Data may be fed in pieces, each but the last a whole number of blocks.
class CStoreCipher
{
public:
    enum class Direction
    {
        Encrypt,
        Decrypt
    };

    static constexpr std::size_t BlockSize = 16;
    // The largest piece the stream form reads, transforms and writes in one go.
    static constexpr std::size_t PieceSize = 8u << 20;

    CStoreCipher(QByteArrayView passphrase, Direction direction);
    ~CStoreCipher();
    CStoreCipher(const CStoreCipher&) = delete;
    CStoreCipher& operator=(const CStoreCipher&) = delete;

    // Transforms size bytes from in to out (which may be the same buffer). Every call
    // but the last must pass whole blocks; the last may end in a partial block.
    void Update(const std::uint8_t* in, std::uint8_t* out, std::size_t size);

    // Reads the whole of in (its full size, from its start), writes as many transformed
    // bytes to out and sets out's position to 0. Throws CException when in cannot be
    // read or out cannot be written.
    static void Transform(QByteArrayView passphrase, Direction direction, QIODevice& in, QIODevice& out);

    // One AES-256 block encryption (the IV and the tail use it).
    static std::array<std::uint8_t, 16> EncryptBlock(const std::array<std::uint8_t, 32>& key,
                                                     const std::array<std::uint8_t, 16>& block);

private:
    struct Contexts;
    Contexts* m_contexts;
    Direction m_direction;
    std::array<std::uint8_t, 32> m_key{};
    std::array<std::uint8_t, 16> m_chain{}; // the last full ciphertext block so far
    bool m_ended = false;
};

#include "EmbeddingTestSupport.h"

#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CStoreCipher.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

using namespace embedding_test;

namespace {

using Block = std::array<std::uint8_t, 16>;

// The string may hold at most 32 hex digits, because the copy is bounded by the decoded bytes and
// not by the 16-byte array. Fewer digits leave the rest of the block zero.
Block BlockFromHex(const char* hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    Block b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

TEST(StoreCipher, AesKnownAnswer)
{
    // AES-256 example vector of FIPS 197, appendix C.3.
    std::array<std::uint8_t, 32> key{};
    // The key is the byte sequence 00, 01, up to 1f, as the vector prescribes.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    const Block out = CStoreCipher::EncryptBlock(key, BlockFromHex("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(out, BlockFromHex("8ea2b7ca516745bfeafc49904b496089"));
}

// The construction, block by block, with OpenSSL's single-block AES: the reference
// the store's CBC-and-tail code must agree with at every length.
QByteArray ReferenceEncrypt(const QByteArray& passphrase, const QByteArray& plain)
{
    // SHA-256 gives 32 bytes, exactly the key length AES-256 takes.
    const QByteArray k = QCryptographicHash::hash(passphrase, QCryptographicHash::Sha256);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(k.constData()), nullptr);
    // The cipher text must be exactly as long as the input, so no padding block may be added.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto aes = [ctx](const unsigned char* in, unsigned char* out) {
        int n = 0;
        EVP_EncryptUpdate(ctx, out, &n, in, 16);
    };
    unsigned char chain[16] = {};
    aes(chain, chain); // IV = AES(K, 0)
    // The copy is encrypted in place; data() detaches it, so the caller's plain text stays as it
    // was.
    QByteArray cipher = plain;
    auto* c = reinterpret_cast<unsigned char*>(cipher.data());
    // Rounds down to whole blocks: 37 bytes give 32 and leave a tail of 5, while 15 bytes give 0
    // and are all tail.
    const qsizetype whole = plain.size() / 16 * 16;
    for (qsizetype i = 0; i < whole; i += 16) {
        for (int j = 0; j < 16; ++j)
            c[i + j] ^= chain[j];
        aes(c + i, c + i);
        // The cipher block just made is mixed into the next plain block, so the order of the
        // blocks matters.
        std::copy(c + i, c + i + 16, chain);
    }
    unsigned char stream[16];
    // Encrypting the last cipher block once more gives the key stream for the tail. With no whole
    // block, chain still holds the IV. At a multiple of 16 the stream is computed but not used.
    aes(chain, stream);
    for (qsizetype i = whole; i < plain.size(); ++i)
        c[i] ^= stream[i - whole];
    EVP_CIPHER_CTX_free(ctx);
    return cipher;
}

// Runs one direction over in-memory devices and returns the output. It also checks that the store
// rewinds the output, so that a caller can read the result at once.
QByteArray Transform(const CFirmwareEmbedding& store, bool encrypt, const QByteArray& input)
{
    QByteArray source = input;
    QBuffer in(&source);
    in.open(QIODevice::ReadOnly);
    in.seek(in.size()); // the whole input is read whatever its position
    QBuffer out;
    out.open(QIODevice::ReadWrite);
    if (encrypt)
        store.EncryptFirmware(in, out);
    else
        store.DecryptFirmware(in, out);
    EXPECT_EQ(out.pos(), 0);
    return out.data();
}

TEST(StoreCipher, MatchesTheReferenceAndRoundTripsAtEveryKindOfLength)
{
    const QByteArray passphrase = TestPassphrase();
    const CFirmwareEmbedding store(passphrase, QStringLiteral("/nonexistent"));
    // Above 8 MiB the data is worked through in pieces: the chaining must carry over.
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 32, 18375, (8u << 20) + 37, (16u << 20) + 16};
    // 18375 is 1148 blocks and a tail of 7. The two large lengths are one piece plus two blocks
    // and a tail of 5, and two full pieces plus one block without a tail.
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        const QByteArray plain = RandomBytes(n, static_cast<std::uint32_t>(n));
        const QByteArray cipher = Transform(store, true, plain);
        ASSERT_EQ(cipher.size(), plain.size());
        EXPECT_TRUE(cipher == ReferenceEncrypt(passphrase, plain));
        // Empty input gives empty output, so the two are equal only there by rule.
        if (n > 0) {
            EXPECT_NE(cipher, plain);
        }
        EXPECT_TRUE(Transform(store, false, cipher) == plain);
    }
}

TEST(StoreCipher, StreamOutputGivesTheSameBytesAsMemoryOutput)
{
    // In-memory outputs are filled in place by a pipeline; other outputs are written
    // piece by piece. Both must agree, across pieces too.
    const CFirmwareEmbedding store(TestPassphrase(), QString());
    QTemporaryDir dir;
    // The first length stays below 8 MiB and the second goes past it, so the second has to carry
    // the chain from one written piece to the next.
    for (std::size_t n : {std::size_t{18375}, std::size_t{(8u << 20) + 37}}) {
        SCOPED_TRACE(n);
        QByteArray plain = RandomBytes(n, 3);
        QBuffer in(&plain);
        in.open(QIODevice::ReadOnly);
        QFile out(dir.filePath(QStringLiteral("out")));
        // The same handle reads the result back, hence ReadWrite. Truncate drops what the pass
        // before left in the file.
        ASSERT_TRUE(out.open(QIODevice::ReadWrite | QIODevice::Truncate));
        store.EncryptFirmware(in, out);
        EXPECT_EQ(out.pos(), 0);
        EXPECT_TRUE(out.readAll() == Transform(store, true, plain));
    }
}

TEST(StoreCipher, ShortPackageIsXoredWithTheEncryptedIv)
{
    const QByteArray passphrase = TestPassphrase();
    std::array<std::uint8_t, 32> key{};
    const QByteArray k = QCryptographicHash::hash(passphrase, QCryptographicHash::Sha256);
    std::copy(k.begin(), k.end(), key.begin());
    const Block iv = CStoreCipher::EncryptBlock(key, Block{});
    // The 13 bytes of text hold no whole block, so the chain is still the IV when the tail stream
    // is made.
    const Block stream = CStoreCipher::EncryptBlock(key, iv);

    const QByteArray plain = QByteArrayLiteral("short package");
    const QByteArray cipher = Transform(CFirmwareEmbedding(passphrase, QString()), true, plain);
    ASSERT_EQ(cipher.size(), plain.size());
    for (qsizetype i = 0; i < plain.size(); ++i)
        EXPECT_EQ(static_cast<std::uint8_t>(cipher[i]), static_cast<std::uint8_t>(plain[i] ^ stream[i]));
}

TEST(StoreCipher, PiecesGiveTheSameResultAsOnePass)
{
    const QByteArray passphrase = TestPassphrase();
    // 149 bytes: nine whole blocks and a tail of 5.
    const QByteArray plain = RandomBytes(16 * 9 + 5, 5);
    QByteArray pieces = plain;
    auto* p = reinterpret_cast<std::uint8_t*>(pieces.data());
    CStoreCipher cipher(passphrase, CStoreCipher::Direction::Encrypt);
    cipher.Update(p, p, 16 * 2);
    // An empty piece between two others must leave the chain as it is. The pieces before the last
    // are multiples of 16 bytes, and only the last one brings a tail.
    cipher.Update(p + 32, p + 32, 0);
    cipher.Update(p + 32, p + 32, 16 * 7 + 5);
    EXPECT_TRUE(pieces == ReferenceEncrypt(passphrase, plain));
}

TEST(StoreCipher, AnotherPassphraseGivesOtherBytesWithoutError)
{
    const QByteArray plain = RandomBytes(100, 9);
    const QByteArray cipher = Transform(CFirmwareEmbedding(TestPassphrase(), QString()), true, plain);
    const QByteArray wrong =
        Transform(CFirmwareEmbedding(TestPassphrase().replace('a', 'b'), QString()), false, cipher);
    EXPECT_EQ(wrong.size(), plain.size());
    EXPECT_NE(wrong, plain);
}

} // namespace

#include "common/CException.h"
#include "device/CChannelCipher.h"
#include "device/FrameCodec.h"
#include "device/UnlockResponse.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::vector<std::uint8_t> Hex(const char* text)
{
    const QByteArray bytes = QByteArray::fromHex(QByteArray(text));
    return {bytes.begin(), bytes.end()};
}

// The textbook byte-at-a-time CRC over the reflected polynomial, no inversions.
std::uint32_t ReferenceCrc(std::uint32_t c, const std::uint8_t* p, std::size_t n)
{
    // Built once, on the first call. Entry i is the register after shifting byte i through eight
    // steps, with the polynomial fed in whenever a 1 falls out.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t v = i;
            for (int k = 0; k < 8; ++k)
                v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
            t[i] = v;
        }
        return t;
    }();
    for (std::size_t i = 0; i < n; ++i)
        c = (c >> 8) ^ table[(c ^ p[i]) & 0xFF];
    return c;
}

// Makes a fixed key whose bytes all differ within each part: Base runs from A0 to AF and Modifier
// from 1 to 43 in steps of 3. A byte taken from the wrong index therefore gives another channel
// key. Modifier has one byte less than Base.
FrameCodec::KeyParts TestKey()
{
    FrameCodec::KeyParts key;
    for (std::size_t i = 0; i < 16; ++i)
        key.Base[i] = std::uint8_t(0xA0 + i);
    for (std::size_t i = 0; i < 15; ++i)
        key.Modifier[i] = std::uint8_t(3 * i + 1);
    return key;
}

} // namespace

TEST(ChannelCipher, AesBlockKnownAnswer)
{
    // The first OFB keystream block is AES(key, IV): FIPS 197 appendix C.1.
    const auto key = Hex("000102030405060708090a0b0c0d0e0f");
    const auto block = Hex("00112233445566778899aabbccddeeff");
    std::vector<std::uint8_t> out(16);
    // XOR with zeros leaves the keystream itself in out, so the cipher block can be compared
    // directly.
    const std::vector<std::uint8_t> zero(16);
    CChannelCipher cipher;
    cipher.Apply(key.data(), block.data(), zero.data(), out.data(), 16);
    EXPECT_EQ(out, Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(ChannelCipher, OfbKnownAnswerAndReuse)
{
    // NIST SP 800-38A F.4.1, OFB-AES128.Encrypt.
    const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const auto expected = Hex("3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
                              "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e");
    CChannelCipher cipher;
    // 64 bytes are four whole blocks, 37 are two blocks and 5 bytes, and 1 is a lone partial
    // block.
    for (std::size_t length : {std::size_t(64), std::size_t(37), std::size_t(1)}) {
        // Every call starts again from its IV, whatever the context did before.
        std::vector<std::uint8_t> buf(plain.begin(), plain.begin() + length);
        cipher.Apply(key.data(), iv.data(), buf.data(), buf.data(), length);
        EXPECT_EQ(buf, std::vector<std::uint8_t>(expected.begin(), expected.begin() + length)) << length;
        cipher.ClearKey();
        // OFB XORs the data with a keystream that does not depend on it, so applying the same key
        // and IV again restores the plain text.
        cipher.Apply(key.data(), iv.data(), buf.data(), buf.data(), length);
        EXPECT_EQ(buf, std::vector<std::uint8_t>(plain.begin(), plain.begin() + length)) << length;
    }
}

TEST(ChannelCrypto, Sha256KnownAnswer)
{
    const auto digest = Sha256("abc", 3);
    EXPECT_EQ(std::vector<std::uint8_t>(digest.begin(), digest.end()),
              Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(ChannelCrc, MatchesTableReferenceAndChecksToZero)
{
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(3000);
    for (auto& b : data)
        b = std::uint8_t(rng());
    for (std::size_t n : {0, 1, 3, 4, 15, 64, 511, 2999}) {
        for (std::uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x12345678u, std::uint32_t(rng())}) {
            const std::uint32_t crc = FrameCodec::UpdateCrc(start, data.data(), n);
            ASSERT_EQ(crc, ReferenceCrc(start, data.data(), n)) << n << " " << start;
            std::vector<std::uint8_t> withCheck(data.begin(), data.begin() + n);
            // The check value goes in least significant byte first: 0x12345678 is appended as 78,
            // 56, 34, 12. Each appended byte then equals the low byte of the register, picks table
            // entry 0, which is 0, and leaves only the shift, so four bytes bring the register to
            // zero.
            for (int k = 0; k < 4; ++k)
                withCheck.push_back(std::uint8_t(crc >> (8 * k)));
            EXPECT_EQ(FrameCodec::UpdateCrc(start, withCheck.data(), withCheck.size()), 0u);
        }
    }
    // No bytes: the start value itself.
    EXPECT_EQ(FrameCodec::UpdateCrc(0xDEADBEEF, nullptr, 0), 0xDEADBEEFu);
}

TEST(FrameCodec, FrameLayoutAndRoundTrip)
{
    const auto key = TestKey();
    const auto iv = Hex("0102030405060708090a0b0c0d0e0f10");
    CChannelCipher cipher;
    QByteArray frame;
    const QByteArray message = "{\"type\":\"dgcm\"}\r\n";
    FrameCodec::BuildFrame(frame, iv.data(), 1, message.constData(), message.size(), key, cipher);
    // 24 header bytes, 17 of message and 4 of check value make 45, which is the 0000002d in the
    // length field below.
    ASSERT_EQ(frame.size(), 24 + message.size() + 4);
    const auto* p = reinterpret_cast<std::uint8_t*>(frame.data());
    EXPECT_EQ(frame.left(8), QByteArray::fromHex("01020002") + QByteArray::fromHex("0000002d"));
    EXPECT_EQ(frame.mid(8, 12), QByteArray::fromHex("0102030405060708090a0b0c"));
    // The last four IV bytes passed in were 0d0e0f10, but the frame carries the counter argument
    // there, highest byte first.
    EXPECT_EQ(frame.mid(20, 4), QByteArray::fromHex("00000001"));
    EXPECT_NE(frame.mid(24, message.size()), message);

    FrameCodec::Header header;
    ASSERT_EQ(FrameCodec::CheckHeader(p, header), FrameCodec::HeaderCheck::Ok);
    EXPECT_EQ(header.Length, std::uint32_t(frame.size()));
    EXPECT_EQ(header.Counter, 1u);
    QByteArray body = frame.mid(24);
    auto* b = reinterpret_cast<std::uint8_t*>(body.data());
    ASSERT_TRUE(FrameCodec::OpenBody(p, b, body.size(), key, cipher));
    EXPECT_EQ(body.left(message.size()), message);

    // The body is AES-128-OFB under base XOR modifier (first 15 bytes) and the frame IV.
    std::uint8_t channelKey[16];
    for (int i = 0; i < 15; ++i)
        channelKey[i] = key.Base[i] ^ key.Modifier[i];
    channelKey[15] = key.Base[15];
    QByteArray manual = frame.mid(24);
    // The 16-byte IV is read from the frame at offset 8: 12 nonce bytes, then the 4 counter bytes.
    // Comparing the whole body shows that the check value is encrypted along with the message.
    cipher.Apply(channelKey, p + 8, reinterpret_cast<std::uint8_t*>(manual.data()),
                 reinterpret_cast<std::uint8_t*>(manual.data()), manual.size());
    EXPECT_EQ(manual, body);
}

// The simulated device keys its cipher once per connection: its frames must be the
// very frames a cipher keyed per frame makes, whatever the IV and length.
TEST(FrameCodec, KeptKeyGivesTheSameFrames)
{
    const auto key = TestKey();
    std::uint8_t channelKey[16];
    FrameCodec::FormKey(key, channelKey);
    // perFrame is never given a kept key and must work from the KeyParts passed with each frame,
    // while kept holds the channel key formed above.
    CChannelCipher perFrame, kept;
    kept.KeepKey(channelKey);
    std::mt19937 rng(3);
    for (std::uint32_t counter = 1; counter <= 20; ++counter) {
        std::vector<std::uint8_t> nonce(12);
        for (auto& b : nonce)
            b = std::uint8_t(rng());
        // Lengths range from 0 to 899, so messages may be empty or end inside a cipher block.
        const QByteArray message(int(rng() % 900), char('a' + counter));
        QByteArray a, b;
        FrameCodec::BuildFrame(a, nonce.data(), counter, message.constData(), message.size(), key, perFrame);
        FrameCodec::BuildFrame(b, nonce.data(), counter, message.constData(), message.size(), key, kept);
        ASSERT_EQ(a, b) << counter;
        QByteArray body = a.mid(24);
        ASSERT_TRUE(FrameCodec::OpenBody(reinterpret_cast<const std::uint8_t*>(a.constData()),
                                         reinterpret_cast<std::uint8_t*>(body.data()), body.size(), key, kept));
        EXPECT_EQ(body.left(message.size()), message);
    }
    EXPECT_TRUE(kept.KeepsKey());
    kept.ClearKey();
    EXPECT_FALSE(kept.KeepsKey());
    std::uint8_t block[16] = {};
    // Once the kept key is cleared, a null key pointer leaves nothing to encrypt with, and Apply
    // must throw.
    EXPECT_THROW(kept.Apply(nullptr, block, block, block, 16), CException);
}

TEST(FrameCodec, EmptyMessageCarriesTheCrcStartValue)
{
    const auto key = TestKey();
    const auto iv = Hex("a1b2c3d4000000000000000000000000");
    CChannelCipher cipher;
    QByteArray frame;
    FrameCodec::BuildFrame(frame, iv.data(), 5, "", 0, key, cipher);
    ASSERT_EQ(frame.size(), 28);
    // The body is nothing but the check value here. The CRC over no bytes is its start value,
    // which comes from the first four nonce bytes, a1 b2 c3 d4, read with the lowest byte first.
    QByteArray body = frame.mid(24);
    ASSERT_TRUE(FrameCodec::OpenBody(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                     reinterpret_cast<std::uint8_t*>(body.data()), 4, key, cipher));
    EXPECT_EQ(body, QByteArray::fromHex("a1b2c3d4")); // start 0xD4C3B2A1, least significant byte first
}

TEST(FrameCodec, DamagedBodiesAreRefused)
{
    const auto key = TestKey();
    const auto iv = Hex("00112233445566778899aabb00000000");
    CChannelCipher cipher;
    QByteArray frame;
    const QByteArray message(300, 'x');
    FrameCodec::BuildFrame(frame, iv.data(), 9, message.constData(), message.size(), key, cipher);
    const auto* header = reinterpret_cast<const std::uint8_t*>(frame.constData());
    std::mt19937 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        QByteArray body = frame.mid(24);
        const int bit = int(rng() % (body.size() * 8));
        body[bit / 8] = char(body[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(
            FrameCodec::OpenBody(header, reinterpret_cast<std::uint8_t*>(body.data()), body.size(), key, cipher))
            << bit;
    }
    // Another key modifier gives another channel key.
    auto otherKey = key;
    otherKey.Modifier[14] ^= 1;
    QByteArray body = frame.mid(24);
    EXPECT_FALSE(
        FrameCodec::OpenBody(header, reinterpret_cast<std::uint8_t*>(body.data()), body.size(), otherKey, cipher));
    // Bodies of 0 to 3 bytes cannot hold a check value.
    for (int n = 0; n < 4; ++n) {
        QByteArray shortBody(n, '\0');
        EXPECT_FALSE(FrameCodec::OpenBody(header, reinterpret_cast<std::uint8_t*>(shortBody.data()), n, key, cipher));
    }
}

TEST(FrameCodec, HeaderChecks)
{
    struct Case
    {
        const char* hex;
        FrameCodec::HeaderCheck expected;
    };
    const Case cases[] = {
        {"01020002 00000018", FrameCodec::HeaderCheck::TooShort},
        {"01020002 00000000", FrameCodec::HeaderCheck::TooShort},
        {"01020002 00000019", FrameCodec::HeaderCheck::Ok},
        {"01020002 000005b4", FrameCodec::HeaderCheck::Ok},
        {"01020002 000005b5", FrameCodec::HeaderCheck::TooLong},
        {"01020002 ffffffff", FrameCodec::HeaderCheck::TooLong},
        {"01020003 00000100", FrameCodec::HeaderCheck::BadHeader},
        {"01040000 00000100", FrameCodec::HeaderCheck::BadHeader},
        {"00020002 00000100", FrameCodec::HeaderCheck::BadHeader},
    };
    for (const Case& c : cases) {
        QByteArray h = QByteArray::fromHex(QByteArray(c.hex).replace(' ', "")) + QByteArray(12, '\0')
                       + QByteArray::fromHex("80000007");
        FrameCodec::Header header;
        EXPECT_EQ(FrameCodec::CheckHeader(reinterpret_cast<const std::uint8_t*>(h.constData()), header), c.expected)
            << c.hex;
        EXPECT_EQ(header.Counter, 0x80000007u);
    }
}

TEST(FrameCodec, HandshakeChecks)
{
    struct Case
    {
        const char* hex;
        FrameCodec::HandshakeCheck expected;
    };
    const Case cases[] = {
        {"01040000 00000018 00112233445566778899aabb 00000000", FrameCodec::HandshakeCheck::Ok},
        {"01040001 00000018 00112233445566778899aabb 00000000", FrameCodec::HandshakeCheck::BadHeader},
        {"01020002 00000018 00112233445566778899aabb 00000000", FrameCodec::HandshakeCheck::BadHeader},
        {"01040000 00000017 00112233445566778899aabb 00000000", FrameCodec::HandshakeCheck::BadLength},
        {"01040000 01000018 00112233445566778899aabb 00000000", FrameCodec::HandshakeCheck::BadLength},
        {"01040000 00000018 00112233445566778899aabb 00000001", FrameCodec::HandshakeCheck::BadIv},
        {"01040000 00000018 00112233445566778899aabb 80000000", FrameCodec::HandshakeCheck::BadIv},
    };
    for (const Case& c : cases) {
        const QByteArray p = QByteArray::fromHex(QByteArray(c.hex).replace(' ', ""));
        ASSERT_EQ(p.size(), 24);
        EXPECT_EQ(FrameCodec::CheckHandshake(reinterpret_cast<const std::uint8_t*>(p.constData())), c.expected)
            << c.hex;
    }
    const auto iv = Hex("00112233445566778899aabb00000000");
    std::uint8_t built[24];
    FrameCodec::BuildHandshake(iv.data(), built);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(built), 24),
              QByteArray::fromHex("010400000000001800112233445566778899aabb00000000"));
}

TEST(UnlockResponse, KnownAnswerAndSaltForms)
{
    std::uint8_t secret[15];
    for (int i = 0; i < 15; ++i)
        secret[i] = std::uint8_t(i + 1);
    const QString expected = "06BB729330E139929AB3AD3B9846BF31B26EA1ABCBEC823386C8FB3863CC27F7";
    EXPECT_EQ(UnlockResponse(secret, 15, "0A1B2C3D"), expected);
    EXPECT_EQ(UnlockResponse(secret, 15, "0a1b2c3d"), expected);
    EXPECT_EQ(UnlockResponse(secret, 15, "0A1b2C3d"), expected);
    EXPECT_NE(UnlockResponse(secret, 15, "0A1B2C3E"), expected);

    // Salts of the right eight characters with a non-hex one among them get the same message about
    // length. The sign, space and 0x forms are ones a lenient number parser would take.
    for (const char* salt : {"", "0A1B2C3", "0A1B2C3D4", "0A1B2C3G", " A1B2C3D", "+A1B2C3D", "0x1B2C3D"}) {
        try {
            UnlockResponse(secret, 15, salt);
            ADD_FAILURE() << "accepted " << salt;
        } catch (const CException& e) {
            EXPECT_EQ(e.Message(), "CZelk::Unlock: Salt has wrong length.") << salt;
        }
    }
}

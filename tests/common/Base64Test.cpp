#include "common/Base64.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::mt19937& rng)
{
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes)
        b = std::uint8_t(rng());
    return bytes;
}

std::string Encode(const std::vector<std::uint8_t>& bytes)
{
    std::string text(Base64::EncodedSize(bytes.size()), '?');
    EXPECT_EQ(Base64::Encode(bytes.data(), bytes.size(), text.data()), text.size());
    return text;
}

// The decoded bytes, or "<invalid>".
std::string Decode(const std::string& text)
{
    std::vector<std::uint8_t> out(Base64::DecodeBufferSize(text.size()));
    const std::ptrdiff_t n = Base64::Decode(text.data(), text.size(), out.data());
    if (n < 0)
        return "<invalid>";
    EXPECT_LE(std::size_t(n), text.size() / 4 * 3);
    return std::string(out.begin(), out.begin() + n);
}

} // namespace

// Every length up to a few 24-byte blocks past a full chunk crosses the block path
// and the plain tail at every split; Qt's encoder is the reference.
TEST(Base64, EncodesAndDecodesEveryLengthLikeTheReference)
{
    std::mt19937 rng(11);
    for (std::size_t n = 0; n <= 600; ++n) {
        const auto bytes = RandomBytes(n, rng);
        const std::string text = Encode(bytes);
        const QByteArray reference = QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(n)).toBase64();
        ASSERT_EQ(text, reference.toStdString()) << n;
        ASSERT_EQ(Decode(text), std::string(bytes.begin(), bytes.end())) << n;
    }
    EXPECT_EQ(Encode({'A', 'B', 'C', 'D'}), "QUJDRA==");
    EXPECT_EQ(Decode("QUJDRA=="), "ABCD");
    EXPECT_EQ(Decode(""), "");
}

// All 64 values at every position of a 32-character block, both directions.
TEST(Base64, EveryCharacterValueAtEveryPosition)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (int block = 0; block < 64; ++block)
        for (int offset = 0; offset < 32; ++offset)
            text += alphabet[std::size_t(block + offset) % 64];
    const QByteArray reference = QByteArray::fromBase64(QByteArray::fromStdString(text));
    const std::string bytes = Decode(text);
    ASSERT_EQ(bytes, reference.toStdString());
    EXPECT_EQ(Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), text);
}

// A character outside the alphabet, or padding out of place, anywhere in a
// chunk-sized text (block path and tail) makes the text invalid.
TEST(Base64, RefusesForeignCharactersAndMisplacedPadding)
{
    std::mt19937 rng(5);
    const std::string valid = Encode(RandomBytes(512, rng)); // 684 characters, ends in "="
    ASSERT_NE(Decode(valid), "<invalid>");
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        if (alphabet.find(char(c)) != std::string::npos)
            continue;
        for (std::size_t at = 0; at < valid.size(); at += (c % 7) + 1) {
            std::string text = valid;
            text[at] = char(c);
            // Only "=" in the two last places can be padding.
            const bool stillValid = c == '=' && at >= valid.size() - 2;
            ASSERT_EQ(Decode(text) != "<invalid>", stillValid) << c << " at " << at;
        }
    }
    struct Case
    {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"QUJD", true}, {"QUI=", true},   {"QQ==", true},      {"Q===", false},   {"QQ=A", false},  {"====", false},
        {"QUJ", false}, {"QUJDR", false}, {"QUI=QUJD", false}, {"QUJD\n", false}, {" QUJD", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decode(c.text) != "<invalid>", c.ok) << c.text;
}

/*
 * Checks the conversions between 32-bit serial numbers, byte arrays and hex text. Serial numbers
 * are written as four upper-case pairs, highest byte first, and read back in either case. Bad text
 * is reported by a CException whose message tells a wrong length from a wrong digit.
 */
#include "device/CConversions.h"

#include "common/CException.h"

#include <gtest/gtest.h>

namespace {

TEST(Conversions, SerialNumberToText)
{
    EXPECT_EQ(CConversions::SerialNumberToText(0), "00:00:00:00");
    EXPECT_EQ(CConversions::SerialNumberToText(0x0012AB34), "00:12:AB:34");
    EXPECT_EQ(CConversions::SerialNumberToText(0xFFFFFFFE), "FF:FF:FF:FE");
    // All bits set is written as a word, yet "FF:FF:FF:FF" reads as this value in the next test.
    // The text "None" has 4 characters, not the 11 of a serial number, so this value does not
    // round-trip.
    EXPECT_EQ(CConversions::SerialNumberToText(0xFFFFFFFF), "None");
}

TEST(Conversions, TextToSerialNumber)
{
    struct Case
    {
        const char* text;
        std::uint32_t value;
        // Null means the text must convert; otherwise this is the exact message expected and value
        // plays no part.
        const char* error;
    };
    const char* length = "CConversions: Serial number has incorrect length.";
    const char* conversion = "CConversions: Serial number conversion failed.";
    // Accepted texts have 11 characters, four pairs and three separators, which may be colons,
    // dashes or spaces. "-1" and "0 " keep that length, so they get past the length check and must
    // fail as digits, though many number parsers would take a sign or a blank.
    const Case cases[] = {
        {"00:12:AB:34", 0x0012AB34, nullptr}, {"00:12:ab:34", 0x0012AB34, nullptr},
        {"00-12-AB-34", 0x0012AB34, nullptr}, {"00 12 AB 34", 0x0012AB34, nullptr},
        {"FF:FF:FF:FF", 0xFFFFFFFF, nullptr}, {"00:12:AB:3", 0, length},
        {"00:12:AB:345", 0, length},          {"", 0, length},
        {"0G:12:AB:34", 0, conversion},       {"-1:23:45:67", 0, conversion},
        {"0 :12:AB:34", 0, conversion},
    };
    for (const Case& c : cases) {
        try {
            const std::uint32_t v = CConversions::TextToSerialNumber(QString::fromUtf8(c.text));
            // Reached only when nothing was thrown, so a case that expects an error fails here.
            EXPECT_EQ(c.error, nullptr) << c.text;
            EXPECT_EQ(v, c.value) << c.text;
        } catch (const CException& e) {
            ASSERT_NE(c.error, nullptr) << c.text;
            EXPECT_EQ(e.Message(), QString(c.error)) << c.text;
        }
    }
    // A non-ASCII character counts as one character and is no hex digit.
    EXPECT_THROW(CConversions::TextToSerialNumber(QString::fromUtf8("00:12:AB:3é")), CException);
}

TEST(Conversions, BytesToHexText)
{
    const std::uint8_t two[] = {0x01, 0xAB};
    EXPECT_EQ(CConversions::BytesToHexText(two, 2), "01AB");
    EXPECT_EQ(CConversions::BytesToHexText(two, 0), "");
    std::uint8_t many[32];
    // The values run from 7 to 31 * 8 + 7 = 255 and so fill the byte range without overflow. The
    // first two, 07 and 0F, show that small bytes keep their leading zero.
    for (int i = 0; i < 32; ++i)
        many[i] = static_cast<std::uint8_t>(i * 8 + 7);
    const QString text = CConversions::BytesToHexText(many, 32);
    EXPECT_EQ(text.size(), 64);
    EXPECT_TRUE(text.startsWith("070F171F"));
    EXPECT_TRUE(text.endsWith("F7FF"));
}

} // namespace

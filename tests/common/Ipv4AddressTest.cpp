/*
 * Holds ParseIPv4Address and IsIPv4Address to one strict spelling of an address, using the same
 * table for both so that they cannot disagree. An accepted text gives a number with the first
 * field in the top byte, and everything else gives nullopt. A single "0" is a valid field, but a
 * leading zero is refused, unlike in ReadAddressFields.
 */
#include "common/Ipv4Address.h"

#include "AddressForms.h"
#include "QtTestPrinters.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Ipv4Address, FourDecimalNumbersFrom0To255AndNothingElse)
{
    struct Case
    {
        const char16_t* text;
        std::optional<quint32> address;
    };
    const Case cases[] = {
        {u"0.0.0.0", 0u},
        {u"127.0.0.1", 0x7F000001u},
        {u"192.168.1.10", 0xC0A8010Au},
        {u"255.255.255.255", 0xFFFFFFFFu},
        {u"10.0.100.99", 0x0A006463u},
        // Refused: what lenient readers take as another address, or as none.
        {u"127.0.0.010", std::nullopt}, // octal 8 elsewhere
        {u"127.0.0.08", std::nullopt},
        {u"00.0.0.0", std::nullopt},
        {u"127.1", std::nullopt},
        {u"127.0.1", std::nullopt},
        {u"2130706433", std::nullopt},
        {u"0x7f.0.0.1", std::nullopt},
        {u"0x7F000001", std::nullopt},
        {u"256.0.0.1", std::nullopt},
        {u"1.2.3.1000", std::nullopt},
        {u"1.2.3.4.5", std::nullopt},
        {u"1.2.3.", std::nullopt},
        {u".1.2.3", std::nullopt},
        {u"1..2.3", std::nullopt},
        {u" 1.2.3.4", std::nullopt},
        {u"1.2.3.4 ", std::nullopt},
        {u"1.2. 3.4", std::nullopt},
        {u"+1.2.3.4", std::nullopt},
        {u"1.2.3.-4", std::nullopt},
        {u"1.2.3.4\n", std::nullopt},
        {u"1.2.3.4/24", std::nullopt},
        {u"1.2.3.4:80", std::nullopt},
        {u"\u0661.2.3.4", std::nullopt}, // a digit, but not an ASCII one
        {u"\uFF11.2.3.4", std::nullopt},
        {u"", std::nullopt},
        {u"localhost", std::nullopt},
        {u"::1", std::nullopt},
    };
    for (const Case& c : cases) {
        // Without a length fromUtf16 stops at the first NUL, which is why the NUL case after the
        // loop passes its 8 characters explicitly.
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(ParseIPv4Address(text), c.address) << text.toStdString();
        EXPECT_EQ(IsIPv4Address(text), c.address.has_value()) << text.toStdString();
    }
    // A NUL inside the text ends nothing.
    EXPECT_FALSE(IsIPv4Address(QString::fromUtf16(u"1.2.3.4\0", 8)));
    for (const QString& text : addressforms::LenientFormsOf("127.0.0.8"))
        EXPECT_FALSE(IsIPv4Address(text)) << text.toStdString();
}

} // namespace

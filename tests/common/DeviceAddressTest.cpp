#include "common/DeviceAddress.h"
#include "common/Ipv4Address.h"

#include "QtTestPrinters.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(DeviceAddress, FieldsAreDecimalWithOrWithoutLeadingZeros)
{
    struct Case
    {
        const char16_t* text;
        std::optional<quint32> address;
    };
    const Case cases[] = {
        {u"192.168.1.20", 0xC0A80114u},
        // The four-field control's reading: every field decimal, never octal.
        {u"192.168.001.020", 0xC0A80114u},
        {u"010.000.000.008", 0x0A000008u},
        {u"000.0.00.1", 0x00000001u},
        {u"255.255.255.255", 0xFFFFFFFFu},
        // Still four fields of at most three digits, 0 to 255, nothing else.
        {u"192.168.0001.20", std::nullopt},
        {u"192.168.1.256", std::nullopt},
        {u"192.168.1", std::nullopt},
        {u"192.168.1.20.1", std::nullopt},
        {u"192.168..20", std::nullopt},
        {u"192.168.1.20 ", std::nullopt},
        {u" 192.168.1.20", std::nullopt},
        {u"192.168.1.+2", std::nullopt},
        {u"0x7f.0.0.1", std::nullopt},
        {u"3232235796", std::nullopt},
        {u"", std::nullopt},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(ReadAddressFields(text), c.address) << text.toStdString();
        if (c.address) {
            EXPECT_EQ(ReadAddressFields(IPv4AddressText(*c.address)), c.address) << text.toStdString();
        }
    }
    EXPECT_EQ(IPv4AddressText(0xC0A80114u), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(IPv4AddressText(0x0A000008u), QStringLiteral("10.0.0.8"));
}

TEST(DeviceAddress, ThisHostBroadcastAndMulticastAreNoDevice)
{
    struct Case
    {
        const char16_t* text;
        // Here nullopt means the address is acceptable, while in the table of the test above it
        // means the text was refused.
        std::optional<AddressProblem> problem;
    };
    const Case cases[] = {
        {u"0.0.0.0", AddressProblem::ThisHost},
        {u"0.1.2.3", AddressProblem::ThisHost},
        {u"255.255.255.255", AddressProblem::Broadcast},
        {u"224.0.0.1", AddressProblem::Multicast},
        {u"239.255.255.250", AddressProblem::Multicast},
        // Devices: the edges next to the refused ranges, loopback, a /24's last host.
        {u"1.0.0.0", std::nullopt},
        {u"127.0.0.1", std::nullopt},
        {u"223.255.255.255", std::nullopt},
        {u"240.0.0.1", std::nullopt},
        {u"192.168.1.254", std::nullopt},
        {u"10.77.0.255", std::nullopt}, // a host of a /16; a subnet's broadcast cannot be told from the address
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        const std::optional<quint32> address = ReadAddressFields(text);
        // The test stops here if the text does not read, since the next check dereferences the
        // optional.
        ASSERT_TRUE(address) << text.toStdString();
        EXPECT_EQ(DeviceAddressProblem(*address), c.problem) << text.toStdString();
    }
    // The list is written out by hand, so a new AddressProblem value has to be added here to have
    // its hint checked.
    for (AddressProblem p : {AddressProblem::ThisHost, AddressProblem::Broadcast, AddressProblem::Multicast})
        EXPECT_FALSE(AddressProblemHint(p).isEmpty());
}

} // namespace

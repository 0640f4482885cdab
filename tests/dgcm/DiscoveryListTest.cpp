/*
 * Checks how search results become lines of text for a user to pick from, and how the address is
 * read back out of a chosen line. Results are filtered by product code and sorted by address
 * before they are formatted, and the same selection is available as devices through ListedDevices.
 */
#include "dgcm/DiscoveryList.h"

#include <gtest/gtest.h>

namespace {

CDGCMDiscover::CSearchResult Device(const char* ip, const char* product = "QXTRPMLV0815", const char* name = "Office")
{
    CDGCMDiscover::CSearchResult r;
    r.IP = QString::fromUtf8(ip);
    r.MAC = QStringLiteral("00:11:22:33:44:55");
    r.Detail = QStringLiteral("X");
    r.ProductCode = QString::fromUtf8(product);
    r.Name = QString::fromUtf8(name);
    r.FirmwareVersion = QStringLiteral("3.8.0");
    return r;
}

TEST(DiscoveryList, LineFormat)
{
    EXPECT_EQ(DiscoveryListLine(Device("192.168.1.20")),
              QStringLiteral("192.168.1.20 at MAC 00:11:22:33:44:55 (X, Name: Office, FW: 3.8.0)"));
    // Device texts are data: placeholders in them are not filled in.
    EXPECT_EQ(DiscoveryListLine(Device("10.0.0.1", "QXTRPMLV0815", "%1 %2")),
              QStringLiteral("10.0.0.1 at MAC 00:11:22:33:44:55 (X, Name: %1 %2, FW: 3.8.0)"));
}

TEST(DiscoveryList, OnlyTheProductInTextualOrder)
{
    const CDGCMDiscover::CSearchResults found = {
        Device("192.168.1.9"),  Device("192.168.1.30", "OTHER"),
        Device("192.168.1.10"), Device("192.168.1.11", "qxtrpmlv0815"),
        Device("192.168.1.2"),
    };
    EXPECT_EQ(DiscoveryListLines(found),
              (QStringList{DiscoveryListLine(found[2]), DiscoveryListLine(found[4]), DiscoveryListLine(found[0])}));
    const auto listed = ListedDevices(found);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].IP, QStringLiteral("192.168.1.10"));
    EXPECT_EQ(listed[2].IP, QStringLiteral("192.168.1.9"));

    // The flag lifts the product filter but keeps the order, so .11 comes second, between .10 and
    // .2.
    const QStringList all = DiscoveryListLines(found, true);
    ASSERT_EQ(all.size(), 5);
    EXPECT_TRUE(all[1].startsWith(QStringLiteral("192.168.1.11 ")));
    EXPECT_TRUE(DiscoveryListLines({}).isEmpty());
}

TEST(DiscoveryList, AddressOfLine)
{
    EXPECT_EQ(AddressOfDiscoveryLine(DiscoveryListLine(Device("192.168.1.20"))), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(AddressOfDiscoveryLine(QStringLiteral("10.1.2.3")), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(AddressOfDiscoveryLine(QString()), QString());
}

} // namespace

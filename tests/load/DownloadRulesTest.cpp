#include "load/DownloadRules.h"

#include <gtest/gtest.h>

namespace {

TEST(DownloadRules, VersionGate)
{
    struct Case { const char* version; bool passes; };
    const Case cases[] = {
        {"3.8.0", true}, {"3.9.1", true}, {"3.10.2", true}, {"4.0.0", true}, {"3.8", true},
        {"3.8.0.1", true}, {"3.8.1-beta", true},
        {"3.7.9", false}, {"2.9.0", false}, {"3.7", false}, {"", false}, {"None", false}, {"v3.9.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PeripheralLoadsSupported(QString::fromUtf8(c.version)), c.passes) << c.version;
}

TEST(DownloadRules, ChannelCheck)
{
    for (const char* ok : {"0", "1", "2", "3"})
        EXPECT_TRUE(IsValidChannel(ok)) << ok;
    for (const char* bad : {"4", "10", "-1", "01", " 1", "1 ", "", "+1", "1.0"})
        EXPECT_FALSE(IsValidChannel(bad)) << bad;
}

} // namespace

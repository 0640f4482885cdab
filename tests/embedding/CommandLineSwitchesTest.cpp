#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CommandLineSwitches.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLineSwitches, PatchSwitchCases)
{
    struct Case
    {
        QStringList parameters;
        bool deleteOld, patch;
        const char* embed;
        const char* name;
    };
    const Case cases[] = {
        {{}, false, false, "", ""},
        {{"-patch"}, false, true, "", ""},
        {{"/PATCH"}, false, true, "", ""},
        {{"/Patch"}, false, true, "", ""},
        {{"/Patched"}, false, false, "", ""},
        {{"/Patch:"}, false, false, "", ""},
        {{"Patch"}, false, false, "", ""},
        {{"\\Patch"}, false, false, "", ""},
        {{"\"/Patch\""}, false, true, "", ""},
        {{"/Embed:C:\\fw\\pkg.zip"}, false, false, "C:\\fw\\pkg.zip", ""},
        {{"/EmbedC:\\fw\\pkg.zip"}, false, false, "C:\\fw\\pkg.zip", ""},
        {{"-EMBED:/tmp/pkg.zip"}, false, false, "/tmp/pkg.zip", ""},
        {{"/Embed::x"}, false, false, ":x", ""},
        {{"/Embed", "/tmp/pkg.zip"}, false, false, "", ""},
        {{"/Embed:\"/tmp/my files/pkg.zip\""}, false, false, "/tmp/my files/pkg.zip", ""},
        {{"\"/Embed:/tmp/my files/pkg.zip\""}, false, false, "/tmp/my files/pkg.zip", ""},
        {{"/Name:Zelk Firmware 3.8.0.zip"}, false, false, "", "Zelk Firmware 3.8.0.zip"},
        {{"/Names:X"}, false, false, "", "s:X"},
        {{"/Name:A", "/Name:B"}, false, false, "", "A"},
        {{"/Na", "/Name"}, false, false, "", ""},
        {{"/Patch", "/Embed:a", "/Name:b", "/DeleteOld"}, true, true, "a", "b"},
        {{"/deleteold"}, true, false, "", ""},
        {{"/DeleteOldies"}, false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters.join(QLatin1Char(' ')).toStdString());
        const PatchSwitches s = ParsePatchSwitches(c.parameters);
        EXPECT_EQ(s.DeleteOld, c.deleteOld);
        EXPECT_EQ(s.Patch, c.patch);
        EXPECT_EQ(s.Embed, QString::fromUtf8(c.embed));
        EXPECT_EQ(s.Name, QString::fromUtf8(c.name));
    }
}

TEST(CommandLineSwitches, SwitchValueTellsMissingFromEmpty)
{
    EXPECT_EQ(SwitchValue({"/Name"}, u"Name"), QString());
    EXPECT_FALSE(SwitchValue({"/Other"}, u"Name").has_value());
}

TEST(CommandLineSwitches, SplitGroupsQuotedTextAndRemovesQuotes)
{
    EXPECT_EQ(SplitCommandLine(u"  /Patch \"/Embed:C:\\My Files\\fw.zip\"\t/Name:\"Zelk Firmware 3.8.0.zip\" "),
              (QStringList{"/Patch", "/Embed:C:\\My Files\\fw.zip", "/Name:Zelk Firmware 3.8.0.zip"}));
    EXPECT_EQ(SplitCommandLine(u"a \"\" b"), (QStringList{"a", "", "b"}));
    EXPECT_TRUE(SplitCommandLine(u"   ").isEmpty());
}

TEST(CommandLineSwitches, NewAndOldNames)
{
    struct Case
    {
        const char* exe;
        const char* expected;
    };
    const Case cases[] = {
        {"/opt/zelk/zelk-loader", "/opt/zelk/zelk-loader.OLD"},
        {"/opt/zelk.d/zelk-loader", "/opt/zelk.d/zelk-loader.OLD"},
        {"/opt/zelk/ZelkLoader.exe", "/opt/zelk/ZelkLoader.OLD"},
        {"/opt/zelk/loader.v3.exe", "/opt/zelk/loader.v3.OLD"},
        {"/opt/zelk/loader.", "/opt/zelk/loader.OLD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CFirmwareEmbedding::WithExtension(QString::fromUtf8(c.exe), QStringLiteral(".OLD")),
                  QString::fromUtf8(c.expected));
}

} // namespace

#include "load/FileKinds.h"

#include <gtest/gtest.h>

namespace {

TEST(FileKinds, Classification)
{
    struct Case
    {
        const char* name;
        bool main;
        bool peripheral;
        bool zip;
        bool deviceBox;
        bool peripheralBox;
    };
    const Case cases[] = {
        {"07-12-008 main.s37", true, true, false, true, false},
        {"main_dic_v2.s37", true, true, false, true, false},
        {"MAIN_DIC", true, false, false, true, false},
        {"07-12-00.s37", false, true, false, false, true},
        {"xMAIN_DIC.s37", false, true, false, false, true},
        {"update.zip", false, false, true, true, false},
        {"Update.ZIP", false, false, true, true, false},
        {"Zelk Firmware 3.8.0.zip", false, false, true, true, false},
        {"07-12-008.zip", true, false, true, true, false},
        {"07-12-008x.S37", true, true, false, true, false},
        {"panel.4xe", false, true, false, false, true},
        {"5 in LCD Panel V1.3.4XE", false, true, false, false, true},
        {"logo.gci", false, true, false, false, true},
        {"app.s37", false, true, false, false, true},
        {"web.bin", false, false, false, false, false},
        {"index.html", false, false, false, false, false},
        {"archive.zip.bak", false, false, false, false, false},
        {"dir.zip\\file", false, false, false, false, false},
        {"c:.zip", false, false, true, true, false},
        {"", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(IsMainFirmwareFile(name), c.main) << c.name;
        EXPECT_EQ(IsPeripheralFirmwareFile(name), c.peripheral) << c.name;
        EXPECT_EQ(IsZipFile(name), c.zip) << c.name;
        const SelectionKind kind = ClassifySelection(name);
        EXPECT_EQ(kind.DeviceFirmware, c.deviceBox) << c.name;
        EXPECT_EQ(kind.PeripheralFirmware, c.peripheralBox) << c.name;
    }
}

TEST(FileKinds, ExtensionAndAsciiOnlyUpperCasing)
{
    // The extension runs from the last dot and includes it. A slash, backslash or colon after that
    // dot means it belonged to a folder or drive, so the result is empty.
    EXPECT_EQ(FileExtension("a.b.Zip"), ".Zip");
    EXPECT_EQ(FileExtension("dir.zip\\file"), "");
    EXPECT_EQ(FileExtension("dir.x:file"), "");
    EXPECT_EQ(FileExtension("noext"), "");
    EXPECT_EQ(FileExtension("trailing."), ".");
    // Only a-z change case: a dotless i or an accented letter stays as it is.
    EXPECT_EQ(AsciiUpper(QString::fromUtf8("zip-éı")), QString::fromUtf8("ZIP-éı"));
    // Full Unicode upper-casing turns the dotless i into a plain I, which would make this name end
    // in ".ZIP" and pass as a package.
    EXPECT_FALSE(IsZipFile(QString::fromUtf8("a.zıp")));
}

TEST(FileKinds, TargetNameRule)
{
    struct Case
    {
        const char* name;
        bool send;
        bool main;
        const char* target;
    };
    const Case cases[] = {
        {"web/index.html", true, false, "index.html"},
        {"fw/07-12-008.s37", true, true, "vostrak_dih.s37"},
        {"fw/07-12-008 rel3.s37", true, true, "vostrak_dih.s37"},
        {"docs/", false, false, ""},
        {"Panel.4xe", true, false, "Panel.4xe"},
        {"a/b/main_dic.bin", true, true, "vostrak_dih.s37"},
        {"07-12-008/readme.txt", true, false, "readme.txt"},
    };
    for (const Case& c : cases) {
        const TargetName t = TargetNameFor(QString::fromUtf8(c.name));
        EXPECT_EQ(t.Send, c.send) << c.name;
        EXPECT_EQ(t.IsMainFirmware, c.main) << c.name;
        EXPECT_EQ(t.Name, QString::fromUtf8(c.target)) << c.name;
    }
}

} // namespace

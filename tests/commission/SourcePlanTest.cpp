/*
 * Checks the plan that tells, before a job runs, what would be sent to a device, under which
 * names, with which warnings and what would be activated. Tables of cases run through the planners
 * for firmware, peripherals and panel pictures, and small helpers flatten a plan into strings that
 * compare in one step. Firmware plans are also held against the code that does the sending: the
 * package walk and the check for an empty activated image must agree with them. The last test
 * covers how a plan is printed as text lines and as JSON.
 */
#include "commission/SourcePlan.h"

#include "ErrorText.h"
#include "QtTestPrinters.h"
#include "ZipBuilder.h"

#include "load/EmptySource.h"
#include "load/FileKinds.h"
#include "load/PackageWalk.h"
#include "load/SharedPackage.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Sorted, so the comparison does not depend on the order in which a planner adds its warnings.
// Expected lists must therefore be written in alphabetical order, for instance "empty-file" before
// "no-activation". A code that occurs twice stays in the list twice.
QStringList Codes(const SourcePlan& plan)
{
    QStringList codes;
    for (const SourceWarning& w : plan.warnings)
        codes << w.code;
    codes.sort();
    return codes;
}

// A planned file as "shown>target:size" (sent, "!" marking main firmware) or "shown skipped".
QStringList Files(const SourcePlan& plan)
{
    // The list keeps the plan's order, so comparing it also checks the order of sending. A main
    // firmware file 07-12-008.s37 of 1500 bytes reads "07-12-008.s37>vostrak_dih.s37:1500!", and a
    // folder entry reads "fw/ skipped".
    QStringList files;
    for (const PlannedFile& f : plan.files)
        files << (f.sent ? QStringLiteral("%1>%2:%3%4")
                               .arg(f.shownName, f.targetName)
                               .arg(f.size)
                               .arg(f.mainFirmware ? "!" : "")
                         : f.shownName + QStringLiteral(" skipped"));
    return files;
}

// The archive with its first central directory record's uncompressed size replaced:
// the declared size the reader reports, whatever the data holds.
QByteArray WithDeclaredSize(QByteArray zip, quint32 size)
{
    // The archive needs at least one entry, since the search result is used unchecked. Entry data
    // lies before the central directory, so it must not contain these four signature bytes itself,
    // or the wrong place would be patched.
    const qsizetype at = zip.indexOf(QByteArrayLiteral("PK\x01\x02"));
    // In a central directory record the uncompressed size is four bytes, lowest byte first, at
    // offset 24. 300u << 20 is 314572800, or 0x12C00000, and is written as 00 00 C0 12.
    for (int i = 0; i < 4; ++i)
        zip[at + 24 + i] = char((size >> (8 * i)) & 0xFF);
    return zip;
}

using Planner = std::function<SourcePlan(QIODevice&, const QString&)>;

// Plans the bytes under the name from a buffer and from a file (the two kinds of
// stream the jobs read), which must agree and be left where they were.
SourcePlan PlanBoth(const Planner& plan, const QByteArray& bytes, const QString& name)
{
    // QBuffer wants a pointer to an array it may change, so the const bytes are copied. The buffer
    // works on this copy without owning it, so the copy must live at least as long.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    const SourcePlan fromBuffer = plan(buffer, name);
    // A job reads the same stream after planning, so a planner that moved the position would make
    // the job start in the middle of the source.
    EXPECT_EQ(buffer.pos(), 0);

    // Declared before the file, so it is destroyed after it: the file is closed by the time the
    // directory is removed, which matters where open files cannot be deleted.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("source")));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    // Closing flushes the written bytes. Opening again for reading then starts at position 0,
    // which the check after planning relies on.
    file.close();
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const SourcePlan fromFile = plan(file, name);
    EXPECT_EQ(file.pos(), 0);
    // Only files and warning codes are compared between the two plans. Activation, refusal and
    // peripheral load are checked by the callers, on the buffer's plan that is returned.
    EXPECT_EQ(Files(fromFile), Files(fromBuffer));
    EXPECT_EQ(Codes(fromFile), Codes(fromBuffer));
    return fromBuffer;
}

// Its length shows up as 1500 in the expected file lists, so changing it means changing those too.
const QByteArray Firmware(1500, 'f');

// One row of the firmware table: a source name with its bytes, and the plan expected for them.
// When error is set, the other expectations of the row are not looked at. A row that ends before
// refused gets false.
struct FirmwareCase
{
    const char* what;
    QString name;
    QByteArray bytes;
    // In the notation of Files(), in sending order.
    QStringList files;
    bool activation;
    // In alphabetical order, because Codes() sorts.
    QStringList codes;
    QString error; // the start of the error, when planning must fail
    // Every job refuses it unsent: the image it would activate is empty.
    bool refused = false;
};

TEST(SourceCheck, FirmwarePlanAndWarnings)
{
    // The folder entry comes first on purpose of the expectation: it has to appear in the plan as
    // skipped, not vanish from it. The same archive is reused under names without .zip, where its
    // own size is the size expected.
    const QByteArray package = BuildZip({{"fw/", {}}, {"fw/07-12-008_main.bin", Firmware}, {"panel.4XE", "lcd"}});
    // Starts with the signature of a ZIP entry but has no central directory, so it looks like an
    // archive and still cannot be opened. The sizeof minus one below drops the closing zero byte
    // of the literal.
    static const char garbageText[] = "PK\x03\x04 this is no archive at all";
    const QByteArray garbage(garbageText, sizeof garbageText - 1);
    // The name decides how the bytes are treated, not the content: an archive is unpacked only
    // under a .zip name in either letter case, and otherwise goes out whole with a warning. The 22
    // bytes of empty.bin are a ZIP end record alone. Main firmware images share one target name,
    // so the last one is what gets activated: 1500 bytes followed by 0 is refused, while 0
    // followed by 1500 is not, though both rows warn about the empty file and the shared name.
    const std::vector<FirmwareCase> cases = {
        {"main firmware file", "07-12-008.s37", Firmware, {"07-12-008.s37>vostrak_dih.s37:1500!"}, true, {}, {}},
        {"zip named as main firmware",
         "MAIN_DIC_site.bin",
         package,
         {QStringLiteral("MAIN_DIC_site.bin>vostrak_dih.s37:%1!").arg(package.size())},
         true,
         {"zip-without-zip-name"},
         {}},
        {"zip named as another file",
         "bundle.bin",
         package,
         {QStringLiteral("bundle.bin>bundle.bin:%1").arg(package.size())},
         false,
         {"no-activation", "zip-without-zip-name"},
         {}},
        {"empty archive named .bin",
         "empty.bin",
         EmptyZip(),
         {"empty.bin>empty.bin:22"},
         false,
         {"no-activation", "zip-without-zip-name"},
         {}},
        {"package with main firmware",
         "site.ZIP",
         package,
         {"fw/ skipped", "fw/07-12-008_main.bin>vostrak_dih.s37:1500!", "panel.4XE>panel.4XE:3"},
         true,
         {},
         {}},
        {"package without main firmware",
         "site.zip",
         BuildZip({{"panel.4XE", "lcd"}, {"io.s37", "io"}}),
         {"panel.4XE>panel.4XE:3", "io.s37>io.s37:2"},
         false,
         {"no-activation"},
         {}},
        {"empty main firmware file",
         "MAIN_DIC.s37",
         {},
         {"MAIN_DIC.s37>vostrak_dih.s37:0!"},
         true,
         {"empty-file"},
         {},
         true},
        {"package whose image to activate is empty",
         "site.zip",
         BuildZip({{"a/MAIN_DIC.s37", Firmware}, {"b/07-12-008.s37", {}}}),
         {"a/MAIN_DIC.s37>vostrak_dih.s37:1500!", "b/07-12-008.s37>vostrak_dih.s37:0!"},
         true,
         {"empty-file", "same-target-name"},
         {},
         true},
        {"package whose earlier image is empty, the activated one not",
         "site.zip",
         BuildZip({{"a/MAIN_DIC.s37", {}}, {"b/07-12-008.s37", Firmware}}),
         {"a/MAIN_DIC.s37>vostrak_dih.s37:0!", "b/07-12-008.s37>vostrak_dih.s37:1500!"},
         true,
         {"empty-file", "same-target-name"},
         {}},
        {"empty file that is not activated",
         "web.bin",
         {},
         {"web.bin>web.bin:0"},
         false,
         {"empty-file", "no-activation"},
         {}},
        {"package with an empty entry",
         "site.zip",
         BuildZip({{"MAIN_DIC.s37", Firmware}, {"notes.txt", {}}}),
         {"MAIN_DIC.s37>vostrak_dih.s37:1500!", "notes.txt>notes.txt:0"},
         true,
         {"empty-file"},
         {}},
        {"two main firmware images",
         "site.zip",
         BuildZip({{"a/MAIN_DIC.s37", Firmware}, {"b/07-12-008.s37", "x"}}),
         {"a/MAIN_DIC.s37>vostrak_dih.s37:1500!", "b/07-12-008.s37>vostrak_dih.s37:1!"},
         true,
         {"same-target-name"},
         {}},
        {"package of folders only", "site.zip", BuildZip({{"fw/", {}}}), {"fw/ skipped"}, false, {"nothing-sent"}, {}},
        {"package without entries", "site.zip", EmptyZip(), {}, false, {"nothing-sent"}, {}},
        {"a name with no file part", "firmware/", Firmware, {"firmware/ skipped"}, false, {"nothing-sent"}, {}},
        {"damaged package", "site.zip", garbage, {}, false, {}, "CLoad: Unable to open ZIP stream: "},
        {"not a package at all", "site.zip", Firmware, {}, false, {}, "CLoad: Unable to open ZIP stream: "},
        {"empty package file", "site.zip", {}, {}, false, {}, "CLoad: Unable to open ZIP stream: "},
        {"entry larger than the walk extracts",
         "site.zip",
         WithDeclaredSize(BuildZip({{"MAIN_DIC.s37", Firmware}}), 300u << 20),
         {},
         false,
         {},
         "The package cannot be sent: its entry \"MAIN_DIC.s37\" cannot be extracted ("
             + TooLargeEntryMessage(MaxPackageEntrySize)},
    };
    // Rows that expect an error are finished in the first branch. The others are checked three
    // ways: against the table, against the job's own check for an empty image and, for .zip names,
    // against a real walk of the package.
    for (const FirmwareCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.error.isEmpty()) {
            QByteArray copy = c.bytes;
            QBuffer buffer(&copy);
            buffer.open(QIODevice::ReadOnly);
            // Only the start is compared, so a row can leave out the reader's own wording at the
            // end. The second planning run happens just when the check fails, because gtest
            // evaluates the streamed message only then.
            EXPECT_TRUE(ErrorOf([&] { PlanFirmwareSource(buffer, c.name); }).startsWith(c.error))
                << ErrorOf([&] { PlanFirmwareSource(buffer, c.name); }).toStdString();
            continue;
        }
        const SourcePlan plan = PlanBoth(PlanFirmwareSource, c.bytes, c.name);
        EXPECT_EQ(Files(plan), c.files);
        EXPECT_EQ(plan.activation, c.activation);
        EXPECT_EQ(Codes(plan), c.codes);
        // The plan refuses exactly what the job refuses, and says what really happens.
        EXPECT_EQ(!plan.refusal.isEmpty(), c.refused) << plan.refusal.toStdString();
        {
            // A fresh buffer, as the ones used for planning ended with PlanBoth. The check must
            // give a value in exactly the refused rows and, like a planner, must leave the stream
            // at its start.
            QByteArray copy = c.bytes;
            QBuffer buffer(&copy);
            buffer.open(QIODevice::ReadOnly);
            EXPECT_EQ(EmptyActivatedImage(buffer, c.name).has_value(), c.refused);
            EXPECT_EQ(buffer.pos(), 0);
        }
        // A row without an empty file passes through here unchecked. Where the warning exists, its
        // text must not promise that the device ends up with an empty file, since nothing is sent.
        for (const SourceWarning& w : plan.warnings)
            if (w.code == QLatin1String("empty-file")) {
                EXPECT_TRUE(w.text.contains("nothing is sent for it")) << w.text.toStdString();
                EXPECT_FALSE(w.text.contains("will store an empty file")) << w.text.toStdString();
            }
        // Loading into a peripheral belongs to the peripheral and picture plans, so a firmware
        // plan must leave this empty in every row.
        EXPECT_TRUE(plan.peripheralLoad.isEmpty());
        for (const SourceWarning& w : plan.warnings)
            EXPECT_FALSE(w.text.isEmpty());

        // A package's plan is what the walk sends: the same entries in the same order,
        // the sizes it extracts, and an activation exactly when it reports main firmware.
        if (IsZipFile(c.name)) {
            // The walk extracts the entries for real, so sizes come from the unpacked data here
            // and not from what the plan reported.
            QByteArray copy = c.bytes;
            QBuffer buffer(&copy);
            buffer.open(QIODevice::ReadOnly);
            QStringList walked;
            const PackageWalkResult result =
                WalkPackage(buffer,
                            [&](QIODevice& entry, const QString& name) {
                                const TargetName target = TargetNameFor(name);
                                // Builds the same notation as Files(), from the name rule and the
                                // extracted entry instead of the plan. Any change to the format
                                // there has to be made here as well, or the lists stop matching.
                                walked << (target.Send ? QStringLiteral("%1>%2:%3%4")
                                                             .arg(name, target.Name)
                                                             .arg(entry.size())
                                                             .arg(target.IsMainFirmware ? "!" : "")
                                                       : name + QStringLiteral(" skipped"));
                                // Tells the walk whether this entry was main firmware. The walk's
                                // result is derived from these answers and is compared with the
                                // plan's activation below.
                                return target.IsMainFirmware;
                            },
                            {}, {});
            EXPECT_EQ(walked, Files(plan));
            // Holds in both directions: a package of folders only, or one without entries, must
            // neither report main firmware nor plan an activation.
            EXPECT_EQ(result == PackageWalkResult::MainFirmware, plan.activation);
        }
    }
}

TEST(SourceCheck, ZipWarningSaysWhetherTheArchiveIsActivated)
{
    // One archive under two names that both lack .zip. Just the name makes the difference between
    // being activated as it is and being stored.
    const QByteArray package = BuildZip({{"MAIN_DIC.s37", Firmware}});
    const SourcePlan main = PlanBoth(PlanFirmwareSource, package, "MAIN_DIC.bin");
    const SourcePlan other = PlanBoth(PlanFirmwareSource, package, "site.bin");
    // Stops the test if the warning is absent, so that reading warnings[0] below is valid.
    ASSERT_EQ(Codes(main), QStringList{"zip-without-zip-name"});
    EXPECT_TRUE(main.warnings[0].text.contains("activated as the device's firmware"));
    EXPECT_TRUE(main.warnings[0].text.contains("\"vostrak_dih.s37\""));
    // Read in the plan's own order, not through the sorted Codes(). An archive stored under such a
    // name also gets "no-activation", so the ZIP warning has to come first in the plan for this
    // line to hold.
    EXPECT_TRUE(other.warnings[0].text.contains("nothing inside it is unpacked or activated"));
}

TEST(SourceCheck, PackageFromABatchIsPlannedThroughItsSharedPackage)
{
    const QByteArray bytes = BuildZip({{"io.s37", "io"}, {"MAIN_DIC.s37", Firmware}});
    // Uses the same entry limit that the error text for a too large entry names in the firmware
    // table.
    const auto shared = CSharedPackage::FromBytes(bytes, MaxPackageEntrySize);
    const auto stream = shared->OpenStream();
    const SourcePlan plan = PlanFirmwareSource(*stream, "site.zip");
    // The order is that of the archive, not alphabetical: io.s37 was added first and must be
    // planned first, even though it is not the image to activate.
    EXPECT_EQ(Files(plan), (QStringList{"io.s37>io.s37:2", "MAIN_DIC.s37>vostrak_dih.s37:1500!"}));
    EXPECT_EQ(stream->pos(), 0);
}

// One row of the peripheral table. The name under which a file is stored and the name the
// peripheral is told to load are separate expectations, because they can differ.
struct PeripheralCase
{
    const char* what;
    QString name;
    QByteArray bytes;
    // In the notation of Files(). Left empty, as in the row for a ZIP archive, it means that the
    // planned file is not compared.
    QString file;
    // The name the peripheral is asked to load.
    QString load;
    QStringList codes;
};

TEST(SourceCheck, PeripheralPlanAndWarnings)
{
    // Only the upper-case extension 4XE leads to the fixed name KORVA50.4XE; panel.4xe stays as it
    // is. MAIN_DIC.s37 shows why its warning exists: the file is stored as vostrak_dih.s37, yet
    // the load asks for MAIN_DIC.s37.
    const std::vector<PeripheralCase> cases = {
        {"LCD panel firmware", "panel.4XE", "lcd", "panel.4XE>KORVA50.4XE:3", "KORVA50.4XE", {}},
        {"lower-case extension keeps its name", "panel.4xe", "lcd", "panel.4xe>panel.4xe:3", "panel.4xe", {}},
        {"other peripheral file", "io.S37", "io", "io.S37>io.S37:2", "io.S37", {}},
        {"main firmware name",
         "MAIN_DIC.s37",
         "fw",
         "MAIN_DIC.s37>vostrak_dih.s37:2",
         "MAIN_DIC.s37",
         {"peripheral-stored-as-main-firmware"}},
        {"a ZIP archive", "bundle.zip", BuildZip({{"io.s37", "io"}}), {}, "bundle.zip", {"zip-to-peripheral"}},
        {"empty file", "io.s37", {}, "io.s37>io.s37:0", "io.s37", {"empty-file"}},
    };
    // Every peripheral job refuses an empty file: the device would load what it holds.
    for (const PeripheralCase& c : cases)
        EXPECT_EQ(PlanBoth(PlanPeripheralSource, c.bytes, c.name).refusal.isEmpty(), !c.bytes.isEmpty()) << c.what;
    for (const PeripheralCase& c : cases) {
        SCOPED_TRACE(c.what);
        const SourcePlan plan = PlanBoth(PlanPeripheralSource, c.bytes, c.name);
        // Even an archive counts as one file, since nothing is unpacked for a peripheral. The
        // check must stop the test on failure, because first() below needs an element.
        ASSERT_EQ(plan.files.size(), 1);
        if (!c.file.isEmpty()) {
            EXPECT_EQ(Files(plan).first(), c.file);
        }
        EXPECT_FALSE(plan.activation);
        EXPECT_EQ(plan.peripheralLoad, c.load);
        EXPECT_EQ(Codes(plan), c.codes);
    }
}

// One row of the picture table: a picture size, the panel and placement it is planned for, and the
// warning expected if part of it is lost.
struct PictureCase
{
    const char* what;
    QSize picture;
    DisplayModel model;
    PlacementMode mode;
    bool centred;
    // Applied to all four sides: with 50 on the 300 pixel panel, 300 - 2 * 50 leaves an area of
    // 200 x 200.
    int padding;
    QString cropped; // the start of the warning; empty when the picture fits
};

TEST(SourceCheck, PanelPictureCropping)
{
    const auto AsIs = PlacementMode::AsIs, Fit = PlacementMode::FitProportional, Fully = PlacementMode::FitFully;
    const auto Large = DisplayModel::Large, Small = DisplayModel::Small;
    // For the 400 pixel wide picture that is not centred, half of the 100 excess columns is 50;
    // the middle part starts at that offset, so 300 - 50 = 250 columns remain. Scaling 400 x 100
    // to a width of 300 gives 300 x 75, which fits. Scaling 1000 x 1 the same way leaves 0.3 of a
    // row, so nothing is visible.
    const std::vector<PictureCase> cases = {
        {"fits as is", {300, 300}, Large, AsIs, false, 0, {}},
        {"smaller, centred", {120, 80}, Large, AsIs, true, 0, {}},
        // Not centred, the middle part keeps its offset: the panel edge cuts 50 more columns.
        {"wider than the panel as is",
         {400, 100},
         Large,
         AsIs,
         false,
         0,
         "The picture (400 x 100) does not fit the panel area (300 x 300) in this mode: only 250 x 100 of it"},
        {"one pixel too many, centred",
         {201, 201},
         Small,
         AsIs,
         true,
         0,
         "The picture (201 x 201) does not fit the panel area (200 x 200) in this mode: only 200 x 200 of it"},
        {"fits the panel but not the padded area",
         {250, 250},
         Large,
         AsIs,
         false,
         50,
         "The picture (250 x 250) does not fit the panel area (200 x 200) in this mode: only 200 x 200 of it"},
        {"wide picture scaled to fit", {400, 100}, Large, Fit, false, 0, {}},
        {"wide picture centred and scaled", {400, 100}, Large, Fit, true, 20, {}},
        {"large picture stretched", {2000, 900}, Small, Fully, false, 10, {}},
        {"a line too thin to show",
         {1000, 1},
         Large,
         Fit,
         false,
         0,
         "The picture (1000 x 1) does not fit the panel area (300 x 300) in this mode: none of it will show"},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new QImage holds undefined pixels until it is filled.
        QImage picture(c.picture, QImage::Format_RGB32);
        picture.fill(Qt::red);
        // The model sets the panel's width and height, which the size below is computed from, so
        // this comes before the fields of the row are put in.
        PanelImageOptions options = PanelImageOptions::ForModel(c.model);
        options.Mode = c.mode;
        options.Centred = c.centred;
        options.LR = options.TB = c.padding;
        // Two bytes for each pixel plus 6, whatever the mode or padding: 180006 for 300 x 300 and
        // 80006 for 200 x 200. The cast makes the multiplication run in 64 bits. The planner must
        // pass this size on unchanged.
        const qint64 gciSize = 6 + 2 * qint64(options.Width) * options.Height;
        const SourcePlan plan = PlanPanelPicture(picture, options, gciSize);
        EXPECT_EQ(Files(plan), QStringList{QStringLiteral("logo.gci>logo.gci:%1").arg(gciSize)});
        EXPECT_EQ(plan.peripheralLoad, "logo.gci");
        if (c.cropped.isEmpty()) {
            // A picture that fits must give no warning of any kind, not merely no cropping
            // warning.
            EXPECT_TRUE(plan.warnings.isEmpty());
        } else {
            ASSERT_EQ(Codes(plan), QStringList{"picture-cropped"});
            EXPECT_TRUE(plan.warnings[0].text.startsWith(c.cropped)) << plan.warnings[0].text.toStdString();
        }
    }
    // A picture that was never loaded must end in the composer's error, not in a plan with nothing
    // to show.
    EXPECT_EQ(ErrorOf([] { PlanPanelPicture(QImage(), PanelImageOptions{}, 0); }),
              "ComposePanelPicture: No picture has been loaded.");
}

TEST(SourceCheck, DryRunLinesAndJson)
{
    // A name with a bidirectional override is shown escaped, never sent to the terminal.
    const QByteArray package = BuildZip(
        {{"fw/", {}}, {"fw/MAIN_DIC.s37", QByteArray(1258291, 'f')}, {QString::fromUtf8("io\u202E.s37"), "io"}});
    const SourcePlan plan = PlanBoth(PlanFirmwareSource, package, "site.zip");
    EXPECT_EQ(PlanLines(plan, "127.0.1.5"),
              (QStringList{"127.0.1.5: would skip \"fw/\" (a folder: nothing is sent for it)",
                           "127.0.1.5: would send \"fw/MAIN_DIC.s37\" (1.2 MiB) as \"vostrak_dih.s37\"",
                           "127.0.1.5: would send \"io\\u202e.s37\" (2 B) as \"io\\u202e.s37\"",
                           "127.0.1.5: would then activate \"vostrak_dih.s37\" (the device restarts)"}));

    const SourcePlan single = PlanBoth(PlanFirmwareSource, QByteArray(2048, 'f'), "07-12-008.s37");
    // With a single file the activation joins the sending line, so the list has exactly one
    // element. 2048 bytes are 2.0 KiB.
    EXPECT_EQ(PlanLines(single, "127.0.1.6"),
              QStringList{"127.0.1.6: would send \"07-12-008.s37\" (2.0 KiB) as \"vostrak_dih.s37\", then activate it "
                          "(the device restarts)"});
    const SourcePlan stored = PlanBoth(PlanFirmwareSource, "io", "io.s37");
    // A plan without activation says so in its last line, so the operator does not take a stored
    // file for an update.
    EXPECT_EQ(PlanLines(stored, "127.0.1.7").last(),
              "127.0.1.7: would activate nothing (the device keeps its current firmware)");
    const SourcePlan peripheral = PlanBoth(PlanPeripheralSource, "lcd", "panel.4XE");
    // The third argument is the channel, which appears only in the part about loading into the
    // peripheral.
    EXPECT_EQ(PlanLines(peripheral, "127.0.1.8", "2"),
              QStringList{"127.0.1.8: would send \"panel.4XE\" (3 B) as \"KORVA50.4XE\", then have it loaded into the "
                          "peripheral as \"KORVA50.4XE\" on channel 2"});

    const QJsonObject json = PlanJson(plan, "127.0.1.5");
    EXPECT_EQ(json["ip"].toString(), "127.0.1.5");
    EXPECT_TRUE(json["activation"].toBool());
    // The key is left out for a firmware plan, not written as an empty string, so a reader can
    // test for its presence.
    EXPECT_FALSE(json.contains("peripheralLoad"));
    const QJsonArray files = json["files"].toArray();
    // The skipped folder is listed too, which makes three entries. Stopping here on a mismatch
    // keeps the indexes below valid.
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[1].toObject()["targetName"].toString(), "vostrak_dih.s37");
    // JSON carries the exact byte count, where the text line rounds it to 1.2 MiB.
    EXPECT_EQ(files[1].toObject()["size"].toInteger(), 1258291);
    EXPECT_FALSE(files[0].toObject()["sent"].toBool());
    EXPECT_EQ(files[2].toObject()["shownName"].toString(),
              QString::fromUtf8("io\u202E.s37")); // JSON keeps the name as it is
    const QJsonObject peripheralJson = PlanJson(peripheral, "127.0.1.8", "2");
    EXPECT_EQ(peripheralJson["peripheralLoad"].toString(), "KORVA50.4XE");
    EXPECT_EQ(peripheralJson["channel"].toString(), "2");

    const SourcePlan empty = PlanBoth(PlanFirmwareSource, {}, "io.s37");
    // Guards the access to warnings[0] below. The prefix checked there does not depend on which of
    // the two warnings comes first.
    ASSERT_EQ(Codes(empty), (QStringList{"empty-file", "no-activation"}));
    EXPECT_TRUE(WarningLine(empty.warnings[0]).startsWith("Warning: "));
}

} // namespace

// Texts from devices and files reach the technician's terminal as visible escapes:
// a device named with escape sequences can neither retitle nor clear the terminal,
// nor fake or hide lines. JSON output stays exact.
#include "SimProcess.h"
#include "ZelkctlRun.h"
#include "ZipBuilder.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace clitest;

namespace {

// Hostile texts, each with what the terminal must show instead.
const QString Title = QStringLiteral("Evil\x1b]0;owned\x07\x1b[2J");
const QString TitleShown = QStringLiteral("Evil\\x1b]0;owned\\x07\\x1b[2J");
const QString Reversed = QStringLiteral("Rack \u202eB\u202c");
const QString ReversedShown = QStringLiteral("Rack \\u202eB\\u202c");
const QString Csi = QStringLiteral("3.8.0\u009b2J\r");
const QString CsiShown = QStringLiteral("3.8.0\\u009b2J\\r");

// A control character other than the line break that ends each line.
bool HasRawControls(const QString& text)
{
    for (const char32_t c : text.toUcs4())
        if ((c < 0x20 && c != U'\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E)
            || (c >= 0x2066 && c <= 0x2069))
            return true;
    return false;
}

TEST(ZelkctlTerminal, DiscoverShowsEscapesAndItsJsonIsExact)
{
    SimProcess sim(1, {"--set", "1:name=" + Title, "--set", "1:detail=" + Reversed});
    const QString broadcast = QStringLiteral("127.255.255.255");
    const Outcome text = Zelkctl({"discover", "--to", broadcast});
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    EXPECT_FALSE(HasRawControls(text.out));
    EXPECT_TRUE(text.out.contains(QStringLiteral("%1 at MAC ").arg(sim.Address(1))));
    EXPECT_TRUE(text.out.contains(QStringLiteral("(%1, Name: %2, FW: 3.8.0)").arg(ReversedShown, TitleShown)))
        << text.out.toStdString();

    const Outcome json = Zelkctl({"discover", "--to", broadcast, "--json"});
    EXPECT_EQ(json.exitCode, 0);
    bool found = false;
    for (const QJsonValue& v : QJsonDocument::fromJson(json.out.toUtf8()).array()) {
        if (v[QStringLiteral("ip")].toString() != sim.Address(1))
            continue;
        found = true;
        EXPECT_EQ(v[QStringLiteral("name")].toString(), Title);
        EXPECT_EQ(v[QStringLiteral("detail")].toString(), Reversed);
    }
    EXPECT_TRUE(found);
}

TEST(ZelkctlTerminal, JobsShowDeviceAndFileTextsAsEscapes)
{
    SimProcess sim(4, {"--no-discovery", "--set", "1:firmware=" + Csi, "--set", "3,4:presult=" + Title});
    QTemporaryDir dir;

    // Device texts in info's lines.
    const Outcome info = Zelkctl({"info", sim.Address(1)});
    EXPECT_EQ(info.exitCode, 0) << info.err.toStdString();
    EXPECT_FALSE(HasRawControls(info.out));
    EXPECT_TRUE(info.Lines().contains("Firmware Version:      " + CsiShown)) << info.out.toStdString();

    // A package entry's name in the transcript, on one line. (The ZIP reader shows
    // the C0 controls of a name as CP437 pictures, and refuses them in a name marked
    // UTF-8; line breaks, C1 controls and direction overrides come through.)
    const QString entry = QStringLiteral("web\u009b2K\nFile send to Zelk complete.");
    const QString package = WriteFile(dir.filePath("pkg.zip"), BuildZip({{entry, Pattern(100, 1)}}));
    const Outcome update = Zelkctl({"update", sim.Address(2), package, "--verbose"});
    EXPECT_EQ(update.exitCode, 0) << update.err.toStdString();
    EXPECT_FALSE(HasRawControls(update.out));
    EXPECT_TRUE(update.Lines().contains("Sending: web\\u009b2K\\nFile send to Zelk complete."))
        << update.out.toStdString();
    EXPECT_EQ(update.Lines().count("File send to Zelk complete."), 1);

    // A device's text inside an error, alone and in the summary table (side by side,
    // on devices of their own: each waits 5 s for the peripheral's result).
    const QString file = WriteFile(dir.filePath("panel.4XE"), Pattern(600, 2));
    Started alone({"pload", sim.Address(4), file, "--channel", "1"});
    Started batch({"pload", sim.Address(2), sim.Address(3), file, "--channel", "1"});
    for (Started* run : {&alone, &batch}) {
        const Outcome pload = run->Finish();
        const QString all = pload.out + pload.err;
        EXPECT_EQ(pload.exitCode, 1);
        EXPECT_FALSE(HasRawControls(all));
        EXPECT_TRUE(all.contains(TitleShown)) << all.toStdString();
    }
}

// zelkctl info's error shows its lines with plain line ends, never a raw carriage
// return; a device that stays silent is told apart from one that closed the
// connection (each waits out the channel's 10 s, side by side).
TEST(ZelkctlTerminal, ErrorsHavePlainLineEndsAndASilentDeviceIsCalledSilent)
{
    SimProcess sim(4, {"--no-discovery", "--fault", "1:wrong-cmd@unlock_by_mac=nak", "--fault", "2,3:no-reply@find_all",
                       "--fault", "4:drop@find_all"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(300, 1));
    Started silentInfo({"info", sim.Address(2)});
    Started silentUpdate({"update", sim.Address(3), file, "--json"});
    Started closed({"update", sim.Address(4), file, "--json"});

    const Outcome refused = Zelkctl({"info", sim.Address(1)});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_FALSE(refused.err.contains('\r'));
    EXPECT_FALSE(refused.err.contains("\\r"));
    EXPECT_EQ(refused.err, "CLoad: Could not initialise connection to Zelk:\nCZelk::Unlock: Could not unlock Zelk.\n");

    const Outcome silent = silentInfo.Finish();
    EXPECT_EQ(silent.exitCode, 1);
    EXPECT_FALSE(silent.err.contains('\r'));
    EXPECT_TRUE(silent.err.contains("Zelk:\nCEncryptedZelk::Read: Error reading prefix.")) << silent.err.toStdString();

    const auto code = [](const Outcome& run) {
        return JsonLines(run).last().value("devices").toArray().first().toObject().value("code").toString();
    };
    EXPECT_EQ(code(silentUpdate.Finish()), "no-answer");
    EXPECT_EQ(code(closed.Finish()), "connection-lost");
}

} // namespace

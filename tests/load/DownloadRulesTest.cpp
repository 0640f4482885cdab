#include "load/DownloadRules.h"

#include "ErrorText.h"
#include "common/CException.h"

#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(DownloadRules, VersionGate)
{
    struct Case
    {
        const char* version;
        bool passes;
    };
    const Case cases[] = {
        {"3.8.0", true},   {"3.9.1", true},      {"3.10.2", true},  {"4.0.0", true},  {"3.8", true},
        {"3.8.0.1", true}, {"3.8.1-beta", true}, {"3.7.9", false},  {"2.9.0", false}, {"3.7", false},
        {"", false},       {"None", false},      {"v3.9.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PeripheralLoadsSupported(QString::fromUtf8(c.version)), c.passes) << c.version;
}

TEST(DownloadRules, ChannelCheck)
{
    for (const char* ok : {"0", "1", "2", "3"})
        EXPECT_TRUE(IsValidChannel(ok)) << ok;
    // These fail because the text itself must match. Parsing to a number first would turn "01" and
    // "+1" into 1 and accept them.
    for (const char* bad : {"4", "10", "-1", "01", " 1", "1 ", "", "+1", "1.0"})
        EXPECT_FALSE(IsValidChannel(bad)) << bad;
}

} // namespace

namespace {

TEST(DownloadRules, DecisionTable)
{
    struct Case
    {
        bool image;
        const char* file;
        const char* embedded;
        bool peripheral;
        bool gate;
        DownloadSource source;
        DownloadJobKind job;
        const char* name;
    };
    using S = DownloadSource;
    using J = DownloadJobKind;
    // An image wins over a file or an embedded package set beside it, and its name is then
    // "logo.gci". In the other rows the name is what follows the last slash or backslash: "Site
    // A/pkg.zip" gives "pkg.zip".
    const Case cases[] = {
        {true, "", "", true, true, S::Image, J::Peripheral, "logo.gci"},
        {true, "/tmp/x/fw.s37", "", true, true, S::Image, J::Peripheral, "logo.gci"},
        {true, "", "pkg.zip", true, true, S::Image, J::Peripheral, "logo.gci"},
        {false, "/srv/fw/panel.4xe", "", true, true, S::File, J::Peripheral, "panel.4xe"},
        {false, "/srv/fw/07-12-008 rel3.s37", "", false, false, S::File, J::Firmware, "07-12-008 rel3.s37"},
        {false, "", "Site A/pkg.zip", true, true, S::Embedded, J::Peripheral, "pkg.zip"},
        {false, "", "dir\\MAIN_DIC.s37", false, false, S::Embedded, J::Firmware, "MAIN_DIC.s37"},
    };
    for (const Case& c : cases) {
        // The fields are filled by position. File and embedded are both strings, so swapping them
        // would still compile.
        const DownloadSelection selection{c.image, QString::fromUtf8(c.file), QString::fromUtf8(c.embedded),
                                          c.peripheral};
        EXPECT_EQ(NeedsVersionGateAndChannel(selection), c.gate) << c.file << c.embedded;
        const DownloadPlan plan = PlanDownload(selection);
        EXPECT_EQ(plan.source, c.source) << c.file << c.embedded;
        EXPECT_EQ(plan.job, c.job) << c.file << c.embedded;
        EXPECT_EQ(plan.name, QString::fromUtf8(c.name));
    }
}

TEST(DownloadRules, NoSourceIsInconsistent)
{
    for (bool peripheral : {false, true}) {
        const DownloadSelection selection{false, {}, {}, peripheral};
        // The gate question has an answer even without a source and follows the peripheral flag
        // alone; only planning throws.
        EXPECT_EQ(NeedsVersionGateAndChannel(selection), peripheral);
        EXPECT_EQ(ErrorOf([&] { PlanDownload(selection); }), QStringLiteral("Inconsistent settings"));
    }
}

TEST(DownloadRules, FailureKeepsTheJobsError)
{
    const auto jobError =
        std::make_exception_ptr(CException(QStringLiteral("CLoad: Error sending stream to Zelk:\r\nX")));
    for (auto [source, text] : {std::pair{DownloadSource::File, "FormMain: LoadStream from file Failed."},
                                std::pair{DownloadSource::Image, "FormMain: LoadStream from file Failed."},
                                std::pair{DownloadSource::Embedded, "FormMain: Load Embedded Stream Failed."}}) {
        try {
            RaiseDownloadFailure(source, jobError);
            ADD_FAILURE() << "no error raised";
        } catch (const CException& e) {
            EXPECT_EQ(e.Message(), QString::fromUtf8(text));
            EXPECT_EQ(
                ExceptionChain(std::current_exception()),
                (QStringList{QString::fromUtf8(text), QStringLiteral("CLoad: Error sending stream to Zelk:\r\nX")}));
        }
    }
}

} // namespace

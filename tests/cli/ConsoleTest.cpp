// zelkctl's console as the observer of a run of fake jobs: the phases it shows and the
// devices it lists to try again come from the run's typed reports. The same run with
// every transcript and error text rewritten shows the same phases and the same
// decisions.
#include "CliConsole.h"
#include "QtTestPrinters.h"

#include "commission/BatchRunner.h"
#include "common/CException.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Standard output goes to a file while the object lives; Text() reads it back.
class CapturedStdout
{
public:
    explicit CapturedStdout(const QString& path) : m_path(path)
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~CapturedStdout() { Restore(); }
    QByteArray Text()
    {
        Restore();
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    void Restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QString m_path;
    int m_saved = -1;
};

struct Behaviour
{
    QList<JobStage> stages;
    ErrorKind kind = ErrorKind::ConnectionLost;
};

// Reports its stages with a transcript line of the given words beside each, then
// fails with that kind and the words as its text on the first try.
class WordyJob final : public IDeviceJob
{
public:
    WordyJob(QMap<QString, Behaviour> behaviours, QString words)
        : m_behaviours(std::move(behaviours)), m_words(std::move(words))
    {}
    void Run(CDeviceContext& context) const override
    {
        const Behaviour b = m_behaviours.value(context.Device());
        if (context.Attempt() > 1)
            return;
        for (JobStage stage : b.stages) {
            context.Report().transcript(m_words);
            context.Report().stage(stage, {});
        }
        throw CException(m_words, b.kind);
    }

private:
    QMap<QString, Behaviour> m_behaviours;
    QString m_words;
};

struct Seen
{
    QMap<QString, QStringList> phases; // per device, in order
    QMap<QString, QString> results;
    QMap<QString, int> attempts;
};

Seen RunWith(const QString& words)
{
    const QMap<QString, Behaviour> behaviours{
        {"10.0.0.1", {{JobStage::Connecting, JobStage::Sending}, ErrorKind::ConnectionLost}},
        {"10.0.0.2",
         {{JobStage::Connecting, JobStage::Sending, JobStage::Sent, JobStage::Activating, JobStage::WaitingForRestart},
          ErrorKind::ConnectionLost}},
        {"10.0.0.3",
         {{JobStage::Connecting, JobStage::LoadingPeripheral, JobStage::PollingPanel}, ErrorKind::NoAnswer}},
        {"10.0.0.4", {{JobStage::Connecting, JobStage::Resetting}, ErrorKind::DeviceRefused}},
    };
    QTemporaryDir dir;
    Seen seen;
    QByteArray out;
    {
        CapturedStdout captured(dir.filePath("out.jsonl"));
        cli::ConsoleOptions options;
        options.json = true;
        options.multiDevice = true;
        cli::JobConsole console(options);
        BatchSettings settings;
        settings.parallel = 4;
        settings.retries = 1;
        CBatchRunner runner(settings, console);
        const QList<DeviceResult> results = runner.Run(behaviours.keys(), WordyJob(behaviours, words));
        console.End();
        for (const DeviceResult& r : results) {
            seen.results[r.device] = ResultWord(r.outcome) + (MayTryAgain(r) ? "+again" : "");
            seen.attempts[r.device] = r.attempts;
        }
        out = captured.Text();
    }
    for (const QByteArray& line : out.split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value("event") == QLatin1String("phase"))
            seen.phases[event.value("ip").toString()] << event.value("phase").toString();
    }
    return seen;
}

TEST(ZelkctlConsole, PhasesAndRetriesFollowTheTypedReportsWhateverTheTexts)
{
    const Seen plain = RunWith(QStringLiteral("Sending: web.bin"));
    // Texts that read like other steps of a job, or like another failure.
    for (const QString& words :
         {QStringLiteral("Activating Zelk firmware update."), QStringLiteral("Waiting for Zelk..."),
          QStringLiteral("CEncryptedZelk::Open: Could not open connection to Zelk:\r\nConnection refused"),
          QStringLiteral("Factory Reset complete.")}) {
        SCOPED_TRACE(words.toStdString());
        const Seen rewritten = RunWith(words);
        EXPECT_EQ(rewritten.phases, plain.phases);
        EXPECT_EQ(rewritten.results, plain.results);
        EXPECT_EQ(rewritten.attempts, plain.attempts);
    }
    // What the phases and decisions are: a connection lost while sending is tried
    // again (and then succeeds); nothing is tried again once an activation or a
    // peripheral load was requested, nor after a refusal.
    EXPECT_EQ(plain.phases.value("10.0.0.1"), (QStringList{"connecting", "sending", "retrying", "connecting"}));
    EXPECT_EQ(plain.phases.value("10.0.0.2"), (QStringList{"connecting", "sending", "sent", "activating", "waiting"}));
    EXPECT_EQ(plain.phases.value("10.0.0.3"), (QStringList{"connecting", "loading", "polling"}));
    EXPECT_EQ(plain.results.value("10.0.0.1"), QStringLiteral("ok"));
    EXPECT_EQ(plain.attempts.value("10.0.0.1"), 2);
    EXPECT_EQ(plain.results.value("10.0.0.2"), QStringLiteral("failed"));
    EXPECT_EQ(plain.results.value("10.0.0.3"), QStringLiteral("failed"));
    EXPECT_EQ(plain.results.value("10.0.0.4"), QStringLiteral("failed+again"));
    EXPECT_EQ(plain.attempts.value("10.0.0.2"), 1);
    EXPECT_EQ(plain.attempts.value("10.0.0.3"), 1);
    EXPECT_EQ(plain.attempts.value("10.0.0.4"), 1);
}

} // namespace

#pragma once

#include "commission/BatchRunner.h"
#include "commission/RunProgress.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <mutex>
#include <vector>

// One thing a run told its observer, with the time it happened.
struct RunEvent
{
    enum class Kind
    {
        RunStarted,
        DeviceStarted,
        Stage,
        Progress,
        Marquee,
        FileStarted,
        Transcript,
        Diagnostic,
        OperatorMessage,
        Retrying,
        Verified,
        DeviceFinished,
        RunFinished,
    };
    Kind kind = Kind::Transcript;
    RunClock::time_point at;
    QString device;
    int number = 0; // DeviceStarted, Retrying: the attempt; Progress: the percent; Marquee: on
    JobStage stage = JobStage::Connecting;
    StageInfo info;
    QString text;  // a transcript or diagnostic line, a file's name, an operator message; Verified: before
    QString after; // Verified: the version after the restart
    qint64 size = -1;
    OperatorMessageKind messageKind = OperatorMessageKind::LoadComplete;
    std::chrono::milliseconds delay{0};
    DeviceResult result;         // DeviceFinished; Retrying: the failed try
    QStringList devices;         // RunStarted
    QList<DeviceResult> results; // RunFinished
};

// The run observer of a front-end with a thread of its own: the events, called on the
// run's worker threads, are kept in order with the time each happened until that
// thread takes them (Take), a few times a second. A device's progress reports (one
// for each chunk sent) that follow each other are kept as one, the latest, so a batch
// holds what changed and never one report per chunk.
class CQueuedRunObserver : public IRunObserver
{
public:
    // Everything since the last call, in the order it happened (per device).
    std::vector<RunEvent> Take();

    void RunStarted(const QStringList& devices) override;
    void DeviceStarted(const QString& device, int attempt) override;
    void Stage(const QString& device, JobStage stage, const StageInfo& info) override;
    void Progress(const QString& device, int percent) override;
    void Marquee(const QString& device, bool on) override;
    void FileStarted(const QString& device, const QString& name, qint64 size) override;
    void Transcript(const QString& device, const QString& line) override;
    void Diagnostic(const QString& device, const QString& line) override;
    void OperatorMessage(const QString& device, OperatorMessageKind kind, const QString& text) override;
    void Retrying(const QString& device, int attempt, std::chrono::milliseconds delay,
                  const DeviceResult& failure) override;
    void Verified(const QString& device, const QString& before, const QString& after) override;
    void DeviceFinished(const DeviceResult& result) override;
    void RunFinished(const QList<DeviceResult>& results) override;

private:
    void Push(RunEvent event);

    std::mutex m_lock;
    std::vector<RunEvent> m_events;
    // Where each device's progress report stands in m_events while it is the device's
    // latest event there.
    QHash<QString, size_t> m_lastProgress;
};

#pragma once

#include "commission/JobWatch.h"
#include "commission/VerifiedUpdate.h"
#include "common/JobCallbacks.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class CLoad;
class QIODevice;
class WorkerThread;

// The window's side of the device jobs. One chosen device's CLoad lives on the worker
// thread; each job (connect and properties, firmware load, peripheral load, factory
// reset) runs there in the order the window starts them, with a cancellation of its
// own. Reports reach the window as queued signals; the end of a job as a call on the
// window thread. A watch on the window thread follows each job's typed reports (what it
// has done to the device, what it waits for). Everything public is called from the
// window thread.
class DeviceWorker : public QObject
{
    Q_OBJECT

public:
    struct Properties
    {
        QString MacAddress;
        QString ProductCode;
        QString FirmwareVersion;
        std::uint32_t SerialNumber = 0xFFFFFFFFu;
        QString Name;
    };
    // Called on the window thread when a job has ended; error is null on success.
    using Done = std::function<void(std::exception_ptr error)>;
    using PropertiesDone = std::function<void(std::exception_ptr error, const Properties& properties)>;
    // after: the device's properties once it answered again after an activation.
    using FirmwareDone = std::function<void(std::exception_ptr error, const std::optional<Properties>& after)>;
    // Shows an operator message on the window thread and returns once the operator has
    // closed it (the job waits for that, or for its cancellation).
    using MessagePresenter = std::function<void(OperatorMessageKind kind, const QString& text)>;

    DeviceWorker(WorkerThread& thread, MessagePresenter presenter, QObject* parent = nullptr);
    // Cancels a running job, then closes the device's connection on the worker thread
    // and waits for it.
    ~DeviceWorker() override;

    // How a device is tried after its activation (a minute, every half second).
    void SetRestartWait(const RestartWait& wait) { m_restartWait = wait; }

    // Whether a job has been started and its done call not yet made.
    bool Busy() const { return m_busy; }

    // Replaces the device (the old connection is closed first), opens the connection
    // and reads the properties; the connection stays open. On any failure no device is
    // left.
    void ChooseDevice(const QString& ipAddress, PropertiesDone done);
    // Closes the device's connection and forgets it.
    void ForgetDevice();
    // The jobs on the chosen device; the stream becomes the job's. The firmware load is
    // verified: after an activation the device is tried again (LoadFirmwareVerified).
    void LoadFirmware(std::unique_ptr<QIODevice> stream, const QString& name, FirmwareDone done);
    void LoadPeripheral(std::unique_ptr<QIODevice> stream, const QString& channel, const QString& name, Done done);
    void FactoryReset(Done done);

    // Asks the running job to end: it stops at its next wait and its done call receives
    // a cancellation (IsCancellation). Does nothing when no job runs.
    void Cancel();
    static bool IsCancellation(std::exception_ptr error);

    // The watch on the running job, or on the last one once it has ended (its done call
    // reads what the job was left having done).
    const CJobWatch& Watch() const { return m_watch; }

signals:
    void Progress(int percent);
    void Marquee(bool on);
    void FileStarted(const QString& name);
    void TranscriptLine(const QString& line);
    void BusyChanged(bool busy);
    // The running job reached a stage of its own.
    void StageReached(JobStage stage);

private:
    struct State;
    using Job = std::function<void(State& state, std::stop_token stop)>;

    void Start(Job job, Done done);
    // On the worker thread: has the window show the text, waits until it is closed or
    // the job is cancelled (then raises CJobCancelled).
    void AskOperator(OperatorMessageKind kind, const QString& text, std::stop_token stop);
    // The job's reports, forwarded to the window as queued signals.
    JobReport Report(std::stop_token stop);

    WorkerThread& m_thread;
    MessagePresenter m_presenter;
    std::shared_ptr<State> m_state; // the worker thread's side: the CLoad and its waiter
    std::stop_source m_stop;
    bool m_busy = false;
    CJobWatch m_watch;
    RestartWait m_restartWait;
};

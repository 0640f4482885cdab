#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

// Runs zelk-sim for one test: its devices on a randomly chosen 127.a.b.0/24 range
// (so tests running in parallel never share an address; another range is tried
// when one cannot be bound), with a record file in a temporary folder. The
// constructor returns once every device listens; the destructor stops the
// simulator, so no process outlives the test. The Windows test programs under Wine
// have the Linux simulator started for them by zelk-sim-broker
// (SimProcessWindows.cpp).
//
//   SimProcess sim(3, {"--fault", "2:drop@file_transfer#4"});
//   CZelk zelk(sim.Address(2));
//   ... sim.Records("file", 2) ...
class SimProcess
{
public:
    // extraArgs are zelk-sim options (--set, --fault, --record-chunks...); the
    // addresses, the record file (unless record is false) and --exit-with-parent
    // are added here.
    explicit SimProcess(int devices = 1, const QStringList& extraArgs = {}, bool record = true);
    // The same on the given addresses (device 1 at firstAddress); throws when they
    // cannot be bound.
    SimProcess(const QString& firstAddress, int devices, const QStringList& extraArgs = {});
    // The same started through a launcher: the words that run the program somewhere
    // else, e.g. in a network namespace ("scripts/netns --id ID exec lan").
    SimProcess(const QStringList& launcher, const QString& firstAddress, int devices,
               const QStringList& extraArgs = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The zelk-sim program the tests run.
    static QString ExecutablePath();

    int Devices() const { return m_devices; }
    // The address of device n (from 1), dotted decimal.
    QString Address(int device = 1) const;
    QString RecordPath() const;
    // A folder for the test's own files, removed with the simulator.
    QString TempDir() const { return m_dir.path(); }

    // Every record line so far, or those of one event (and one device, when not 0).
    QList<QJsonObject> Records() const;
    QList<QJsonObject> Records(const QString& event, int device = 0) const;
    // Waits until at least count records of the event (and device) exist; the
    // simulator records on its own time, e.g. a disconnect after the client left.
    bool WaitForRecords(const QString& event, int device = 0, int count = 1, int timeoutMs = 5000) const;

    // Stops the simulator (SIGTERM, then SIGKILL if it lingers); returns its exit
    // status, or -1 if it had to be killed. Safe to call twice.
    int Stop();
    pid_t Pid() const { return m_pid; }

private:
    // Starts on the given range; returns the exit status when it failed to start
    // (3: an address could not be bound), or 0 once it is ready.
    int TryStart(quint32 first, const QStringList& extraArgs);

    QTemporaryDir m_dir;
    QStringList m_launcher;
    int m_devices;
    bool m_record;
    quint32 m_first = 0;
    pid_t m_pid = -1;
    int m_stdout = -1;     // the simulator's standard output (Linux)
    qintptr m_broker = -1; // the connection to zelk-sim-broker (Windows: SimProcessWindows.cpp)
    int m_exitCode = -1;
};

#pragma once

#include "commission/DeviceResult.h"
#include "commission/JobWatch.h"

#include <QObject>
#include <QString>
#include <QTimer>

class QLabel;
class QProgressBar;

// The progress row of the main window while a job runs: the label before the bar says
// what the job waits for (a device that does not answer, the seconds left of the wait
// after an activation, how long the device has been tried since its restart) and the
// bar shows its percentage; both come back to the window's own look when the job ends.
// Everything it shows comes from the job's watch.
class JobStatusDisplay : public QObject
{
    Q_OBJECT

public:
    JobStatusDisplay(const CJobWatch& watch, QLabel* label, QProgressBar* bar, QObject* parent = nullptr);

    // The label's text when nothing is to be said, the window's own.
    static const QString IdleText;
    // What the label says for what the job waits for; IdleText for nothing.
    static QString WaitText(const CJobWatch::Waiting& waiting);

    // A job has started or ended.
    void JobStarted();
    void JobEnded();
    // Shows the watch's state now (also a few times a second while a job runs).
    void Refresh();

private:
    const CJobWatch& m_watch;
    QLabel* m_label;
    QProgressBar* m_bar;
    QTimer m_timer;
};

// The transcript line of a job the operator cancelled, from what the job had done.
QString CancelledLine(const QString& device, DeviceLeftWith leftWith);

#include "JobStatus.h"

#include <QLabel>
#include <QProgressBar>

const QString JobStatusDisplay::IdleText = QStringLiteral("Progress:");

JobStatusDisplay::JobStatusDisplay(const CJobWatch& watch, QLabel* label, QProgressBar* bar, QObject* parent)
    : QObject(parent), m_watch(watch), m_label(label), m_bar(bar)
{
    m_timer.setInterval(250);
    connect(&m_timer, &QTimer::timeout, this, &JobStatusDisplay::Refresh);
}

QString JobStatusDisplay::WaitText(const CJobWatch::Waiting& waiting)
{
    switch (waiting.kind) {
    case CJobWatch::WaitKind::DeviceSilent: return QStringLiteral("No answer for %1 s").arg(waiting.seconds);
    case CJobWatch::WaitKind::ActivationWait:
        return QStringLiteral("Waiting for Zelk... %1 s left").arg(waiting.seconds);
    case CJobWatch::WaitKind::DeviceRestart:
        return QStringLiteral("Waiting for the Zelk to answer: %1 s").arg(waiting.seconds);
    case CJobWatch::WaitKind::None: break;
    }
    return IdleText;
}

void JobStatusDisplay::JobStarted()
{
    m_bar->setFormat(QStringLiteral("%p %"));
    m_bar->setTextVisible(true);
    m_timer.start();
    Refresh();
}

void JobStatusDisplay::JobEnded()
{
    m_timer.stop();
    m_bar->setTextVisible(false);
    m_label->setText(IdleText);
}

void JobStatusDisplay::Refresh()
{
    const QString text = WaitText(m_watch.Wait());
    if (m_label->text() != text)
        m_label->setText(text);
}

QString CancelledLine(const QString& device, DeviceLeftWith leftWith)
{
    return QStringLiteral("Cancelled: %1 %2.").arg(device, LeftWithText(leftWith));
}

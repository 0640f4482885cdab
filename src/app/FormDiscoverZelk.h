#pragma once

#include "ExceptionMetaType.h"

#include <QDialog>
#include <QStringList>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

class CDGCMDiscover;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class WorkerThread;

// The discovery service of one discovery dialog, with its destination list. Lives on
// the worker thread, so a search never blocks the window; deleted there once the
// dialog has gone and a running search has ended.
class DiscoverySession : public QObject
{
    Q_OBJECT

public:
    // Binds the socket (raises on failure). The destinations are the broadcast
    // addresses the requests go to.
    explicit DiscoverySession(QStringList destinations);
    ~DiscoverySession() override;

    // Thread-safe: searches other than this one are skipped or their results dropped.
    void WantSearch(int generation) { m_wanted.store(generation); }

    // On the worker thread.
    void Search(int generation);
    void Identify(const QString& ip, bool start);

signals:
    // The lines of the Zelk devices found, sorted; error is a CException's text with the
    // line of what to try under it, or empty.
    void SearchDone(int generation, const QStringList& lines, const QString& error);
    // An error that is not the search's own (a failed identify request, an unexpected error).
    void Failed(std::exception_ptr error);

private:
    QStringList m_destinations;
    std::unique_ptr<CDGCMDiscover> m_discover; // declared after the list it points to
    std::atomic<int> m_wanted{0};
};

// The modal dialog that finds the Zelk devices on the PC's networks, lets one identify
// itself, and returns the chosen device's address. It searches as it opens; the search
// runs on the worker thread while the dialog shows that it is busy.
class TFormDiscoverZelk : public QDialog
{
    Q_OBJECT

public:
    // destinations: where the requests go; unset means the broadcast address of every
    // network adapter of the PC. Tests hand a loopback broadcast address here.
    TFormDiscoverZelk(WorkerThread& worker, std::optional<QStringList> destinations, QWidget* owner);
    ~TFormDiscoverZelk() override;

    // The address of the chosen line when the dialog was closed with OK, else empty.
    QString GetSelectedIP() const;
    // Whether a search is running.
    bool Searching() const { return m_searching; }

    // The top label's text, with its Windows line ends (shown with plain ones).
    static const QString TopText;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormCreate(std::optional<QStringList> destinations);
    void btnDiscoverClick();
    void lstBoxClick();
    void btnIdentifyClick(bool start);
    void btnOKClick();
    void OnSearchDone(int generation, const QStringList& lines, const QString& error);
    void SetSearching(bool searching);
    QString SelectedLineAddress() const;

    WorkerThread& m_worker;
    DiscoverySession* m_session = nullptr; // owned through deleteLater on the worker thread
    QString m_selectedIP;
    int m_generation = 0;
    bool m_searching = false;
    bool m_firstShow = true;

    QWidget* m_pnlTop;
    QLabel* m_lbl1;
    QWidget* m_pnlList;
    QListWidget* m_lstBox;
    QWidget* m_pnlBot;
    QPushButton* m_btnDiscover;
    QPushButton* m_btnIdentify;
    QPushButton* m_btnStopIdentify;
    QPushButton* m_btnOK;
    QPushButton* m_btnCancel;
    QProgressBar* m_busy;
    QLabel* m_searchingNote;
};

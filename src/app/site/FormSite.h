#pragma once

#include "SiteModel.h"

#include "commission/BatchRunner.h"
#include "commission/SourcePlan.h"

#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

class ImagePanel;
class QCheckBox;
class QComboBox;
class QFile;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTableView;
class QToolButton;
class SiteRun;

// What the main window hands the site window.
struct SiteOptions
{
    // Where the search and the identify requests go; unset: the broadcast address of
    // every network adapter of the PC. Only tests set it.
    std::optional<QStringList> discoveryDestinations;
    // The program whose embedded packages are offered, and their names.
    QString programPath;
    QStringList embeddedNames;
    // Whether the main window is working on a device; the site's device work waits.
    std::function<bool()> mainWindowBusy;
    // The main window's image panel, whose picture the LCD action sends.
    QPointer<ImagePanel> imagePanel;
};

// The site window: every device of a site in one table, found by a search on every
// adapter, typed or read from a targets file, and one action run on the selected
// devices at once through the core's batch runner (firmware update with verification,
// peripheral file, LCD picture, factory reset, identify), with each row's stage and
// progress as it goes, Cancel for one row or all, Retry failed, the hand-over report
// and one log file. Non-modal, one at a time; it remembers nothing between openings.
class TFormSite : public QWidget
{
    Q_OBJECT

public:
    enum Action
    {
        FirmwareAction,
        PeripheralAction,
        PictureAction,
        ResetAction,
        IdentifyAction,
    };

    explicit TFormSite(SiteOptions options, QWidget* parent = nullptr);
    ~TFormSite() override;

    // A search, a read of the properties or an action is under way.
    bool Working() const;
    // Sets the controls' enabled states from the window's state (also when the main
    // window starts or ends a job).
    void UpdateCommands();

    SiteModel& Model() { return m_model; }
    QString LogPath() const { return m_logPath; }
    // The line of the run's figures, and the summary of the last run.
    QString OverallText() const;
    QString SummaryText() const;

signals:
    void WorkingChanged(bool working);
    // An action is about to work on these devices.
    void ActionStarting(const QStringList& devices);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Coming back to the window (a picture loaded in the image panel meanwhile).
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Prepared
    {
        QString command; // "update", "pload", "lcd", "reset", "identify": the report's word
        QString description;
        std::shared_ptr<const IDeviceJob> job;
        std::optional<SourcePlan> plan;
        QString channel;
        QString source;
        std::function<QString()> sha256;
        QString confirmation; // the question before a real run; empty: none
        QStringList notes;    // said after the run
    };
    struct LastAction
    {
        Prepared prepared;
        BatchSettings settings;
        QDateTime started, finished;
    };

    void CreateControls();
    QWidget* CreateActionTabs();
    void Run(void (TFormSite::*handler)());

    // The devices.
    void btnSearchClick();
    void OnSearchDone(const SiteSearch& site, const QString& error);
    void btnAddClick();
    void btnTargetsClick();
    void AddAndRead(const QStringList& addresses, const QString& note);
    void btnReadClick();
    void btnClearClick();
    void btnSelectAllClick();
    void btnSelectNoneClick();
    void FillVersionMenu();
    // The actions.
    void btnChooseFileClick(QLineEdit* edit, const QString& title, const QString& filters);
    bool SourceReady() const;
    Prepared Prepare(Action action);
    BatchSettings Settings() const;
    void btnDryRunClick();
    void btnStartClick();
    void StartAction(const Prepared& prepared, const QStringList& devices, bool retry);
    void btnCancelDeviceClick();
    void btnCancelAllClick();
    void btnRetryFailedClick();
    void btnSaveReportClick();
    void ShowTranscript(const QModelIndex& proxyIndex);
    void ShowRowMenu(const QPoint& at);

    // Runs.
    void StartRun(std::shared_ptr<const IDeviceJob> job, const QStringList& devices, const BatchSettings& settings,
                  SiteModel::RunKind kind);
    void Drain();
    void RunEnded();
    void SetStatus(const QString& text);
    void FitIdentityColumns();
    void ShowWarnings();
    void UpdateSelectionCount();
    void WriteLog(const QStringList& lines);
    QStringList RetryCandidates() const;
    int CurrentSourceRow() const;

    SiteOptions m_options;
    SiteModel m_model;
    SiteSortFilter m_proxy;
    std::unique_ptr<SiteRun> m_run;
    SiteModel::RunKind m_runKind = SiteModel::RunKind::Action;
    std::optional<LastAction> m_lastAction;
    std::thread m_search;
    bool m_searching = false;
    bool m_closeWhenIdle = false;
    bool m_closeMainWhenClosed = false;
    bool m_loadComplete = false; // a device of the last action told when it may be powered off
    QString m_summary;
    QTimer m_drain;
    QTimer m_tick;
    QString m_logPath;
    std::unique_ptr<QFile> m_log;
    QString m_lastFolder;

    // Controls.
    QPushButton* btnSearch = nullptr;
    QCheckBox* chkOtherProducts = nullptr;
    QLineEdit* edtAddresses = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* btnTargets = nullptr;
    QPushButton* btnRead = nullptr;
    QPushButton* btnClear = nullptr;
    QListWidget* lstWarnings = nullptr;
    QLineEdit* edtFilter = nullptr;
    QPushButton* btnSelectAll = nullptr;
    QPushButton* btnSelectNone = nullptr;
    QPushButton* btnSelectVersion = nullptr;
    QMenu* pmVersions = nullptr;
    QLabel* lblSelected = nullptr;
    QTableView* tblDevices = nullptr;
    QTabWidget* tabActions = nullptr;
    QRadioButton* rbFirmwareFile = nullptr;
    QRadioButton* rbFirmwareEmbedded = nullptr;
    QLineEdit* edtFirmwareFile = nullptr;
    QPushButton* btnFirmwareFile = nullptr;
    QComboBox* cbEmbedded = nullptr;
    QLineEdit* edtExpectVersion = nullptr;
    QLineEdit* edtSkipVersion = nullptr;
    QCheckBox* chkVerify = nullptr;
    QSpinBox* spnVerifyTimeout = nullptr;
    QLineEdit* edtPeripheralFile = nullptr;
    QPushButton* btnPeripheralFile = nullptr;
    QComboBox* cbPeripheralChannel = nullptr;
    QLabel* lblPicture = nullptr;
    QComboBox* cbPictureChannel = nullptr;
    QRadioButton* rbIdentifyStart = nullptr;
    QRadioButton* rbIdentifyStop = nullptr;
    QSpinBox* spnParallel = nullptr;
    QSpinBox* spnRetries = nullptr;
    QPushButton* btnDryRun = nullptr;
    QPushButton* btnStart = nullptr;
    QPushButton* btnCancelDevice = nullptr;
    QPushButton* btnCancelAll = nullptr;
    QLabel* lblOverall = nullptr;
    QLabel* lblSummary = nullptr;
    QLabel* lblStatus = nullptr;
    QLabel* lblMainBusy = nullptr;
    QPushButton* btnRetryFailed = nullptr;
    QPushButton* btnSaveReport = nullptr;
    QLineEdit* edtLogPath = nullptr;
    QPushButton* btnClose = nullptr;
};

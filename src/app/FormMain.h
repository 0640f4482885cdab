#pragma once

#include "DeviceWorker.h"
#include "commission/VerifiedUpdate.h"
#include "common/JobCallbacks.h"
#include "load/DownloadRules.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

class CFirmwareEmbedding;
class ElidedLabel;
class ImagePanel;
class JobStatusDisplay;
class QAction;
class QGroupBox;
class QIODevice;
class QLabel;
class QMenu;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolBar;
class QToolButton;
class ReadOnlyCheckBox;
class SingleInstanceLock;
class TFormSite;
class WorkerThread;

// What the program entry hands the main window.
struct LoaderOptions
{
    // The command line after the program's name, for the patch mode.
    QStringList CommandLine;
    // Where the discovery dialog sends its requests; unset: the broadcast address of
    // every network adapter of the PC. Only tests set it.
    std::optional<QStringList> DiscoveryDestinations;
    // The executable whose embedded packages the window offers and patches; empty:
    // the running program.
    QString ProgramPath;
    // How long, and how often, a device is tried after its activation; only tests
    // shorten it.
    RestartWait Restart;
};

// The main window: the toolbar commands, the selected file, the device's properties,
// the progress of a job with its Cancel button and its transcript, the program's
// version, and the image panel on the right. Device work runs on the worker thread;
// while it runs, the commands that would start another job or change the device or
// the source are disabled. The window takes the size of its content and cannot be
// resized, unless the screen is too small for it: then it fills what the screen has
// and its content scrolls.
class TFormZelkLoader : public QMainWindow
{
    Q_OBJECT

public:
    explicit TFormZelkLoader(LoaderOptions options = {}, QWidget* parent = nullptr);
    ~TFormZelkLoader() override;

    // The job reporting callbacks, on the window thread.
    void ShowProgress(int value);
    void SetMarquee(bool on);
    void ShowFileName(const QString& text);
    void AddTranscriptLine(const QString& text);

    // Sets the commands' enabled states from the window's state.
    void UpdateCommands();
    // Sets the two read-only check boxes from a selection's name.
    void ClassifySelection(const QString& name);

    // Whether a device job is running.
    bool JobRunning() const;

    // Open's hint, with its Windows line ends (shown with plain ones).
    static const QString OpenHintText;
    // The Open dialog's filters, in order.
    static const QStringList OpenFileFilters;

    // Sizes the window for a screen whose free area is `available` (the window's own
    // screen when the window system says it changed).
    void FitToScreen(const QRect& available);

    // The toolbar's command handlers.
    void btnDiscoverClick();
    void btnOpenFileClick();
    void mniEmbeddedFWClick(QAction* item);
    void btnDefaultsZelkClick();
    void btnImageClick();
    void btnDownloadClick();
    void btnQuitClick();
    // Stops the running job (the Cancel button beside the progress bar).
    void btnCancelClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void FormCreate();
    void CreateControls();
    // The queued start-up call: the single-instance check, then the command line.
    void Startup();
    // False when the program must end.
    bool CheckSingleInstance();
    void ProcessCommandLine();

    // Runs a command handler; an error leaving it goes to the exception reporter.
    void Run(void (TFormZelkLoader::*handler)());
    void Report(std::exception_ptr error);
    void ShowOperatorMessage(OperatorMessageKind kind, const QString& text);
    void SetBusyCursor(bool on);
    void ForgetDevice();
    // The chosen device's properties, kept and shown.
    void ShowProperties(const DeviceWorker::Properties& properties);
    void ClearPropertyLabels();
    // The end of a Download: the device's properties after a verified update, or the
    // failure in the transcript and through the exception reporter.
    void DownloadEnded(DownloadSource source, std::exception_ptr error);
    // A job's end: true when it was cancelled; the line, when the operator cancelled it
    // (not the window's closing), goes to the transcript.
    bool Cancelled(std::exception_ptr error, const QString& line);
    // The window's size for its content and its screen.
    void FitToContent();
    void WatchScreen();

    // The image panel's part of the window (FormMainImage.cpp).
    QWidget* CreateImagePanel();
    // The panel has just been shown: it switches to the large model.
    void ImagePanelShown();
    // Writes the panel picture as a GCI stream (Download in image mode).
    void ConvertImageToGCI(QIODevice& out);
    // Local files dropped on the window.
    void WMDropFiles(const QStringList& paths);

    LoaderOptions m_options;
    std::unique_ptr<WorkerThread> m_worker;
    DeviceWorker* m_device = nullptr;

    // Working state.
    QString FDeviceIP;
    // The chosen device's properties as it reported them (the version gate reads
    // them; the labels only show them). Empty while no device is chosen.
    DeviceWorker::Properties m_properties;
    std::unique_ptr<SingleInstanceLock> FMutex;
    std::unique_ptr<CFirmwareEmbedding> FEmbedding;
    QStringList FEmbeddedNames;
    QString FEmbeddedName;
    QString FFileName;

    bool m_busyCursor = false;
    bool m_closeWhenIdle = false;
    bool m_cancelRequested = false;
    bool m_fitPending = false;
    bool m_terminate = false;
    bool m_started = false;
    QString m_lastFolder;
    QPointer<QMessageBox> m_operatorBox;

    // Controls.
    QToolBar* RzToolbar = nullptr;
    QToolButton* btnDiscover = nullptr;
    QToolButton* btnOpen = nullptr;
    QMenu* pmOpen = nullptr;
    QToolButton* btnDefaultsZelk = nullptr;
    QToolButton* btnImage = nullptr;
    QToolButton* btnDownload = nullptr;
    QToolButton* btnQuit = nullptr;
    QGroupBox* grpFile = nullptr;
    ReadOnlyCheckBox* chkIsZelkFirmwareUpdate = nullptr;
    ReadOnlyCheckBox* chkIsPeripheralFirmwareUpdate = nullptr;
    ElidedLabel* lblFileName = nullptr;
    QGroupBox* grpProperties = nullptr;
    ElidedLabel* lblIP = nullptr;
    ElidedLabel* lblFirmwareVersion = nullptr;
    ElidedLabel* lblSerialNumber = nullptr;
    ElidedLabel* lblEthernetMAC = nullptr;
    ElidedLabel* lblName = nullptr;
    QLabel* lblProgress = nullptr;
    QProgressBar* pbProgress = nullptr;
    QPushButton* btnCancel = nullptr;
    JobStatusDisplay* m_jobStatus = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPlainTextEdit* mmoTranscript = nullptr;
    QLabel* lblProgramVersionPrompt = nullptr;
    QLabel* lblProgramVersion = nullptr;
    QWidget* pnlImage = nullptr;
    ImagePanel* m_imagePanel = nullptr;

    // The site window (FormMainSite.cpp): its toolbar button, the window while it is
    // open, and whether it works on devices (the device commands wait for it, and it
    // for them).
    void btnSiteClick();
    bool SiteWorking() const;
    QToolButton* btnSite = nullptr;
    QPointer<TFormSite> m_site;
};

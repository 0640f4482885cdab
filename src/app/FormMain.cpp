#include "FormMain.h"

#include "Controls.h"
#include "DeviceWorker.h"
#include "ExceptionReporter.h"
#include "Fonts.h"
#include "FormSelectIP.h"
#include "Glyphs.h"
#include "ImagePanel.h"
#include "JobStatus.h"
#include "Messages.h"
#include "SingleInstance.h"
#include "WindowFit.h"
#include "WorkerThread.h"

#include "common/CException.h"
#include "common/ErrorAdvice.h"
#include "device/CConversions.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CPatchOperations.h"
#include "embedding/VersionInfo.h"
#include "load/CLoad.h"
#include "load/DownloadRules.h"
#include "load/FileKinds.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace {

const QString NoValue = QStringLiteral("-");

// The patch mode's file and process operations as the window runs them: the
// single-instance lock is given up before the patched program starts (it checks for
// it), and the program then ends through its normal way out instead of at once.
class WindowPatchOperations : public CPatchOperations
{
public:
    explicit WindowPatchOperations(SingleInstanceLock* lock) : m_lock(lock) {}

    void StartProcess(const QString& program, const QStringList& arguments) override
    {
        // The lock pointer may be null, in which case there is nothing to give up and the program
        // is simply started.
        if (m_lock)
            m_lock->Release();
        CPatchOperations::StartProcess(program, arguments);
    }
    // Does nothing, so control returns to TFormZelkLoader::ProcessCommandLine, where a true result
    // sets m_terminate and Startup then closes the window.
    void EndProcess() override {}

private:
    SingleInstanceLock* m_lock;
};

QToolButton* AddToolbarButton(QToolBar* bar, const char* name, const QString& caption, const QIcon& glyph,
                              const QKeySequence& shortcut = {})
{
    auto* button = new ToolbarButton(bar);
    button->setObjectName(QLatin1String(name));
    button->setText(caption);
    button->setIcon(glyph);
    button->setIconSize(QSize(32, 32));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setFixedSize(64, 64);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::TabFocus);
    // A shortcut of its own; the caption stays as it is.
    if (!shortcut.isEmpty())
        button->setShortcut(shortcut);
    bar->addWidget(button);
    return button;
}

// A tooltip of the window's own, with the button's shortcut.
QString WithShortcut(const QString& tip, const QKeySequence& shortcut)
{
    return QStringLiteral("%1 (%2)").arg(tip, shortcut.toString(QKeySequence::NativeText));
}

// A text stored with Windows line ends ("\r\n"), as a label or a tooltip shows it.
QString PlainLines(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The error's own text on one line, for the transcript.
QString OneLine(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.trimmed();
}

// The shortcuts of the toolbar's commands.
constexpr QKeyCombination DiscoverKey(Qt::Key_F5);
constexpr QKeyCombination OpenKey(Qt::CTRL | Qt::Key_O);
constexpr QKeyCombination DownloadKey(Qt::CTRL | Qt::Key_D);
constexpr QKeyCombination QuitKey(Qt::CTRL | Qt::Key_Q);

void ToolbarSpacer(QToolBar* bar)
{
    auto* spacer = new QWidget(bar);
    spacer->setFixedSize(8, 64);
    bar->addWidget(spacer);
}

// A menu item shows "&" literally: the names are the packages', not mnemonics.
QString MenuCaption(const QString& name)
{
    // "R&D" becomes "R&&D", which the menu shows as "R&D". A tab becomes a space because Qt puts
    // what follows a tab into the shortcut column. The untouched name stays in FEmbeddedNames.
    QString caption = name;
    caption.replace(QLatin1Char('&'), QStringLiteral("&&")).replace(QLatin1Char('\t'), QLatin1Char(' '));
    return caption;
}

} // namespace

const QString TFormZelkLoader::OpenHintText = QStringLiteral(
    "Select file to load \r\nOR\r\nClick the arrow to select a file or\r\nimage that is built into this program");

const QStringList TFormZelkLoader::OpenFileFilters{
    QStringLiteral("Firmware and Binary Files (*.s37 *.bin)"),
    QStringLiteral("Web Pages and Images (*.png *.jpg *.hml *.html *.ico)"),
    QStringLiteral("Zip Files (*.zip)"),
    QStringLiteral("Peripheral Firmware (*.4xe)"),
    QStringLiteral("All Files (*)"),
};

TFormZelkLoader::TFormZelkLoader(LoaderOptions options, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                              | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_options(std::move(options)), m_worker(std::make_unique<WorkerThread>())
{
    m_device = new DeviceWorker(
        *m_worker, [this](OperatorMessageKind kind, const QString& text) { ShowOperatorMessage(kind, text); }, this);
    m_device->SetRestartWait(m_options.Restart);
    connect(m_device, &DeviceWorker::Progress, this, &TFormZelkLoader::ShowProgress);
    connect(m_device, &DeviceWorker::Marquee, this, &TFormZelkLoader::SetMarquee);
    connect(m_device, &DeviceWorker::FileStarted, this, &TFormZelkLoader::ShowFileName);
    connect(m_device, &DeviceWorker::TranscriptLine, this, &TFormZelkLoader::AddTranscriptLine);
    connect(m_device, &DeviceWorker::BusyChanged, this, &TFormZelkLoader::UpdateCommands);
    CreateControls();
    m_jobStatus = new JobStatusDisplay(m_device->Watch(), lblProgress, pbProgress, this);
    connect(m_device, &DeviceWorker::BusyChanged, this, [this](bool busy) {
        if (busy) {
            // A new job: Cancel is at hand again.
            m_cancelRequested = false;
            UpdateCommands();
            m_jobStatus->JobStarted();
        } else {
            m_jobStatus->JobEnded();
        }
    });
    connect(m_device, &DeviceWorker::StageReached, m_jobStatus, &JobStatusDisplay::Refresh);
    FormCreate();
}

// The explicit order matters. A QObject's children are destroyed after the class's own members, so
// a device left to its parent would outlive the worker thread it needs.
TFormZelkLoader::~TFormZelkLoader()
{
    // The device's connection is closed on the worker thread before the thread ends.
    delete m_device;
    // JobRunning tests this pointer, so a call during the rest of the teardown finds no job
    // instead of a deleted object.
    m_device = nullptr;
    m_worker.reset();
}

void TFormZelkLoader::CreateControls()
{
    setObjectName(QStringLiteral("FormZelkLoader"));
    setWindowTitle(ProgramTitle);
    setWindowIcon(Glyphs::Program());
    setFont(TahomaFont(11));
    setContextMenuPolicy(Qt::PreventContextMenu);

    RzToolbar = new QToolBar(this);
    RzToolbar->setObjectName(QStringLiteral("RzToolbar"));
    RzToolbar->setMovable(false);
    RzToolbar->setFloatable(false);
    RzToolbar->toggleViewAction()->setVisible(false);
    RzToolbar->setIconSize(QSize(32, 32));
    addToolBar(Qt::TopToolBarArea, RzToolbar);

    btnDiscover = AddToolbarButton(RzToolbar, "btnDiscover", QStringLiteral("Zelk"), Glyphs::Discover(), DiscoverKey);
    btnDiscover->setToolTip(WithShortcut(QStringLiteral("Choose the Zelk to work with"), DiscoverKey));
    ToolbarSpacer(RzToolbar);
    btnOpen = AddToolbarButton(RzToolbar, "btnOpen", QStringLiteral("Open"), Glyphs::Open(), OpenKey);
    btnOpen->setToolTip(PlainLines(OpenHintText));
    pmOpen = new QMenu(btnOpen);
    pmOpen->setObjectName(QStringLiteral("pmOpen"));
    btnOpen->setMenu(pmOpen);
    btnOpen->setPopupMode(QToolButton::MenuButtonPopup);
    ToolbarSpacer(RzToolbar);
    btnDefaultsZelk = AddToolbarButton(RzToolbar, "btnDefaultsZelk", QStringLiteral("Default"), Glyphs::Defaults());
    btnDefaultsZelk->setToolTip(QStringLiteral("Reset the Zelk to its factory defaults"));
    ToolbarSpacer(RzToolbar);
    btnImage = AddToolbarButton(RzToolbar, "btnImage", QStringLiteral("Image"), Glyphs::Image());
    btnImage->setToolTip(QStringLiteral("Show or hide the LCD panel picture"));
    ToolbarSpacer(RzToolbar);
    btnDownload =
        AddToolbarButton(RzToolbar, "btnDownload", QStringLiteral("Download"), Glyphs::Download(), DownloadKey);
    btnDownload->setToolTip(WithShortcut(QStringLiteral("Load the selection into the Zelk"), DownloadKey));
    ToolbarSpacer(RzToolbar);
    btnSite = AddToolbarButton(RzToolbar, "btnSite", QStringLiteral("Site"), Glyphs::Site());
    btnSite->setToolTip(QStringLiteral("Commission a whole site: many Zelks at once"));
    connect(btnSite, &QToolButton::clicked, this, [this] { Run(&TFormZelkLoader::btnSiteClick); });
    ToolbarSpacer(RzToolbar);
    btnQuit = AddToolbarButton(RzToolbar, "btnQuit", QStringLiteral("Quit"), Glyphs::Quit(), QuitKey);
    btnQuit->setToolTip(WithShortcut(QStringLiteral("Close the program"), QuitKey));

    connect(btnDiscover, &QToolButton::clicked, this, [this] { Run(&TFormZelkLoader::btnDiscoverClick); });
    connect(btnOpen, &QToolButton::clicked, this, [this] { Run(&TFormZelkLoader::btnOpenFileClick); });
    connect(btnDefaultsZelk, &QToolButton::clicked, this, [this] { Run(&TFormZelkLoader::btnDefaultsZelkClick); });
    connect(btnImage, &QToolButton::clicked, this, [this] { Run(&TFormZelkLoader::btnImageClick); });
    connect(btnDownload, &QToolButton::clicked, this, [this] { Run(&TFormZelkLoader::btnDownloadClick); });
    connect(btnQuit, &QToolButton::clicked, this, [this] { Run(&TFormZelkLoader::btnQuitClick); });
    connect(pmOpen, &QMenu::triggered, this, [this](QAction* item) {
        try {
            mniEmbeddedFWClick(item);
        } catch (...) {
            Report(std::current_exception());
        }
    });

    // The content scrolls only when the screen is too small for the window.
    m_scroll = new ContentScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("sbxMain"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setWidgetResizable(true);
    setCentralWidget(m_scroll);
    auto* central = new QWidget(m_scroll);
    central->setObjectName(QStringLiteral("pnlMain"));

    grpFile = new QGroupBox(QStringLiteral("Selected File"), central);
    grpFile->setObjectName(QStringLiteral("grpFile"));
    chkIsZelkFirmwareUpdate = new ReadOnlyCheckBox(QStringLiteral("This is an Zelk firmware update image"), grpFile);
    chkIsZelkFirmwareUpdate->setObjectName(QStringLiteral("chkIsZelkFirmwareUpdate"));
    chkIsPeripheralFirmwareUpdate =
        new ReadOnlyCheckBox(QStringLiteral("This is an Zelk peripheral firmware update"), grpFile);
    chkIsPeripheralFirmwareUpdate->setObjectName(QStringLiteral("chkIsPeripheralFirmwareUpdate"));
    lblFileName = new ElidedLabel(QString(), grpFile);
    lblFileName->setObjectName(QStringLiteral("lblFileName"));
    lblFileName->setAccessibleDescription(QStringLiteral("Selected file"));
    auto* fileLayout = new QVBoxLayout(grpFile);
    fileLayout->addWidget(chkIsZelkFirmwareUpdate);
    fileLayout->addWidget(chkIsPeripheralFirmwareUpdate);
    fileLayout->addWidget(lblFileName);

    grpProperties = new QGroupBox(QStringLiteral("Current Properties"), central);
    grpProperties->setObjectName(QStringLiteral("grpProperties"));
    auto* propertiesLayout = new QGridLayout(grpProperties);
    propertiesLayout->setColumnStretch(1, 1);
    propertiesLayout->setHorizontalSpacing(12);
    auto property = [&](int row, const char* promptName, const QString& prompt, const char* name) {
        auto* promptLabel = new QLabel(prompt, grpProperties);
        promptLabel->setObjectName(QLatin1String(promptName));
        auto* value = new ElidedLabel(NoValue, grpProperties);
        value->setObjectName(QLatin1String(name));
        // Read out as its value, described by its prompt.
        QString accessible = prompt;
        value->setAccessibleDescription(accessible.remove(QLatin1Char(':')));
        propertiesLayout->addWidget(promptLabel, row, 0);
        propertiesLayout->addWidget(value, row, 1);
        return value;
    };
    lblIP = property(0, "lblIPPrompt", QStringLiteral("IP Address"), "lblIP");
    lblFirmwareVersion =
        property(1, "lblFirmwareVersionPrompt", QStringLiteral("Firmware Version:"), "lblFirmwareVersion");
    lblSerialNumber = property(2, "lblSerialNumberPrompt", QStringLiteral("Serial Number:"), "lblSerialNumber");
    lblEthernetMAC = property(3, "lblEthernetMACPrompt", QStringLiteral("Ethernet MAC Address:"), "lblEthernetMAC");
    lblName = property(4, "lblNamePrompt", QStringLiteral("Name:"), "lblName");

    lblProgress = new QLabel(QStringLiteral("Progress:"), central);
    lblProgress->setObjectName(QStringLiteral("lblProgress"));
    pbProgress = new QProgressBar(central);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setAccessibleName(QStringLiteral("Progress"));
    pbProgress->setRange(0, 100);
    pbProgress->setValue(0);
    pbProgress->setTextVisible(false);
    pbProgress->setFixedHeight(18);
    lblProgress->setBuddy(pbProgress);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), central);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setToolTip(QStringLiteral("Stop the job running on the Zelk"));
    btnCancel->setAutoDefault(false);
    btnCancel->setEnabled(false);
    connect(btnCancel, &QPushButton::clicked, this, [this] { Run(&TFormZelkLoader::btnCancelClick); });

    mmoTranscript = new QPlainTextEdit(central);
    mmoTranscript->setObjectName(QStringLiteral("mmoTranscript"));
    mmoTranscript->setAccessibleName(QStringLiteral("Transcript"));
    mmoTranscript->setReadOnly(true);
    // The operator can select and copy the transcript.
    mmoTranscript->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    mmoTranscript->setTabChangesFocus(true);
    mmoTranscript->setFixedHeight(190);

    lblProgramVersionPrompt = new QLabel(QStringLiteral("Program Version:"), central);
    lblProgramVersionPrompt->setObjectName(QStringLiteral("lblProgramVersionPrompt"));
    lblProgramVersion = new QLabel(QStringLiteral("TBD"), central);
    lblProgramVersion->setObjectName(QStringLiteral("lblProgramVersion"));
    lblProgramVersion->setTextFormat(Qt::PlainText);
    // Read out as its value, described by its prompt.
    lblProgramVersion->setAccessibleDescription(QStringLiteral("Program Version"));

    pnlImage = CreateImagePanel();

    auto* left = new QVBoxLayout;
    left->addWidget(grpFile);
    left->addWidget(grpProperties);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(lblProgress);
    progressRow->addWidget(pbProgress, 1);
    progressRow->addWidget(btnCancel);
    left->addLayout(progressRow);
    left->addWidget(mmoTranscript);
    auto* versionRow = new QHBoxLayout;
    versionRow->addWidget(lblProgramVersionPrompt);
    versionRow->addWidget(lblProgramVersion);
    versionRow->addStretch(1);
    left->addLayout(versionRow);
    left->addStretch(1);

    auto* leftPanel = new QWidget(central);
    leftPanel->setObjectName(QStringLiteral("pnlLeft"));
    leftPanel->setLayout(left);
    left->setContentsMargins(0, 0, 0, 0);
    auto* columns = new QHBoxLayout(central);
    columns->setContentsMargins(8, 4, 8, 8);
    // The panel is as wide as the toolbar above it, so no strip is left empty beside
    // the group boxes.
    leftPanel->setFixedWidth(std::max(470, RzToolbar->sizeHint().width() - 16));
    columns->setSpacing(10);
    columns->addWidget(leftPanel, 0, Qt::AlignTop);
    columns->addWidget(pnlImage, 0, Qt::AlignTop);
    // The content keeps its own size; the window fits it to the screen (FitToContent).
    columns->setSizeConstraint(QLayout::SetFixedSize);
    m_scroll->setWidget(central);
    // Whenever the content's layout changes (the image panel comes or goes, the preview
    // changes its size), the window is fitted again once the layout has settled.
    central->installEventFilter(this);
    setAcceptDrops(true);
}

void TFormZelkLoader::FormCreate()
{
    FDeviceIP.clear();
    FEmbeddedName.clear();
    FFileName.clear();
    lblProgramVersion->setText(GetProgramVersion());

    FEmbedding = m_options.ProgramPath.isEmpty() ? std::make_unique<CFirmwareEmbedding>()
                                                 : std::make_unique<CFirmwareEmbedding>(m_options.ProgramPath);
    FEmbeddedNames = FEmbedding->GetFirmwareList();
    for (qsizetype i = 0; i < FEmbeddedNames.size(); ++i) {
        QAction* item = pmOpen->addAction(MenuCaption(FEmbeddedNames[i]));
        item->setObjectName(QStringLiteral("mniEmbeddedFW%1").arg(i));
        item->setData(static_cast<int>(i));
        item->setCheckable(true);
    }
    pnlImage->hide();
    UpdateCommands();
    FitToContent();
}

// Takes a pointer to a member function, so one try block serves the toolbar commands and the
// start-up work. An exception of whatever type ends in the reporter's dialog, and the window goes
// on running.
void TFormZelkLoader::Run(void (TFormZelkLoader::*handler)())
{
    try {
        (this->*handler)();
    } catch (...) {
        Report(std::current_exception());
    }
}

void TFormZelkLoader::Report(std::exception_ptr error)
{
    ReportException(error, this);
}

bool TFormZelkLoader::JobRunning() const
{
    // The null test covers the destructor, which clears the pointer before the rest of the window
    // is gone.
    return m_device && m_device->Busy();
}

void TFormZelkLoader::ShowProgress(int value)
{
    if (value != pbProgress->value())
        pbProgress->setValue(value);
}

void TFormZelkLoader::SetMarquee(bool on)
{
    // The range 0 to 0 is Qt's endless bar. Switching back has to restore both the range and a
    // value, so a finished marquee leaves an empty bar at 0 of 100.
    if (on) {
        pbProgress->setRange(0, 0);
    } else {
        pbProgress->setRange(0, 100);
        pbProgress->setValue(0);
    }
}

void TFormZelkLoader::ShowFileName(const QString& text)
{
    lblFileName->setText(text);
}

void TFormZelkLoader::AddTranscriptLine(const QString& text)
{
    mmoTranscript->appendPlainText(text);
}

void TFormZelkLoader::UpdateCommands()
{
    const bool idle = !JobRunning() && !SiteWorking();
    const bool imageMode = !pnlImage->isHidden();
    const bool device = !FDeviceIP.isEmpty();
    // In image mode there is something to send once a picture is loaded.
    const bool source = imageMode ? m_imagePanel->HasPicture() : !FEmbeddedName.isEmpty() || !FFileName.isEmpty();
    btnOpen->setEnabled(idle && !imageMode);
    pmOpen->setEnabled(idle);
    btnDefaultsZelk->setEnabled(idle && device);
    btnDownload->setEnabled(idle && device && source);
    btnDiscover->setEnabled(idle);
    btnImage->setEnabled(idle);
    btnCancel->setEnabled(!idle && !m_cancelRequested && !m_closeWhenIdle);
}

void TFormZelkLoader::ClassifySelection(const QString& name)
{
    // The leading :: reaches the free function; the bare name would find this member instead.
    const SelectionKind kind = ::ClassifySelection(name);
    chkIsZelkFirmwareUpdate->setChecked(kind.DeviceFirmware);
    chkIsPeripheralFirmwareUpdate->setChecked(kind.PeripheralFirmware);
}

void TFormZelkLoader::SetBusyCursor(bool on)
{
    // Qt keeps override cursors on a stack, so one set must be matched by exactly one restore. The
    // flag makes repeated calls harmless: a second "off" does not take away a cursor that
    // something else has set.
    if (on == m_busyCursor)
        return;
    m_busyCursor = on;
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TFormZelkLoader::ShowOperatorMessage(OperatorMessageKind kind, const QString& text)
{
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const bool failure = kind == OperatorMessageKind::ExtractionError;
    if (failure)
        shown = WithHint(shown, HintFor(ErrorKind::ExtractionFailed));
    const QMessageBox::Icon icon = failure ? QMessageBox::Warning : QMessageBox::Information;
    auto* box = new QMessageBox(icon, ProgramTitle, shown, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("OperatorMessage"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    m_operatorBox = box;
    {
        NormalCursorWhileOpen cursor;
        box->exec();
    }
    delete box;
}

void TFormZelkLoader::ForgetDevice()
{
    m_device->ForgetDevice();
    FDeviceIP.clear();
    m_properties = {};
    ClearPropertyLabels();
}

void TFormZelkLoader::ClearPropertyLabels()
{
    for (ElidedLabel* label : {lblIP, lblFirmwareVersion, lblEthernetMAC, lblSerialNumber, lblName})
        label->setText(NoValue);
}

void TFormZelkLoader::ShowProperties(const DeviceWorker::Properties& properties)
{
    m_properties = properties;
    lblIP->setText(FDeviceIP);
    lblEthernetMAC->setText(properties.MacAddress);
    lblFirmwareVersion->setText(properties.FirmwareVersion);
    lblSerialNumber->setText(CConversions::SerialNumberToText(properties.SerialNumber));
    lblName->setText(properties.Name);
}

void TFormZelkLoader::btnCancelClick()
{
    if (!JobRunning() || m_cancelRequested)
        return;
    m_cancelRequested = true;
    m_device->Cancel();
    UpdateCommands();
}

bool TFormZelkLoader::Cancelled(std::exception_ptr error, const QString& line)
{
    if (!DeviceWorker::IsCancellation(error))
        return false;
    if (m_cancelRequested && !line.isEmpty())
        AddTranscriptLine(line);
    return true;
}

void TFormZelkLoader::btnDiscoverClick()
{
    TFormSelectIP dialog(*m_worker, m_options.DiscoveryDestinations, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    FDeviceIP = dialog.GetIP();
    m_properties = {};
    ClearPropertyLabels();
    // The old connection is closed, and the new one opened, on the worker thread.
    m_device->ChooseDevice(FDeviceIP, [this](std::exception_ptr error, const DeviceWorker::Properties& properties) {
        if (m_closeWhenIdle) {
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
            return;
        }
        if (error) {
            const QString ip = FDeviceIP;
            ForgetDevice();
            UpdateCommands();
            if (Cancelled(error, QStringLiteral("Cancelled: connecting to %1 was stopped; no Zelk is chosen.").arg(ip)))
                return;
            try {
                std::rethrow_exception(error);
            } catch (const CException& e) {
                ShowMessage(this, WithHint(e.Message(), HintFor(error)), QMessageBox::Warning);
            } catch (...) {
                Report(std::current_exception());
            }
        } else {
            ShowProperties(properties);
            UpdateCommands();
        }
    });
    UpdateCommands();
}

void TFormZelkLoader::btnOpenFileClick()
{
    QFileDialog dlgSelectFile(this);
    dlgSelectFile.setObjectName(QStringLiteral("dlgSelectFile"));
    dlgSelectFile.setFileMode(QFileDialog::ExistingFile);
    dlgSelectFile.setAcceptMode(QFileDialog::AcceptOpen);
    dlgSelectFile.setNameFilters(OpenFileFilters);
    if (!m_lastFolder.isEmpty())
        dlgSelectFile.setDirectory(m_lastFolder);
    {
        NormalCursorWhileOpen cursor;
        if (dlgSelectFile.exec() != QDialog::Accepted || dlgSelectFile.selectedFiles().isEmpty())
            return;
    }
    FFileName = dlgSelectFile.selectedFiles().constFirst();
    // The chosen file's own folder, also when its path was typed.
    m_lastFolder = QFileInfo(FFileName).absolutePath();
    FEmbeddedName.clear();
    const QString name = QFileInfo(FFileName).fileName();
    lblFileName->setText(QStringLiteral("File: ") + name);
    ClassifySelection(name);
    UpdateCommands();
}

void TFormZelkLoader::mniEmbeddedFWClick(QAction* item)
{
    const int index = item->data().toInt();
    // The menu can still be open when a job begins, so the state is tested here too, along with
    // the index, before the list is read.
    if (JobRunning() || index < 0 || index >= FEmbeddedNames.size())
        return;
    // The items are checkable one by one, so the marks are cleared by hand to make them work like
    // radio buttons.
    for (QAction* other : pmOpen->actions())
        other->setChecked(false);
    item->setChecked(true);
    FEmbeddedName = FEmbeddedNames[index];
    FFileName.clear();
    lblFileName->setText(QStringLiteral("Embedded: ") + FEmbeddedName);
    ClassifySelection(FEmbeddedName);
    UpdateCommands();
}

void TFormZelkLoader::btnDefaultsZelkClick()
{
    if (FDeviceIP.isEmpty() || JobRunning())
        return;
    // Which device is meant, under the question.
    const QString question = CLoad::FactoryResetQuestionText
                             + QStringLiteral("\n\nAddress: %1\nName: %2\nMAC: %3")
                                   .arg(FDeviceIP, m_properties.Name, m_properties.MacAddress);
    if (!AskYesNo(this, question, QMessageBox::Warning, QMessageBox::Yes))
        return;
    SetBusyCursor(true);
    m_device->FactoryReset([this, ip = FDeviceIP](std::exception_ptr error) {
        // Another job on this PC has the device: nothing was done, it stays chosen.
        if (KindOf(error) == ErrorKind::DeviceBusy) {
            SetBusyCursor(false);
            UpdateCommands();
            ShowMessage(this, WithHint(ExceptionText(error), HintFor(error)), QMessageBox::Warning);
            if (m_closeWhenIdle)
                QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
            return;
        }
        if (error && !Cancelled(error, CancelledLine(ip, m_device->Watch().LeftWith()))) {
            try {
                std::rethrow_exception(error);
            } catch (const CException& e) {
                ShowMessage(
                    this,
                    WithHint(QStringLiteral("An error occurred. During restore\nto defaults this can commonly be "
                                            "due\nto not waiting long enough for the\nZelk to resolve its IP "
                                            "address, which\nmay have changed after loading new firmware.\n\n"
                                            "Please try to discover the Zelk again and then\ndo the reset to "
                                            "factory defaults again.\n\nThe error is:\n")
                                 + e.Message(),
                             FactoryResetHint(KindOf(error))),
                    QMessageBox::Warning);
            } catch (...) {
                Report(std::current_exception());
            }
        }
        // The device's address may have changed: the operator chooses it again.
        SetBusyCursor(false);
        ForgetDevice();
        UpdateCommands();
        if (m_closeWhenIdle)
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    });
    UpdateCommands();
}

void TFormZelkLoader::btnImageClick()
{
    if (JobRunning())
        return;
    if (pnlImage->isHidden()) {
        pnlImage->show();
        chkIsZelkFirmwareUpdate->setChecked(false);
        // The panel's picture counts as a peripheral load, and the download plan takes this from
        // the box. A file chosen earlier stays selected beneath the panel.
        chkIsPeripheralFirmwareUpdate->setChecked(true);
        ImagePanelShown();
    } else {
        pnlImage->hide();
        chkIsZelkFirmwareUpdate->setChecked(false);
        chkIsPeripheralFirmwareUpdate->setChecked(false);
        // Leaving image mode also drops a file or built-in image chosen before, so Download stays
        // off until a new choice is made.
        FFileName.clear();
        FEmbeddedName.clear();
        lblFileName->clear();
    }
    UpdateCommands();
    FitToContent();
}

void TFormZelkLoader::FitToContent()
{
    const QScreen* screen = windowHandle() && windowHandle()->screen() ? windowHandle()->screen() : this->screen();
    if (screen)
        FitToScreen(screen->availableGeometry());
}

void TFormZelkLoader::FitToScreen(const QRect& available)
{
    // The content's size as it is now (the image panel shown or hidden).
    if (QLayout* content = m_scroll->widget()->layout())
        content->activate();
    m_scroll->updateGeometry();
    if (layout()) {
        layout()->invalidate();
        layout()->activate();
    }
    // The least the window may be made when it must be smaller than its content.
    const QSize smallest(RzToolbar->minimumSizeHint().width() + 40, 240);
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_scroll);
    const WindowFit fit = ::FitToScreen(sizeHint(), FrameAround(*this), available.size(), smallest, scrollBar);
    // Scroll bars only where the content is larger than the window: a window of the
    // content's size never shows them, whatever size the viewport passed through
    // while the window system framed it (Windows' would stay).
    const Qt::ScrollBarPolicy bars = fit.Fixed() ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    m_scroll->setHorizontalScrollBarPolicy(bars);
    m_scroll->setVerticalScrollBarPolicy(bars);
    if (fit.Fixed()) {
        setFixedSize(fit.size);
    } else {
        setMinimumSize(fit.minimum);
        setMaximumSize(fit.maximum);
        resize(fit.size);
    }
    KeepInside(*this, available);
}

bool TFormZelkLoader::eventFilter(QObject* watched, QEvent* event)
{
    if (m_scroll && watched == m_scroll->widget() && event->type() == QEvent::LayoutRequest && !m_fitPending) {
        m_fitPending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_fitPending = false;
                FitToContent();
            },
            Qt::QueuedConnection);
    }
    return QMainWindow::eventFilter(watched, event);
}

void TFormZelkLoader::WatchScreen()
{
    // Another screen, or another scale or free area of this one, fits the window anew.
    QWindow* window = windowHandle();
    if (!window)
        return;
    const auto watch = [this](QScreen* screen) {
        if (!screen)
            return;
        connect(screen, &QScreen::availableGeometryChanged, this, &TFormZelkLoader::FitToContent, Qt::UniqueConnection);
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, &TFormZelkLoader::FitToContent,
                Qt::UniqueConnection);
    };
    watch(window->screen());
    connect(window, &QWindow::screenChanged, this, [this, watch](QScreen* screen) {
        watch(screen);
        FitToContent();
    });
}

void TFormZelkLoader::btnDownloadClick()
{
    if (FDeviceIP.isEmpty() || JobRunning())
        return;
    UpdateCommands();
    SetBusyCursor(true);
    // Every way out before the job starts restores the cursor; the job's end does after.
    struct CursorGuard
    {
        TFormZelkLoader* window;
        bool release = true;
        ~CursorGuard()
        {
            if (release)
                window->SetBusyCursor(false);
        }
    } cursor{this};
    mmoTranscript->clear();

    DownloadSelection selection;
    selection.imagePanelVisible = !pnlImage->isHidden();
    selection.fileName = FFileName;
    selection.embeddedName = FEmbeddedName;
    selection.peripheralChecked = chkIsPeripheralFirmwareUpdate->isChecked();

    QString channel;
    if (NeedsVersionGateAndChannel(selection)) {
        if (!PeripheralLoadsSupported(m_properties.FirmwareVersion)) {
            ShowMessage(this, WithHint(PeripheralVersionRefusedText, HintFor(ErrorKind::VersionGate)),
                        QMessageBox::Warning);
            return;
        }
        QInputDialog prompt(this);
        prompt.setObjectName(QStringLiteral("SelectChannel"));
        prompt.setWindowTitle(QStringLiteral("Select Channel"));
        prompt.setLabelText(QStringLiteral("Enter the Zelk Channel number (0..3) where the peripheral is connected"));
        prompt.setInputMode(QInputDialog::TextInput);
        prompt.setTextValue(InitialChannelText);
        {
            NormalCursorWhileOpen normal;
            if (prompt.exec() != QDialog::Accepted)
                return;
        }
        const QString entry = prompt.textValue();
        if (!IsValidChannel(entry)) {
            cursor.release = false;
            SetBusyCursor(false);
            ShowMessage(this, WithHint(BadChannelText, BadChannelHint), QMessageBox::Warning);
            return;
        }
        channel = entry;
    }

    const DownloadPlan plan = PlanDownload(selection);
    std::unique_ptr<QIODevice> stream;
    switch (plan.source) {
    case DownloadSource::Image: {
        auto buffer = std::make_unique<QBuffer>();
        buffer->open(QIODevice::ReadWrite);
        AddTranscriptLine(QStringLiteral("Converting image to LCD panel format."));
        ConvertImageToGCI(*buffer);
        AddTranscriptLine(QStringLiteral("Starting transfer to LCD panel."));
        buffer->seek(0);
        stream = std::move(buffer);
        break;
    }
    case DownloadSource::File: {
        auto file = std::make_unique<QFile>(FFileName);
        if (!file->open(QIODevice::ReadOnly))
            throw CException(
                QStringLiteral("FormMain: Cannot open the file \"%1\": %2").arg(FFileName, file->errorString()),
                ErrorKind::FileUnreadable);
        stream = std::move(file);
        break;
    }
    case DownloadSource::Embedded: stream = FEmbedding->GetFirmwareStream(FEmbeddedName); break;
    }

    cursor.release = false;
    const DownloadSource source = plan.source;
    auto done = [this, source](std::exception_ptr error) {
        SetBusyCursor(false);
        UpdateCommands();
        if (m_closeWhenIdle) {
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
            return;
        }
        DownloadEnded(source, error);
    };
    if (plan.job == DownloadJobKind::Peripheral) {
        m_device->LoadPeripheral(std::move(stream), channel, plan.name, std::move(done));
    } else {
        m_device->LoadFirmware(
            std::move(stream), plan.name,
            [this, done](std::exception_ptr error, const std::optional<DeviceWorker::Properties>& after) {
                // The device answered again after its update: what it reports now.
                if (after && !FDeviceIP.isEmpty())
                    ShowProperties(*after);
                done(error);
            });
    }
    UpdateCommands();
}

void TFormZelkLoader::DownloadEnded(DownloadSource source, std::exception_ptr error)
{
    if (!error)
        return;
    // The bar does not stay where the job left it.
    SetMarquee(false);
    const CJobWatch& watch = m_device->Watch();
    if (Cancelled(error, CancelledLine(FDeviceIP, watch.LeftWith())))
        return;
    // What failed and why, in the transcript, before the error is reported.
    const QString hint = HintFor(error, watch.Sending());
    const ErrorAdvice advice = AdviceFor(KindOf(error), watch.Sending());
    AddTranscriptLine(QStringLiteral("Download failed: ")
                      + OneLine(ActionableText(FDeviceIP, ExceptionText(error), advice)));
    try {
        try {
            std::rethrow_exception(error);
        } catch (const CException&) {
            RaiseDownloadFailure(source, std::current_exception());
        }
    } catch (...) {
        ReportException(std::current_exception(), this, hint);
    }
}

void TFormZelkLoader::btnQuitClick()
{
    // Goes through closeEvent, so Quit asks the same question as the title bar's close button
    // while a job is running.
    close();
}

void TFormZelkLoader::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The start-up work runs once the window is on the screen.
    if (!m_started) {
        m_started = true;
        FitToContent();
        WatchScreen();
        // Once the window system has framed the window, its frame is known.
        QMetaObject::invokeMethod(this, &TFormZelkLoader::FitToContent, Qt::QueuedConnection);
        QMetaObject::invokeMethod(
            this, [this] { Run(&TFormZelkLoader::Startup); }, Qt::QueuedConnection);
    }
}

void TFormZelkLoader::Startup()
{
    if (!CheckSingleInstance())
        m_terminate = true;
    // The command line is examined in every case, also when the program is to end.
    try {
        // It has its own try block although Run would catch the error too: the test of m_terminate
        // below must still be reached when the command line fails.
        ProcessCommandLine();
    } catch (...) {
        Report(std::current_exception());
    }
    if (m_terminate)
        close();
}

bool TFormZelkLoader::CheckSingleInstance()
{
    FMutex = std::make_unique<SingleInstanceLock>();
    switch (FMutex->Acquire()) {
    case SingleInstanceLock::Result::Acquired: return true;
    case SingleInstanceLock::Result::HeldByAnother:
        ShowMessage(this,
                    QStringLiteral("It appears that the Zelk Loader is already running.\n\nUse of multiple instances "
                                   "of the Loader is not desirable.\n\nThis instance will now terminate.\n"),
                    QMessageBox::Warning);
        return false;
    case SingleInstanceLock::Result::Failed: break;
    }
    // Where the lock is kept, for what to try.
    const QString folder = SingleInstanceLock::DefaultFolder();
    const QString hint = folder.isEmpty()
                             ? QStringLiteral("Start the program again; if this comes back, restart the PC.")
                             : QStringLiteral("Check that %1 can be written, then start the program again.")
                                   .arg(QDir::toNativeSeparators(folder));
    ShowMessage(this, WithHint(QStringLiteral("Unable to create execution Mutex. Giving up."), hint),
                QMessageBox::Critical);
    return false;
}

void TFormZelkLoader::ProcessCommandLine()
{
    WindowPatchOperations operations(FMutex.get());
    FEmbedding->SetPatchOperations(&operations);
    // Takes the operations out of the store again on every way out, exceptions included. It is
    // declared after them and so destroyed before them, which keeps the store from holding a
    // pointer to a dead object.
    struct Restore
    {
        CFirmwareEmbedding* store;
        ~Restore() { store->SetPatchOperations(nullptr); }
    } restore{FEmbedding.get()};
    const bool end = FEmbedding->ProcessCommandLine(
        m_options.CommandLine, [this](const QString& text) { ShowMessage(this, text); },
        [] { QCoreApplication::processEvents(); });
    // The flag is set but not cleared here, so a false result does not undo the decision made
    // after the single-instance check.
    if (end)
        m_terminate = true;
}

void TFormZelkLoader::closeEvent(QCloseEvent* event)
{
    if (JobRunning()) {
        event->ignore();
        if (!m_closeWhenIdle
            && !AskYesNo(
                this, QStringLiteral("A job is still running on the Zelk.\n\nClose the program and interrupt the job?"),
                QMessageBox::Question, QMessageBox::No))
            return;
        // The job stops at its next wait; the window closes once it has unwound.
        m_closeWhenIdle = true;
        UpdateCommands();
        if (m_operatorBox)
            m_operatorBox->reject();
        m_device->Cancel();
        return;
    }
    FMutex.reset();
    event->accept();
}

void TFormZelkLoader::dragEnterEvent(QDragEnterEvent* event)
{
    // Without this the drag is refused and no drop event follows. Plain text and other content
    // without URLs is turned away.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TFormZelkLoader::dropEvent(QDropEvent* event)
{
    const QStringList paths = ImagePanel::DroppedLocalFiles(event->mimeData());
    event->acceptProposedAction();
    // Qt calls this method directly, so the exception has to be stopped here; Run cannot serve
    // because the paths must be passed on.
    try {
        WMDropFiles(paths);
    } catch (...) {
        Report(std::current_exception());
    }
}

#include "FormMain.h"

#include "Controls.h"
#include "DeviceWorker.h"
#include "ExceptionReporter.h"
#include "Fonts.h"
#include "FormSelectIP.h"
#include "Glyphs.h"
#include "ImagePanel.h"
#include "Messages.h"
#include "SingleInstance.h"
#include "WorkerThread.h"

#include "common/CException.h"
#include "device/CConversions.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CPatchOperations.h"
#include "embedding/VersionInfo.h"
#include "load/CLoad.h"
#include "load/DownloadRules.h"
#include "load/FileKinds.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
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
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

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
        if (m_lock)
            m_lock->Release();
        CPatchOperations::StartProcess(program, arguments);
    }
    void EndProcess() override {}

private:
    SingleInstanceLock* m_lock;
};

QToolButton* ToolbarButton(QToolBar* bar, const char* name, const QString& caption, const QIcon& glyph)
{
    auto* button = new QToolButton(bar);
    button->setObjectName(QLatin1String(name));
    button->setText(caption);
    button->setIcon(glyph);
    button->setIconSize(QSize(32, 32));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setFixedSize(64, 64);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::TabFocus);
    bar->addWidget(button);
    return button;
}

void ToolbarSpacer(QToolBar* bar)
{
    auto* spacer = new QWidget(bar);
    spacer->setFixedSize(8, 64);
    bar->addWidget(spacer);
}

// A menu item shows "&" literally: the names are the packages', not mnemonics.
QString MenuCaption(const QString& name)
{
    QString caption = name;
    caption.replace(QLatin1Char('&'), QStringLiteral("&&")).replace(QLatin1Char('\t'), QLatin1Char(' '));
    return caption;
}

} // namespace

TFormZelkLoader::TFormZelkLoader(LoaderOptions options, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                              | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_options(std::move(options)), m_worker(std::make_unique<WorkerThread>())
{
    m_device = new DeviceWorker(
        *m_worker, [this](OperatorMessageKind kind, const QString& text) { ShowOperatorMessage(kind, text); }, this);
    connect(m_device, &DeviceWorker::Progress, this, &TFormZelkLoader::ShowProgress);
    connect(m_device, &DeviceWorker::Marquee, this, &TFormZelkLoader::SetMarquee);
    connect(m_device, &DeviceWorker::FileStarted, this, &TFormZelkLoader::ShowFileName);
    connect(m_device, &DeviceWorker::TranscriptLine, this, &TFormZelkLoader::AddTranscriptLine);
    connect(m_device, &DeviceWorker::BusyChanged, this, &TFormZelkLoader::UpdateCommands);
    CreateControls();
    FormCreate();
}

TFormZelkLoader::~TFormZelkLoader()
{
    // The device's connection is closed on the worker thread before the thread ends.
    delete m_device;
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

    btnDiscover = ToolbarButton(RzToolbar, "btnDiscover", QStringLiteral("Zelk"), Glyphs::Discover());
    btnDiscover->setToolTip(QStringLiteral("Choose the Zelk to work with"));
    ToolbarSpacer(RzToolbar);
    btnOpen = ToolbarButton(RzToolbar, "btnOpen", QStringLiteral("Open"), Glyphs::Open());
    btnOpen->setToolTip(QStringLiteral("Select file to load \nOR\nClick the arrow to select a file or\n"
                                       "image that is built into this program"));
    pmOpen = new QMenu(btnOpen);
    pmOpen->setObjectName(QStringLiteral("pmOpen"));
    btnOpen->setMenu(pmOpen);
    btnOpen->setPopupMode(QToolButton::MenuButtonPopup);
    ToolbarSpacer(RzToolbar);
    btnDefaultsZelk = ToolbarButton(RzToolbar, "btnDefaultsZelk", QStringLiteral("Default"), Glyphs::Defaults());
    btnDefaultsZelk->setToolTip(QStringLiteral("Reset the Zelk to its factory defaults"));
    ToolbarSpacer(RzToolbar);
    btnImage = ToolbarButton(RzToolbar, "btnImage", QStringLiteral("Image"), Glyphs::Image());
    btnImage->setToolTip(QStringLiteral("Show or hide the LCD panel picture"));
    ToolbarSpacer(RzToolbar);
    btnDownload = ToolbarButton(RzToolbar, "btnDownload", QStringLiteral("Download"), Glyphs::Download());
    btnDownload->setToolTip(QStringLiteral("Load the selection into the Zelk"));
    ToolbarSpacer(RzToolbar);
    btnSite = ToolbarButton(RzToolbar, "btnSite", QStringLiteral("Site"), Glyphs::Site());
    btnSite->setToolTip(QStringLiteral("Commission a whole site: many Zelks at once"));
    connect(btnSite, &QToolButton::clicked, this, [this] { Run(&TFormZelkLoader::btnSiteClick); });
    ToolbarSpacer(RzToolbar);
    btnQuit = ToolbarButton(RzToolbar, "btnQuit", QStringLiteral("Quit"), Glyphs::Quit());
    btnQuit->setToolTip(QStringLiteral("Close the program"));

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

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("pnlMain"));
    setCentralWidget(central);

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

    mmoTranscript = new QPlainTextEdit(central);
    mmoTranscript->setObjectName(QStringLiteral("mmoTranscript"));
    mmoTranscript->setAccessibleName(QStringLiteral("Transcript"));
    mmoTranscript->setReadOnly(true);
    // The operator can select and copy the transcript.
    mmoTranscript->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    mmoTranscript->setFixedHeight(190);

    lblProgramVersionPrompt = new QLabel(QStringLiteral("Program Version:"), central);
    lblProgramVersionPrompt->setObjectName(QStringLiteral("lblProgramVersionPrompt"));
    lblProgramVersion = new QLabel(QStringLiteral("TBD"), central);
    lblProgramVersion->setObjectName(QStringLiteral("lblProgramVersion"));
    lblProgramVersion->setTextFormat(Qt::PlainText);
    lblProgramVersion->setAccessibleName(QStringLiteral("Program Version"));

    pnlImage = CreateImagePanel();

    auto* left = new QVBoxLayout;
    left->addWidget(grpFile);
    left->addWidget(grpProperties);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(lblProgress);
    progressRow->addWidget(pbProgress, 1);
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
    leftPanel->setFixedWidth(470);

    auto* columns = new QHBoxLayout(central);
    columns->setContentsMargins(8, 4, 8, 8);
    columns->setSpacing(10);
    columns->addWidget(leftPanel, 0, Qt::AlignTop);
    columns->addWidget(pnlImage, 0, Qt::AlignTop);

    // Not resizable: the window takes the size of its content, also as the image
    // panel comes and goes.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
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
}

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
    return m_device && m_device->Busy();
}

void TFormZelkLoader::ShowProgress(int value)
{
    if (value != pbProgress->value())
        pbProgress->setValue(value);
}

void TFormZelkLoader::SetMarquee(bool on)
{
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
    btnOpen->setEnabled(idle && !imageMode);
    pmOpen->setEnabled(idle);
    btnDefaultsZelk->setEnabled(idle && device);
    btnDownload->setEnabled(idle && device && (!FEmbeddedName.isEmpty() || !FFileName.isEmpty() || imageMode));
    btnDiscover->setEnabled(idle);
    btnImage->setEnabled(idle);
}

void TFormZelkLoader::ClassifySelection(const QString& name)
{
    const SelectionKind kind = ::ClassifySelection(name);
    chkIsZelkFirmwareUpdate->setChecked(kind.DeviceFirmware);
    chkIsPeripheralFirmwareUpdate->setChecked(kind.PeripheralFirmware);
}

void TFormZelkLoader::SetBusyCursor(bool on)
{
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
    const QMessageBox::Icon icon =
        kind == OperatorMessageKind::ExtractionError ? QMessageBox::Warning : QMessageBox::Information;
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
    lblEthernetMAC->setText(NoValue);
    lblFirmwareVersion->setText(NoValue);
    lblIP->setText(NoValue);
    lblSerialNumber->setText(NoValue);
}

void TFormZelkLoader::btnDiscoverClick()
{
    TFormSelectIP dialog(*m_worker, m_options.DiscoveryDestinations, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    FDeviceIP = dialog.GetIP();
    m_properties = {};
    lblIP->setText(NoValue);
    lblFirmwareVersion->setText(NoValue);
    lblEthernetMAC->setText(NoValue);
    lblSerialNumber->setText(NoValue);
    // The old connection is closed, and the new one opened, on the worker thread.
    m_device->ChooseDevice(FDeviceIP, [this](std::exception_ptr error, const DeviceWorker::Properties& properties) {
        if (m_closeWhenIdle) {
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
            return;
        }
        if (error) {
            ForgetDevice();
            UpdateCommands();
            if (DeviceWorker::IsCancellation(error))
                return;
            try {
                std::rethrow_exception(error);
            } catch (const CException& e) {
                ShowMessage(this, e.Message(), QMessageBox::Warning);
            } catch (...) {
                Report(std::current_exception());
            }
        } else {
            m_properties = properties;
            lblIP->setText(FDeviceIP);
            lblEthernetMAC->setText(properties.MacAddress);
            lblFirmwareVersion->setText(properties.FirmwareVersion);
            lblSerialNumber->setText(CConversions::SerialNumberToText(properties.SerialNumber));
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
    dlgSelectFile.setNameFilters({QStringLiteral("Firmware and Binary Files (*.s37 *.bin)"),
                                  QStringLiteral("Web Pages and Images (*.png *.jpg *.hml *.html *.ico)"),
                                  QStringLiteral("Zip Files (*.zip)")});
    if (!m_lastFolder.isEmpty())
        dlgSelectFile.setDirectory(m_lastFolder);
    {
        NormalCursorWhileOpen cursor;
        if (dlgSelectFile.exec() != QDialog::Accepted || dlgSelectFile.selectedFiles().isEmpty())
            return;
    }
    m_lastFolder = dlgSelectFile.directory().absolutePath();
    FFileName = dlgSelectFile.selectedFiles().constFirst();
    FEmbeddedName.clear();
    const QString name = QFileInfo(FFileName).fileName();
    lblFileName->setText(QStringLiteral("File: ") + name);
    ClassifySelection(name);
    UpdateCommands();
}

void TFormZelkLoader::mniEmbeddedFWClick(QAction* item)
{
    const int index = item->data().toInt();
    if (JobRunning() || index < 0 || index >= FEmbeddedNames.size())
        return;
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
    if (!AskYesNo(this, CLoad::FactoryResetQuestionText, QMessageBox::Warning, QMessageBox::Yes))
        return;
    SetBusyCursor(true);
    m_device->FactoryReset([this](std::exception_ptr error) {
        // Another job on this PC has the device: nothing was done, it stays chosen.
        if (KindOf(error) == ErrorKind::DeviceBusy) {
            SetBusyCursor(false);
            UpdateCommands();
            ShowMessage(this, ExceptionText(error), QMessageBox::Warning);
            if (m_closeWhenIdle)
                QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
            return;
        }
        if (error && !DeviceWorker::IsCancellation(error)) {
            try {
                std::rethrow_exception(error);
            } catch (const CException& e) {
                ShowMessage(this,
                            QStringLiteral("An error occurred. During restore\nto defaults this can commonly be due\n"
                                           "to not waiting long enough for the\nZelk to resolve its IP address, which\n"
                                           "may have changed after loading new firmware.\n\nPlease try to discover "
                                           "the Zelk again and then\ndo the reset to factory defaults again.\n\n"
                                           "The error is:\n")
                                + e.Message(),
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
        chkIsPeripheralFirmwareUpdate->setChecked(true);
        ImagePanelShown();
    } else {
        pnlImage->hide();
        chkIsZelkFirmwareUpdate->setChecked(false);
        chkIsPeripheralFirmwareUpdate->setChecked(false);
        FFileName.clear();
        FEmbeddedName.clear();
        lblFileName->clear();
    }
    UpdateCommands();
    FitToContent();
}

void TFormZelkLoader::FitToContent()
{
    if (layout())
        layout()->activate();
    adjustSize();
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
            ShowMessage(this, PeripheralVersionRefusedText, QMessageBox::Warning);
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
            ShowMessage(this, BadChannelText, QMessageBox::Warning);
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
                QStringLiteral("FormMain: Cannot open the file \"%1\": %2").arg(FFileName, file->errorString()));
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
        if (!error || DeviceWorker::IsCancellation(error))
            return;
        try {
            try {
                std::rethrow_exception(error);
            } catch (const CException&) {
                RaiseDownloadFailure(source, std::current_exception());
            }
        } catch (...) {
            Report(std::current_exception());
        }
    };
    if (plan.job == DownloadJobKind::Peripheral)
        m_device->LoadPeripheral(std::move(stream), channel, plan.name, std::move(done));
    else
        m_device->LoadFirmware(std::move(stream), plan.name, std::move(done));
    UpdateCommands();
}

void TFormZelkLoader::btnQuitClick()
{
    close();
}

void TFormZelkLoader::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The start-up work runs once the window is on the screen.
    if (!m_started) {
        m_started = true;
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
    ShowMessage(this, QStringLiteral("Unable to create execution Mutex. Giving up."), QMessageBox::Critical);
    return false;
}

void TFormZelkLoader::ProcessCommandLine()
{
    WindowPatchOperations operations(FMutex.get());
    FEmbedding->SetPatchOperations(&operations);
    struct Restore
    {
        CFirmwareEmbedding* store;
        ~Restore() { store->SetPatchOperations(nullptr); }
    } restore{FEmbedding.get()};
    const bool end = FEmbedding->ProcessCommandLine(
        m_options.CommandLine, [this](const QString& text) { ShowMessage(this, text); },
        [] { QCoreApplication::processEvents(); });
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
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TFormZelkLoader::dropEvent(QDropEvent* event)
{
    const QStringList paths = ImagePanel::DroppedLocalFiles(event->mimeData());
    event->acceptProposedAction();
    try {
        WMDropFiles(paths);
    } catch (...) {
        Report(std::current_exception());
    }
}

#include "FormSite.h"

#include "ExceptionReporter.h"
#include "FlowLayout.h"
#include "Fonts.h"
#include "ImagePanel.h"
#include "Messages.h"
#include "SiteDialogs.h"
#include "SiteRun.h"

#include "commission/DeviceJobs.h"
#include "commission/Inventory.h"
#include "commission/Report.h"
#include "commission/Targets.h"
#include "common/BugReportLog.h"
#include "common/CException.h"
#include "common/DisplayText.h"
#include "embedding/VersionInfo.h"
#include "image/PanelConversion.h"
#include "load/CLoad.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString WindowTitle = QStringLiteral("Zelk Site - KORVA Zelk Loader");

QString Plural(qsizetype n, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

QString DurationText(std::chrono::seconds s)
{
    const qint64 n = s.count();
    if (n < 60)
        return QStringLiteral("%1 s").arg(n);
    if (n < 3600)
        return QStringLiteral("%1 min %2 s").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min").arg(n / 3600).arg((n / 60) % 60, 2, 10, QLatin1Char('0'));
}

// The progress column: a bar with the figures on it while a file is sent.
class ProgressDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int percent = index.data(SiteModel::PercentRole).toInt();
        if (percent < 0) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(2, 2, -2, -2);
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = percent;
        bar.textVisible = false;
        bar.state = option.state | QStyle::State_Horizontal;
        bar.palette = option.palette;
        bar.fontMetrics = option.fontMetrics;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
        // The figures on one line over the bar, cut short with "…" when the column
        // is narrow (the cell's tooltip and accessible text keep them whole).
        const QRect area = bar.rect.adjusted(4, 0, -4, 0);
        const QString text =
            option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width());
        painter->save();
        // Dark text with a light edge reads on the bar's filled and empty parts alike.
        painter->setPen(Qt::white);
        for (const QPoint d : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1)})
            painter->drawText(area.translated(d), Qt::AlignCenter, text);
        painter->setPen(Qt::black);
        painter->drawText(area, Qt::AlignCenter, text);
        painter->restore();
    }
};

QPushButton* Button(QWidget* parent, const char* name, const QString& caption, const QString& tip = {})
{
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    if (!tip.isEmpty())
        b->setToolTip(tip);
    return b;
}

QLabel* Label(QWidget* parent, const QString& text, QWidget* buddy = nullptr)
{
    auto* l = new QLabel(text, parent);
    if (buddy)
        l->setBuddy(buddy);
    return l;
}

QLabel* Note(QWidget* parent, const char* name, const QString& text)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}

QComboBox* ChannelBox(QWidget* parent, const char* name)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    box->addItems({QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")});
    box->setAccessibleName(QStringLiteral("Channel the peripheral is connected to"));
    return box;
}

} // namespace

TFormSite::TFormSite(SiteOptions options, QWidget* parent) : QWidget(parent, Qt::Window), m_options(std::move(options))
{
    setObjectName(QStringLiteral("FormSite"));
    setWindowTitle(WindowTitle);
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(TahomaFont(11));
    if (m_options.programPath.isEmpty())
        m_options.programPath = QCoreApplication::applicationFilePath();

    m_proxy.setSourceModel(&m_model);
    m_proxy.setDynamicSortFilter(true);
    m_proxy.setSortRole(SiteModel::SortRole);

    // One log file for everything this window does, in the per-user state folder.
    m_logPath = QFileInfo(CBugReportLog::DefaultPath()).absolutePath()
                + QStringLiteral("/site-%1.log")
                      .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")));

    CreateControls();

    m_drain.setInterval(50);
    connect(&m_drain, &QTimer::timeout, this, [this] { Drain(); });
    m_tick.setInterval(500);
    connect(&m_tick, &QTimer::timeout, this, [this] {
        QStringList log;
        m_model.RefreshTimes(&log);
        WriteLog(log);
        lblOverall->setText(OverallText());
    });
    if (parent)
        parent->window()->installEventFilter(this);

    QSize size(1180, 800);
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() * 19 / 20);
    resize(size);
    UpdateCommands();
}

TFormSite::~TFormSite()
{
    if (m_search.joinable())
        m_search.join();
    m_run.reset();
}

void TFormSite::CreateControls()
{
    // The devices: where they come from.
    btnSearch = Button(this, "btnSearch", QStringLiteral("&Search"),
                       QStringLiteral("Search every network adapter for Zelk devices"));
    chkOtherProducts = new QCheckBox(QStringLiteral("&Other products"), this);
    chkOtherProducts->setObjectName(QStringLiteral("chkOtherProducts"));
    chkOtherProducts->setToolTip(QStringLiteral("List the devices of other products that answer the search too "
                                                "(marked; the actions leave them out)"));
    edtAddresses = new QLineEdit(this);
    edtAddresses->setObjectName(QStringLiteral("edtAddresses"));
    edtAddresses->setPlaceholderText(QStringLiteral("10.0.0.20-59, 10.0.1.5"));
    edtAddresses->setAccessibleName(QStringLiteral("Addresses or ranges to add"));
    edtAddresses->setMinimumWidth(fontMetrics().averageCharWidth() * 26);
    auto* lblAddresses = Label(this, QStringLiteral("A&ddresses:"), edtAddresses);
    btnAdd = Button(this, "btnAdd", QStringLiteral("Add"), QStringLiteral("Add the typed addresses and ranges"));
    btnTargets = Button(this, "btnTargets", QStringLiteral("Tar&gets file…"),
                        QStringLiteral("Add the devices of a targets file: one address a line, or an inventory "
                                       "or discovery list in JSON"));
    btnRead = Button(this, "btnRead", QStringLiteral("&Read properties"),
                     QStringLiteral("Read every listed device's properties over its channel, many at once"));
    btnClear = Button(this, "btnClear", QStringLiteral("&Clear list"));

    auto* sourceRow = new FlowLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{btnSearch, chkOtherProducts, lblAddresses, edtAddresses, btnAdd,
                                                      btnTargets, btnRead, btnClear})
        sourceRow->addWidget(w);

    lstWarnings = new QListWidget(this);
    lstWarnings->setObjectName(QStringLiteral("lstWarnings"));
    lstWarnings->setAccessibleName(QStringLiteral("Site warnings"));
    lstWarnings->setWordWrap(true);
    lstWarnings->setTextElideMode(Qt::ElideNone);
    lstWarnings->hide();

    // The table and its selection.
    edtFilter = new QLineEdit(this);
    edtFilter->setObjectName(QStringLiteral("edtFilter"));
    edtFilter->setClearButtonEnabled(true);
    edtFilter->setPlaceholderText(QStringLiteral("text in any column"));
    edtFilter->setAccessibleName(QStringLiteral("Filter the rows"));
    edtFilter->setMinimumWidth(fontMetrics().averageCharWidth() * 22);
    auto* lblFilter = Label(this, QStringLiteral("Filt&er:"), edtFilter);
    btnSelectAll = Button(this, "btnSelectAll", QStringLiteral("Select &all"),
                          QStringLiteral("Select every row the filter shows"));
    btnSelectNone = Button(this, "btnSelectNone", QStringLiteral("Select &none"),
                           QStringLiteral("Clear the selection of every row the filter shows"));
    btnSelectVersion = Button(this, "btnSelectVersion", QStringLiteral("Select by fir&mware"),
                              QStringLiteral("Select exactly the devices at one firmware version"));
    pmVersions = new QMenu(btnSelectVersion);
    pmVersions->setObjectName(QStringLiteral("pmVersions"));
    pmVersions->setFont(font());
    btnSelectVersion->setMenu(pmVersions);
    lblSelected = new QLabel(this);
    lblSelected->setObjectName(QStringLiteral("lblSelected"));

    auto* selectRow = new FlowLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{lblFilter, edtFilter, btnSelectAll, btnSelectNone,
                                                      btnSelectVersion, lblSelected})
        selectRow->addWidget(w);

    tblDevices = new QTableView(this);
    tblDevices->setObjectName(QStringLiteral("tblDevices"));
    tblDevices->setAccessibleName(QStringLiteral("Devices"));
    tblDevices->setModel(&m_proxy);
    tblDevices->setSortingEnabled(true);
    tblDevices->sortByColumn(SiteModel::AddressColumn, Qt::AscendingOrder);
    tblDevices->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblDevices->setSelectionMode(QAbstractItemView::SingleSelection);
    tblDevices->setTabKeyNavigation(false);
    tblDevices->setWordWrap(false);
    tblDevices->setTextElideMode(Qt::ElideRight);
    tblDevices->verticalHeader()->hide();
    tblDevices->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
    tblDevices->setContextMenuPolicy(Qt::CustomContextMenu);
    tblDevices->setItemDelegateForColumn(SiteModel::ProgressColumn, new ProgressDelegate(tblDevices));
    QHeaderView* header = tblDevices->horizontalHeader();
    header->setStretchLastSection(true);
    header->setHighlightSections(false);
    const int ch = fontMetrics().averageCharWidth();
    const QList<int> widths{7, 14, 17, 12, 15, 9, 12, 32, 22};
    for (int c = 0; c < widths.size(); ++c)
        header->resizeSection(c, widths[c] * ch + 12);
    header->setMinimumSectionSize(ch * 4);

    // The actions.
    QWidget* actions = CreateActionTabs();

    spnParallel = new QSpinBox(this);
    spnParallel->setObjectName(QStringLiteral("spnParallel"));
    spnParallel->setRange(1, 256);
    spnParallel->setValue(8);
    spnParallel->setAccessibleName(QStringLiteral("Devices at a time"));
    auto* lblParallel = Label(this, QStringLiteral("De&vices at a time:"), spnParallel);
    spnRetries = new QSpinBox(this);
    spnRetries->setObjectName(QStringLiteral("spnRetries"));
    spnRetries->setRange(0, 10);
    spnRetries->setValue(0);
    spnRetries->setAccessibleName(QStringLiteral("Retries"));
    spnRetries->setToolTip(QStringLiteral("Try a device again, up to this many times, when its connection failed or "
                                          "dropped (never once it was asked to activate firmware or to load its "
                                          "peripheral)"));
    auto* lblRetries = Label(this, QStringLiteral("Retries:"), spnRetries);
    btnDryRun = Button(this, "btnDryRun", QStringLiteral("Dr&y run"),
                       QStringLiteral("Show what each selected device would get, touching none"));
    btnStart =
        Button(this, "btnStart", QStringLiteral("S&tart"), QStringLiteral("Run the action on the selected devices"));
    btnCancelDevice = Button(this, "btnCancelDevice", QStringLiteral("Cancel dev&ice"),
                             QStringLiteral("Cancel the device of the current row"));
    btnCancelAll =
        Button(this, "btnCancelAll", QStringLiteral("Cancel a&ll"), QStringLiteral("Cancel every device of the run"));
    auto* runRow = new FlowLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{lblParallel, spnParallel, lblRetries, spnRetries, btnDryRun,
                                                      btnStart, btnCancelDevice, btnCancelAll})
        runRow->addWidget(w);

    lblOverall = Note(this, "lblOverall", QString());
    lblOverall->setAccessibleName(QStringLiteral("Run progress"));
    lblSummary = Note(this, "lblSummary", QString());
    lblSummary->setAccessibleName(QStringLiteral("Summary of the last run"));
    lblSummary->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lblStatus = Note(this, "lblStatus", QString());
    lblStatus->setAccessibleName(QStringLiteral("Status"));
    lblMainBusy = Note(this, "lblMainBusy",
                       QStringLiteral("The main window is working on a device: the site's device work waits until "
                                      "it ends."));
    lblMainBusy->hide();

    // Below the table, the summary of the last run and the action's options, in a pane
    // that scrolls on a small screen; the run's own controls and figures stay in view.
    auto* lower = new QWidget;
    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->addWidget(lblSummary);
    lowerLayout->addWidget(actions);
    lowerLayout->addStretch(1);
    auto* lowerArea = new QScrollArea;
    lowerArea->setObjectName(QStringLiteral("pnlActions"));
    lowerArea->setWidget(lower);
    lowerArea->setWidgetResizable(true);
    lowerArea->setFrameShape(QFrame::NoFrame);
    lowerArea->setFocusPolicy(Qt::NoFocus);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(tblDevices);
    splitter->addWidget(lowerArea);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);

    btnRetryFailed = Button(this, "btnRetryFailed", QStringLiteral("Retry &failed"),
                            QStringLiteral("Run the last action again on the devices that failed or were cancelled "
                                           "before anything was activated or loaded"));
    btnSaveReport = Button(this, "btnSaveReport", QStringLiteral("Save re&port…"),
                           QStringLiteral("Save the hand-over report of the last action (HTML, CSV or JSON)"));
    edtLogPath = new QLineEdit(QDir::toNativeSeparators(m_logPath), this);
    edtLogPath->setObjectName(QStringLiteral("edtLogPath"));
    edtLogPath->setReadOnly(true);
    edtLogPath->setAccessibleName(QStringLiteral("Log file"));
    edtLogPath->setMinimumWidth(ch * 20);
    auto* lblLog = Label(this, QStringLiteral("Log:"), edtLogPath);
    btnClose = Button(this, "btnClose", QStringLiteral("Close"),
                      QStringLiteral("Close the window (%1)").arg(QKeySequence(QKeySequence::Close).toString()));
    auto* closeKey = new QShortcut(QKeySequence::Close, this);
    connect(closeKey, &QShortcut::activated, this, &QWidget::close);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(btnRetryFailed);
    bottom->addWidget(btnSaveReport);
    bottom->addSpacing(12);
    bottom->addWidget(lblLog);
    bottom->addWidget(edtLogPath, 1);
    bottom->addWidget(btnClose);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addLayout(sourceRow);
    layout->addWidget(lstWarnings);
    layout->addLayout(selectRow);
    layout->addWidget(splitter, 1);
    layout->addLayout(runRow);
    layout->addWidget(lblOverall);
    layout->addWidget(lblStatus);
    layout->addWidget(lblMainBusy);
    layout->addLayout(bottom);

    // Keyboard order: top to bottom, left to right.
    QWidget* order[] = {btnSearch,      chkOtherProducts, edtAddresses, btnAdd,          btnTargets,
                        btnRead,        btnClear,         lstWarnings,  edtFilter,       btnSelectAll,
                        btnSelectNone,  btnSelectVersion, tblDevices,   tabActions,      spnParallel,
                        spnRetries,     btnDryRun,        btnStart,     btnCancelDevice, btnCancelAll,
                        btnRetryFailed, btnSaveReport,    edtLogPath,   btnClose};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(btnSearch, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnSearchClick); });
    connect(btnAdd, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnAddClick); });
    connect(edtAddresses, &QLineEdit::returnPressed, this, [this] { Run(&TFormSite::btnAddClick); });
    connect(btnTargets, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnTargetsClick); });
    connect(btnRead, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnReadClick); });
    connect(btnClear, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnClearClick); });
    connect(btnSelectAll, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnSelectAllClick); });
    connect(btnSelectNone, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnSelectNoneClick); });
    connect(pmVersions, &QMenu::aboutToShow, this, &TFormSite::FillVersionMenu);
    connect(edtFilter, &QLineEdit::textChanged, this, [this](const QString& text) { m_proxy.SetFilterText(text); });
    connect(btnDryRun, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnDryRunClick); });
    connect(btnStart, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnStartClick); });
    connect(btnCancelDevice, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnCancelDeviceClick); });
    connect(btnCancelAll, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnCancelAllClick); });
    connect(btnRetryFailed, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnRetryFailedClick); });
    connect(btnSaveReport, &QPushButton::clicked, this, [this] { Run(&TFormSite::btnSaveReportClick); });
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(tblDevices, &QTableView::activated, this, [this](const QModelIndex& index) {
        // Enter, or a double click: the row's transcript. A click on the select box
        // only toggles it.
        if (index.column() != SiteModel::SelectColumn || !(index.flags() & Qt::ItemIsUserCheckable))
            ShowTranscript(index);
    });
    connect(tblDevices, &QWidget::customContextMenuRequested, this, &TFormSite::ShowRowMenu);
    connect(tblDevices->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { UpdateCommands(); });
    connect(&m_model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                if (roles.contains(Qt::CheckStateRole))
                    UpdateSelectionCount();
            });
    connect(&m_model, &SiteModel::WarningsChanged, this, &TFormSite::ShowWarnings);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, [this] {
        UpdateSelectionCount();
        UpdateCommands();
    });
    connect(&m_model, &QAbstractItemModel::modelReset, this, [this] {
        UpdateSelectionCount();
        UpdateCommands();
    });
    UpdateSelectionCount();
}

QWidget* TFormSite::CreateActionTabs()
{
    tabActions = new QTabWidget(this);
    tabActions->setObjectName(QStringLiteral("tabActions"));
    tabActions->setAccessibleName(QStringLiteral("Action"));
    tabActions->setUsesScrollButtons(true);
    tabActions->setDocumentMode(true);

    // Firmware update.
    auto* firmware = new QWidget;
    rbFirmwareFile = new QRadioButton(QStringLiteral("File:"), firmware);
    rbFirmwareFile->setObjectName(QStringLiteral("rbFirmwareFile"));
    rbFirmwareFile->setChecked(true);
    edtFirmwareFile = new QLineEdit(firmware);
    edtFirmwareFile->setObjectName(QStringLiteral("edtFirmwareFile"));
    edtFirmwareFile->setAccessibleName(QStringLiteral("Firmware file"));
    edtFirmwareFile->setPlaceholderText(QStringLiteral("a firmware image or a ZIP package"));
    btnFirmwareFile = Button(firmware, "btnFirmwareFile", QStringLiteral("C&hoose file…"));
    rbFirmwareEmbedded = new QRadioButton(QStringLiteral("Em&bedded package:"), firmware);
    rbFirmwareEmbedded->setObjectName(QStringLiteral("rbFirmwareEmbedded"));
    cbEmbedded = new QComboBox(firmware);
    cbEmbedded->setObjectName(QStringLiteral("cbEmbedded"));
    cbEmbedded->setAccessibleName(QStringLiteral("Embedded package"));
    cbEmbedded->addItems(m_options.embeddedNames);
    cbEmbedded->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cbEmbedded->setMinimumContentsLength(16);
    if (m_options.embeddedNames.isEmpty()) {
        rbFirmwareEmbedded->setEnabled(false);
        rbFirmwareEmbedded->setToolTip(QStringLiteral("This program holds no embedded packages"));
        cbEmbedded->setEnabled(false);
    }
    edtExpectVersion = new QLineEdit(firmware);
    edtExpectVersion->setObjectName(QStringLiteral("edtExpectVersion"));
    edtExpectVersion->setAccessibleName(QStringLiteral("Expected version after the update"));
    edtExpectVersion->setToolTip(QStringLiteral("A device that comes back with another version fails"));
    edtExpectVersion->setMaximumWidth(fontMetrics().averageCharWidth() * 14);
    auto* lblExpect = Label(firmware, QStringLiteral("E&xpect version:"), edtExpectVersion);
    edtSkipVersion = new QLineEdit(firmware);
    edtSkipVersion->setObjectName(QStringLiteral("edtSkipVersion"));
    edtSkipVersion->setAccessibleName(QStringLiteral("Skip devices already at version"));
    edtSkipVersion->setToolTip(QStringLiteral("Leave the devices already at this version as they are"));
    edtSkipVersion->setMaximumWidth(fontMetrics().averageCharWidth() * 14);
    auto* lblSkip = Label(firmware, QStringLiteral("S&kip devices at:"), edtSkipVersion);
    chkVerify = new QCheckBox(QStringLiteral("Verify after the restart"), firmware);
    chkVerify->setObjectName(QStringLiteral("chkVerify"));
    chkVerify->setChecked(true);
    chkVerify->setToolTip(QStringLiteral("Wait for each device to answer again after its activation and read its "
                                         "firmware version"));
    spnVerifyTimeout = new QSpinBox(firmware);
    spnVerifyTimeout->setObjectName(QStringLiteral("spnVerifyTimeout"));
    spnVerifyTimeout->setRange(1, 3600);
    spnVerifyTimeout->setValue(60);
    spnVerifyTimeout->setSuffix(QStringLiteral(" s"));
    spnVerifyTimeout->setAccessibleName(QStringLiteral("Verification timeout"));
    auto* lblTimeout = Label(firmware, QStringLiteral("within"), spnVerifyTimeout);
    auto* fwGrid = new QGridLayout;
    fwGrid->addWidget(rbFirmwareFile, 0, 0);
    fwGrid->addWidget(edtFirmwareFile, 0, 1);
    fwGrid->addWidget(btnFirmwareFile, 0, 2);
    fwGrid->addWidget(rbFirmwareEmbedded, 1, 0);
    fwGrid->addWidget(cbEmbedded, 1, 1, 1, 2);
    fwGrid->setColumnStretch(1, 1);
    auto* fwOptions = new FlowLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{lblExpect, edtExpectVersion, lblSkip, edtSkipVersion, chkVerify,
                                                      lblTimeout, spnVerifyTimeout})
        fwOptions->addWidget(w);
    auto* fwLayout = new QVBoxLayout(firmware);
    fwLayout->addLayout(fwGrid);
    fwLayout->addLayout(fwOptions);
    fwLayout->addStretch(1);
    tabActions->addTab(firmware, QStringLiteral("Firmware update"));

    // Peripheral file.
    auto* peripheral = new QWidget;
    edtPeripheralFile = new QLineEdit(peripheral);
    edtPeripheralFile->setObjectName(QStringLiteral("edtPeripheralFile"));
    edtPeripheralFile->setAccessibleName(QStringLiteral("Peripheral file"));
    auto* lblPeripheralFile = Label(peripheral, QStringLiteral("File:"), edtPeripheralFile);
    btnPeripheralFile = Button(peripheral, "btnPeripheralFile", QStringLiteral("C&hoose file…"));
    cbPeripheralChannel = ChannelBox(peripheral, "cbPeripheralChannel");
    auto* lblPeripheralChannel = Label(peripheral, QStringLiteral("Channel:"), cbPeripheralChannel);
    auto* pGrid = new QGridLayout;
    pGrid->addWidget(lblPeripheralFile, 0, 0);
    pGrid->addWidget(edtPeripheralFile, 0, 1);
    pGrid->addWidget(btnPeripheralFile, 0, 2);
    pGrid->addWidget(lblPeripheralChannel, 1, 0);
    pGrid->addWidget(cbPeripheralChannel, 1, 1, Qt::AlignLeft);
    pGrid->setColumnStretch(1, 1);
    auto* pLayout = new QVBoxLayout(peripheral);
    pLayout->addLayout(pGrid);
    pLayout->addWidget(Note(peripheral, "lblPeripheralNote",
                            QStringLiteral("Each device stores the file and loads it into the peripheral on the "
                                           "channel; its firmware must be 3.8.0 or later.")));
    pLayout->addStretch(1);
    tabActions->addTab(peripheral, QStringLiteral("Peripheral file"));

    // The image panel's picture.
    auto* picture = new QWidget;
    lblPicture = Note(picture, "lblPicture", QString());
    cbPictureChannel = ChannelBox(picture, "cbPictureChannel");
    auto* lblPictureChannel = Label(picture, QStringLiteral("Channel:"), cbPictureChannel);
    auto* picRow = new QHBoxLayout;
    picRow->addWidget(lblPictureChannel);
    picRow->addWidget(cbPictureChannel);
    picRow->addStretch(1);
    auto* picLayout = new QVBoxLayout(picture);
    picLayout->addWidget(lblPicture);
    picLayout->addLayout(picRow);
    picLayout->addStretch(1);
    tabActions->addTab(picture, QStringLiteral("LCD picture"));

    // Factory reset.
    auto* reset = new QWidget;
    auto* resetLayout = new QVBoxLayout(reset);
    resetLayout->addWidget(Note(reset, "lblResetNote",
                                QStringLiteral("Returns ALL settings of the selected devices to their factory "
                                               "defaults: the IP address goes back to DHCP, the Xi Extended Address "
                                               "and the device name are cleared. You confirm with the list of "
                                               "devices and by typing their number.")));
    resetLayout->addStretch(1);
    tabActions->addTab(reset, QStringLiteral("Factory reset"));

    // Identify.
    auto* identify = new QWidget;
    rbIdentifyStart = new QRadioButton(QStringLiteral("Start identifying"), identify);
    rbIdentifyStart->setObjectName(QStringLiteral("rbIdentifyStart"));
    rbIdentifyStart->setChecked(true);
    rbIdentifyStop = new QRadioButton(QStringLiteral("Stop identifying"), identify);
    rbIdentifyStop->setObjectName(QStringLiteral("rbIdentifyStop"));
    auto* idLayout = new QVBoxLayout(identify);
    idLayout->addWidget(rbIdentifyStart);
    idLayout->addWidget(rbIdentifyStop);
    idLayout->addWidget(Note(identify, "lblIdentifyNote",
                             QStringLiteral("Asks each selected device to make itself known, or to stop; the "
                                            "request goes out like a search.")));
    idLayout->addStretch(1);
    tabActions->addTab(identify, QStringLiteral("Identify"));

    const QString firmwareFilters = QStringLiteral("Firmware and packages (*.s37 *.bin *.zip);;All files (*)");
    connect(btnFirmwareFile, &QPushButton::clicked, this, [this, firmwareFilters] {
        btnChooseFileClick(edtFirmwareFile, QStringLiteral("Firmware for the site"), firmwareFilters);
        rbFirmwareFile->setChecked(true);
    });
    connect(btnPeripheralFile, &QPushButton::clicked, this, [this] {
        btnChooseFileClick(edtPeripheralFile, QStringLiteral("Peripheral file for the site"),
                           QStringLiteral("Peripheral files (*.4XE *.4xe *.bin *.gci);;All files (*)"));
    });
    for (QLineEdit* edit : {edtFirmwareFile, edtPeripheralFile})
        connect(edit, &QLineEdit::textChanged, this, [this] { UpdateCommands(); });
    connect(rbFirmwareFile, &QRadioButton::toggled, this, [this] { UpdateCommands(); });
    connect(chkVerify, &QCheckBox::toggled, this, [this] { UpdateCommands(); });
    connect(tabActions, &QTabWidget::currentChanged, this, [this] { UpdateCommands(); });
    connect(cbEmbedded, &QComboBox::activated, this, [this] { rbFirmwareEmbedded->setChecked(true); });
    return tabActions;
}

void TFormSite::Run(void (TFormSite::*handler)())
{
    try {
        (this->*handler)();
    } catch (const CException& e) {
        // A mistake in what was given (a typed range, a targets file, a missing
        // source): said plainly, nothing else changes.
        ShowMessage(this, e.Message(), QMessageBox::Warning);
    } catch (...) {
        ReportException(std::current_exception(), this);
    }
    UpdateCommands();
}

bool TFormSite::Working() const
{
    return m_run != nullptr || m_searching;
}

int TFormSite::CurrentSourceRow() const
{
    const QModelIndex current = tblDevices->currentIndex();
    return current.isValid() ? m_proxy.mapToSource(current).row() : -1;
}

bool TFormSite::SourceReady() const
{
    switch (tabActions->currentIndex()) {
    case FirmwareAction:
        return rbFirmwareFile->isChecked() ? !edtFirmwareFile->text().trimmed().isEmpty() : cbEmbedded->count() > 0;
    case PeripheralAction: return !edtPeripheralFile->text().trimmed().isEmpty();
    case PictureAction: return m_options.imagePanel && m_options.imagePanel->HasPicture();
    default: return true;
    }
}

QStringList TFormSite::RetryCandidates() const
{
    QStringList devices;
    if (!m_lastAction)
        return devices;
    for (const DeviceResult& r : m_model.Results())
        if (MayTryAgain(r) && m_model.RowOf(r.device) >= 0)
            devices << r.device;
    std::sort(devices.begin(), devices.end(), AddressLess);
    return devices;
}

void TFormSite::UpdateCommands()
{
    const bool busy = Working();
    const bool mainBusy = m_options.mainWindowBusy && m_options.mainWindowBusy();
    const bool rows = m_model.rowCount() > 0;
    const int selected = m_model.SelectedCount();
    for (QWidget* w : std::initializer_list<QWidget*>{btnSearch, chkOtherProducts, edtAddresses, btnAdd, btnTargets})
        w->setEnabled(!busy);
    btnClear->setEnabled(!busy && rows);
    btnRead->setEnabled(!busy && !mainBusy && rows);
    tabActions->setEnabled(!busy);
    spnParallel->setEnabled(!busy);
    spnRetries->setEnabled(!busy);
    edtExpectVersion->setEnabled(chkVerify->isChecked());
    spnVerifyTimeout->setEnabled(chkVerify->isChecked());
    btnSelectVersion->setEnabled(rows);
    btnSelectAll->setEnabled(rows);
    btnSelectNone->setEnabled(rows);
    const bool ready = SourceReady();
    btnDryRun->setEnabled(!busy && selected > 0 && ready);
    btnStart->setEnabled(!busy && !mainBusy && selected > 0 && ready);
    const int current = CurrentSourceRow();
    btnCancelDevice->setEnabled(m_run && current >= 0 && m_model.Working(m_model.RowAt(current).address));
    btnCancelAll->setEnabled(m_run != nullptr);
    btnRetryFailed->setEnabled(!busy && !mainBusy && !RetryCandidates().isEmpty());
    btnSaveReport->setEnabled(!busy && m_lastAction && !m_model.Results().isEmpty());

    if (tabActions->currentIndex() == PictureAction) {
        const ImagePanel* panel = m_options.imagePanel;
        if (panel && panel->HasPicture())
            lblPicture->setText(QStringLiteral("The picture of the main window's image panel (%1 x %2), converted "
                                               "for the %3 x %4 panel with the panel's options, sent as \"%5\".")
                                    .arg(panel->Picture().width())
                                    .arg(panel->Picture().height())
                                    .arg(panel->PanelWidth())
                                    .arg(panel->PanelHeight())
                                    .arg(PanelPictureTargetName));
        else
            lblPicture->setText(QStringLiteral("No picture: load one in the main window's image panel (Image, then "
                                               "Load); the LCD picture action sends that picture."));
    }
    lblMainBusy->setVisible(mainBusy);
}

void TFormSite::UpdateSelectionCount()
{
    lblSelected->setText(QStringLiteral("%1 of %2 selected").arg(m_model.SelectedCount()).arg(m_model.rowCount()));
    UpdateCommands();
}

void TFormSite::FitIdentityColumns()
{
    // Once, when what the devices are has been learnt: the columns take the width of
    // their texts (never while rows change, which would cost each update a pass over
    // every row).
    for (int c = SiteModel::AddressColumn; c <= SiteModel::SerialColumn; ++c) {
        const int before = tblDevices->columnWidth(c);
        tblDevices->resizeColumnToContents(c);
        if (tblDevices->columnWidth(c) < before)
            tblDevices->setColumnWidth(c, before);
    }
}

void TFormSite::SetStatus(const QString& text)
{
    lblStatus->setText(text);
}

void TFormSite::ShowWarnings()
{
    lstWarnings->clear();
    for (const SiteWarning& w : m_model.Warnings())
        lstWarnings->addItem(QStringLiteral("Warning: ") + VisibleText(w.text));
    lstWarnings->setVisible(lstWarnings->count() > 0);
    // As high as its first few warnings, whole; the others by scrolling.
    int height = 2 * lstWarnings->frameWidth();
    for (int i = 0; i < std::min(lstWarnings->count(), 4); ++i)
        height += lstWarnings->sizeHintForRow(i);
    lstWarnings->setFixedHeight(height);
}

// --- The devices --------------------------------------------------------------------

void TFormSite::btnSearchClick()
{
    if (Working())
        return;
    const QStringList destinations =
        m_options.discoveryDestinations ? *m_options.discoveryDestinations : DiscoveryDestinations({});
    const bool allProducts = chkOtherProducts->isChecked();
    if (m_search.joinable())
        m_search.join();
    m_searching = true;
    SetStatus(QStringLiteral("Searching for Zelk devices on %1…").arg(destinations.join(QStringLiteral(", "))));
    emit WorkingChanged(true);
    m_search = std::thread([this, destinations, allProducts] {
        SiteSearch site;
        QString error;
        try {
            site = SearchSite(destinations, allProducts, SiteModel::WarningWords());
        } catch (...) {
            // The search's text, then its causes: the device whose answer spoilt it.
            error = ExceptionChain(std::current_exception()).join(QLatin1Char('\n'));
        }
        QMetaObject::invokeMethod(
            this, [this, site, error] { OnSearchDone(site, error); }, Qt::QueuedConnection);
    });
}

void TFormSite::OnSearchDone(const SiteSearch& site, const QString& error)
{
    m_searching = false;
    if (m_search.joinable())
        m_search.join();
    emit WorkingChanged(false);
    if (!error.isEmpty()) {
        SetStatus(QStringLiteral("The search failed."));
        UpdateCommands();
        if (!m_closeWhenIdle)
            ShowMessage(this, error, QMessageBox::Warning);
    } else {
        m_model.SetAnswers(site.answers);
        m_model.SetSearchWarnings(site.warnings);
        UpdateSelectionCount();
        FitIdentityColumns();
        ShowWarnings();
        SetStatus(site.devices.isEmpty()
                      ? QStringLiteral("No Zelk device answered the search.")
                      : QStringLiteral("The search found %1.").arg(Plural(site.devices.size(), "device", "devices")));
        QStringList log{QStringLiteral("%1  search: %2")
                            .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs), lblStatus->text())};
        for (const SiteWarning& w : site.warnings)
            log << QStringLiteral("%1  Warning: %2")
                       .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs), VisibleLine(w.text));
        WriteLog(log);
    }
    UpdateCommands();
    if (m_closeWhenIdle)
        close();
}

void TFormSite::btnAddClick()
{
    if (Working())
        return;
    const QStringList addresses = ParseAddressText(edtAddresses->text());
    edtAddresses->clear();
    AddAndRead(addresses, {});
}

void TFormSite::btnTargetsClick()
{
    if (Working())
        return;
    QFileDialog dialog(this, QStringLiteral("Targets file"));
    dialog.setObjectName(QStringLiteral("dlgTargets"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("Targets files (*.txt *.json)"), QStringLiteral("All files (*)")});
    if (!m_lastFolder.isEmpty())
        dialog.setDirectory(m_lastFolder);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    m_lastFolder = dialog.directory().absolutePath();
    const QString path = dialog.selectedFiles().constFirst();
    QString leftOut;
    const QStringList addresses = CollectTargets({}, {}, path, &leftOut);
    AddAndRead(addresses, leftOut);
}

void TFormSite::AddAndRead(const QStringList& addresses, const QString& note)
{
    const QStringList added = m_model.AddDevices(addresses);
    QString status = QStringLiteral("%1 added").arg(Plural(added.size(), "device", "devices"));
    if (added.size() < addresses.size())
        status += QStringLiteral(" (%1 listed already)").arg(addresses.size() - added.size());
    status += QLatin1Char('.');
    if (!note.isEmpty())
        status += QLatin1Char(' ') + note;
    SetStatus(status);
    // What the new devices are is read at once (over their channels, nothing changed).
    if (!added.isEmpty() && !(m_options.mainWindowBusy && m_options.mainWindowBusy()))
        StartRun(std::make_shared<CReadPropertiesJob>(), added, Settings(), SiteModel::RunKind::ReadProperties);
}

void TFormSite::btnReadClick()
{
    if (Working() || m_model.rowCount() == 0)
        return;
    SetStatus(QStringLiteral("Reading the properties of %1…").arg(Plural(m_model.rowCount(), "device", "devices")));
    StartRun(std::make_shared<CReadPropertiesJob>(), m_model.Addresses(), Settings(),
             SiteModel::RunKind::ReadProperties);
}

void TFormSite::btnClearClick()
{
    if (Working() || m_model.rowCount() == 0)
        return;
    if (m_lastAction
        && !AskYesNo(this,
                     QStringLiteral("Clear the list? The results of the last action go with it: save "
                                    "the report first if it is needed."),
                     QMessageBox::Question, QMessageBox::No))
        return;
    m_model.Clear();
    m_lastAction.reset();
    m_summary.clear();
    lblSummary->clear();
    lblOverall->clear();
    SetStatus(QString());
}

void TFormSite::btnSelectAllClick()
{
    for (int r = 0; r < m_proxy.rowCount(); ++r)
        m_model.SetSelected(m_proxy.mapToSource(m_proxy.index(r, 0)).row(), true);
}

void TFormSite::btnSelectNoneClick()
{
    for (int r = 0; r < m_proxy.rowCount(); ++r)
        m_model.SetSelected(m_proxy.mapToSource(m_proxy.index(r, 0)).row(), false);
}

void TFormSite::FillVersionMenu()
{
    pmVersions->clear();
    const auto versions = m_model.FirmwareVersions();
    if (versions.isEmpty()) {
        pmVersions->addAction(QStringLiteral("No firmware version known yet"))->setEnabled(false);
        return;
    }
    for (const auto& [version, count] : versions) {
        QString caption = QStringLiteral("%1 (%2)").arg(VisibleLine(version), Plural(count, "device", "devices"));
        caption.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* item = pmVersions->addAction(caption);
        item->setObjectName(QStringLiteral("mniVersion_%1").arg(version));
        const QString v = version;
        connect(item, &QAction::triggered, this, [this, v] { m_model.SelectOnly(m_model.RowsWithFirmware(v)); });
    }
}

// --- The actions ----------------------------------------------------------------------

void TFormSite::btnChooseFileClick(QLineEdit* edit, const QString& title, const QString& filters)
{
    QFileDialog dialog(this, title);
    dialog.setObjectName(QStringLiteral("dlgSiteFile"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(filters.split(QStringLiteral(";;")));
    const QString current = edit->text().trimmed();
    if (!current.isEmpty())
        dialog.setDirectory(QFileInfo(current).absolutePath());
    else if (!m_lastFolder.isEmpty())
        dialog.setDirectory(m_lastFolder);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    m_lastFolder = dialog.directory().absolutePath();
    edit->setText(QDir::toNativeSeparators(dialog.selectedFiles().constFirst()));
}

BatchSettings TFormSite::Settings() const
{
    BatchSettings s;
    s.parallel = spnParallel->value();
    s.retries = spnRetries->value();
    // How another job that finds one of these devices busy names this run.
    s.lockHolder = QStringLiteral("the Zelk Loader site window");
    return s;
}

TFormSite::Prepared TFormSite::Prepare(Action action)
{
    Prepared p;
    const auto planQuestion = [](const SourcePlan& plan, const QString& channel) {
        QStringList lines;
        for (const QString& line : PlanLines(plan, QStringLiteral("Each device"), channel))
            lines << line;
        for (const SourceWarning& w : plan.warnings)
            lines << WarningLine(w);
        return lines.join(QLatin1Char('\n'));
    };
    switch (action) {
    case FirmwareAction: {
        UpdateOptions options;
        options.expectVersion = edtExpectVersion->text().trimmed();
        options.skipIfVersion = edtSkipVersion->text().trimmed();
        options.verify = chkVerify->isChecked();
        options.verifyTimeout = std::chrono::seconds(spnVerifyTimeout->value());
        if (!options.verify)
            options.expectVersion.clear();
        JobSource source;
        if (rbFirmwareFile->isChecked()) {
            const QString path = edtFirmwareFile->text().trimmed();
            if (path.isEmpty())
                throw CException(QStringLiteral("Choose the firmware file first."), ErrorKind::BadInput);
            source = FileJobSource(QDir::fromNativeSeparators(path));
        } else {
            source = EmbeddedJobSource(m_options.programPath, cbEmbedded->currentText());
        }
        {
            const auto stream = source.open();
            p.plan = PlanFirmwareSource(*stream, source.name);
        }
        p.command = QStringLiteral("update");
        p.source = source.shownName;
        p.sha256 = source.sha256;
        p.description = QStringLiteral("Firmware update with \"%1\"").arg(VisibleLine(source.shownName));
        if (!options.expectVersion.isEmpty())
            p.description += QStringLiteral(", expecting %1").arg(options.expectVersion);
        if (!options.skipIfVersion.isEmpty())
            p.description += QStringLiteral(", skipping devices at %1").arg(options.skipIfVersion);
        p.description += options.verify ? QStringLiteral(", verified within %1 s").arg(options.verifyTimeout.count())
                                        : QStringLiteral(", not verified");
        p.confirmation = QStringLiteral("Update the firmware of the selected devices with \"%1\"?\n\n%2")
                             .arg(VisibleLine(source.shownName), planQuestion(*p.plan, {}));
        if (!options.skipIfVersion.isEmpty())
            p.confirmation +=
                QStringLiteral("\nDevices already at %1 are left as they are.").arg(options.skipIfVersion);
        p.job = std::make_shared<CFirmwareUpdateJob>(source, options);
        break;
    }
    case PeripheralAction: {
        const QString path = edtPeripheralFile->text().trimmed();
        if (path.isEmpty())
            throw CException(QStringLiteral("Choose the peripheral file first."), ErrorKind::BadInput);
        const JobSource source = FileJobSource(QDir::fromNativeSeparators(path), false);
        {
            const auto stream = source.open();
            p.plan = PlanPeripheralSource(*stream, source.name);
        }
        p.channel = cbPeripheralChannel->currentText();
        p.command = QStringLiteral("pload");
        p.source = source.shownName;
        p.sha256 = source.sha256;
        p.description = QStringLiteral("Peripheral file \"%1\" on channel %2").arg(VisibleLine(source.name), p.channel);
        p.confirmation = QStringLiteral("Load \"%1\" into the peripheral on channel %2 of the selected devices?\n\n%3")
                             .arg(VisibleLine(source.name), p.channel, planQuestion(*p.plan, p.channel));
        p.job = std::make_shared<CPeripheralLoadJob>(source, p.channel);
        break;
    }
    case PictureAction: {
        const ImagePanel* panel = m_options.imagePanel;
        if (!panel || !panel->HasPicture())
            throw CException(QStringLiteral("No picture in the main window's image panel: load one there first "
                                            "(Image, then Load)."),
                             ErrorKind::BadInput);
        const PanelImageOptions options = panel->CurrentOptions();
        const QByteArray gci = ConvertImageToGCI(panel->Picture(), options);
        p.plan = PlanPanelPicture(panel->Picture(), options, gci.size());
        p.channel = cbPictureChannel->currentText();
        p.command = QStringLiteral("lcd");
        p.source = QStringLiteral("the image panel's picture (%1 x %2) as %3")
                       .arg(panel->Picture().width())
                       .arg(panel->Picture().height())
                       .arg(PanelPictureTargetName);
        p.sha256 = [gci] {
            return QString::fromLatin1(QCryptographicHash::hash(gci, QCryptographicHash::Sha256).toHex());
        };
        p.description = QStringLiteral("LCD picture on channel %1").arg(p.channel);
        p.confirmation = QStringLiteral("Load %1 into the LCD panel on channel %2 of the selected devices?\n\n%3")
                             .arg(p.source, p.channel, planQuestion(*p.plan, p.channel));
        p.job = std::make_shared<CPanelPictureJob>(gci, p.channel);
        break;
    }
    case ResetAction:
        p.command = QStringLiteral("reset");
        p.description = QStringLiteral("Factory reset");
        p.notes << QStringLiteral("The reset devices come back on addresses from DHCP: search again to find them.");
        p.job = std::make_shared<CFactoryResetJob>();
        break;
    case IdentifyAction: {
        const bool start = rbIdentifyStart->isChecked();
        const QStringList destinations =
            m_options.discoveryDestinations ? *m_options.discoveryDestinations : DiscoveryDestinations({});
        p.command = QStringLiteral("identify");
        p.description = start ? QStringLiteral("Identify (start)") : QStringLiteral("Identify (stop)");
        p.job = std::make_shared<CIdentifyJob>(destinations, start);
        break;
    }
    }
    return p;
}

void TFormSite::btnDryRunClick()
{
    if (Working())
        return;
    const QStringList devices = m_model.SelectedAddresses();
    if (devices.isEmpty())
        return;
    const auto action = static_cast<Action>(tabActions->currentIndex());
    const Prepared p = Prepare(action);
    QHash<QString, QStringList> plans;
    QStringList log;
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    log << QStringLiteral("%1  dry run: %2 of %3").arg(now, p.description, Plural(devices.size(), "device", "devices"));
    for (const QString& d : devices) {
        QStringList lines;
        switch (action) {
        case ResetAction:
            lines
                << QStringLiteral("%1: would be reset to its factory defaults (its address goes back to DHCP)").arg(d);
            break;
        case IdentifyAction:
            lines << QStringLiteral("%1: would be asked to %2 identifying itself")
                         .arg(d, rbIdentifyStart->isChecked() ? QStringLiteral("start") : QStringLiteral("stop"));
            break;
        default:
            lines = PlanLines(*p.plan, d, p.channel);
            if (action == FirmwareAction && !edtSkipVersion->text().trimmed().isEmpty())
                lines << QStringLiteral("%1: left as it is if it is already at %2")
                             .arg(d, edtSkipVersion->text().trimmed());
            break;
        }
        plans.insert(d, lines);
        for (const QString& line : lines)
            log << QStringLiteral("%1  %2").arg(now, line);
    }
    m_model.SetPlans(plans);
    QStringList summary{
        QStringLiteral("Dry run: %1, none was contacted.").arg(Plural(devices.size(), "device", "devices"))};
    if (p.plan)
        for (const SourceWarning& w : p.plan->warnings)
            summary << WarningLine(w);
    m_summary = summary.join(QLatin1Char('\n'));
    lblSummary->setText(m_summary);
    log << QStringLiteral("%1  %2").arg(now, summary.join(QStringLiteral(" ")));
    WriteLog(log);
}

void TFormSite::btnStartClick()
{
    if (Working() || (m_options.mainWindowBusy && m_options.mainWindowBusy()))
        return;
    const QStringList devices = m_model.SelectedAddresses();
    if (devices.isEmpty())
        return;
    const auto action = static_cast<Action>(tabActions->currentIndex());
    const Prepared p = Prepare(action);
    if (action == ResetAction) {
        QStringList lines;
        for (const QString& d : devices) {
            const SiteModel::Row& row = m_model.RowAt(m_model.RowOf(d));
            lines << (row.name.isEmpty() ? d : QStringLiteral("%1  %2").arg(d, VisibleLine(row.name)));
        }
        TFormSiteResetConfirm confirm(lines, this);
        if (confirm.exec() != QDialog::Accepted)
            return;
    } else if (!p.confirmation.isEmpty()) {
        const QString question =
            p.confirmation + QStringLiteral("\n\n%1 selected.").arg(Plural(devices.size(), "device is", "devices are"));
        if (!AskYesNo(this, question, QMessageBox::Question, QMessageBox::No))
            return;
    }
    StartAction(p, devices, false);
}

void TFormSite::StartAction(const Prepared& prepared, const QStringList& devices, bool retry)
{
    const BatchSettings settings = Settings();
    if (!retry) {
        m_lastAction = LastAction{prepared, settings, QDateTime::currentDateTimeUtc(), {}};
        m_loadComplete = false;
        // A new action: the results of the last one go (the log keeps them).
        m_model.ClearResults();
    }
    emit ActionStarting(devices);
    WriteLog({QStringLiteral("%1  %2%3 of %4, %5 at a time, %6")
                  .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
                       retry ? QStringLiteral("retry: ") : QString(), prepared.description,
                       Plural(devices.size(), "device", "devices"))
                  .arg(settings.parallel)
                  .arg(Plural(settings.retries, "retry", "retries"))});
    m_summary.clear();
    lblSummary->clear();
    SetStatus(QStringLiteral("%1: %2…").arg(prepared.description, Plural(devices.size(), "device", "devices")));
    StartRun(prepared.job, devices, settings, SiteModel::RunKind::Action);
}

void TFormSite::StartRun(std::shared_ptr<const IDeviceJob> job, const QStringList& devices,
                         const BatchSettings& settings, SiteModel::RunKind kind)
{
    m_runKind = kind;
    m_model.BeginRun(devices, settings.parallel, kind);
    m_run = std::make_unique<SiteRun>(settings, std::move(job), devices);
    m_run->Start([this] {
        QMetaObject::invokeMethod(
            this, [this] { Drain(); }, Qt::QueuedConnection);
    });
    m_drain.start();
    m_tick.start();
    lblOverall->setText(OverallText());
    UpdateCommands();
    emit WorkingChanged(true);
}

void TFormSite::Drain()
{
    if (!m_run)
        return;
    const std::vector<RunEvent> events = m_run->TakeEvents();
    if (events.empty())
        return;
    for (const RunEvent& e : events)
        if (e.kind == RunEvent::Kind::OperatorMessage && e.messageKind == OperatorMessageKind::LoadComplete)
            m_loadComplete = true;
    QStringList log;
    const bool ended = m_model.Apply(events, &log);
    WriteLog(log);
    lblOverall->setText(OverallText());
    if (ended)
        RunEnded();
    else
        UpdateSelectionCount();
}

QString TFormSite::OverallText() const
{
    if (!m_run && !m_model.RunActive())
        return lblOverall ? lblOverall->text() : QString();
    const RunFigures f = m_model.Figures();
    const int total = f.done + f.failed + f.skipped + f.cancelled + f.running + f.queued;
    if (m_runKind == SiteModel::RunKind::ReadProperties)
        return QStringLiteral("Reading properties: %1 of %2 read, %3 did not answer, %4 running, %5 queued")
            .arg(f.done)
            .arg(total)
            .arg(f.failed)
            .arg(f.running)
            .arg(f.queued);
    QString text = QStringLiteral("%1: %2 done, %3 failed, %4 skipped")
                       .arg(Plural(total, "device", "devices"))
                       .arg(f.done)
                       .arg(f.failed)
                       .arg(f.skipped);
    if (f.cancelled)
        text += QStringLiteral(", %1 cancelled").arg(f.cancelled);
    text += QStringLiteral(", %1 running, %2 queued").arg(f.running).arg(f.queued);
    if (f.running + f.queued > 0)
        text += f.timeLeft ? QStringLiteral(" — about %1 left").arg(DurationText(*f.timeLeft))
                           : QStringLiteral(" — time left not known yet");
    return text;
}

QString TFormSite::SummaryText() const
{
    return m_summary;
}

void TFormSite::RunEnded()
{
    m_drain.stop();
    m_tick.stop();
    m_run.reset();
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    if (m_runKind == SiteModel::RunKind::Action && m_lastAction) {
        m_lastAction->finished = QDateTime::currentDateTimeUtc();
        RunReport report;
        for (const DeviceResult& r : m_model.Results())
            report.rows << ReportRowOf(r);
        QStringList summary{
            QStringLiteral("%1: %2.").arg(m_lastAction->prepared.description, ReportSummaryText(report))};
        const QStringList again = RetryCandidates();
        int notAgain = 0;
        for (const DeviceResult& r : m_model.Results())
            if (!NotTriedAgainReason(r).isEmpty())
                ++notAgain;
        if (!again.isEmpty())
            summary << QStringLiteral("%1 may be tried again (Retry failed).")
                           .arg(Plural(again.size(), "device", "devices"));
        if (notAgain)
            summary << QStringLiteral("%1 failed after being asked to activate firmware or to load its peripheral: "
                                      "check %2 before sending again (its row's result says what it was left with).")
                           .arg(Plural(notAgain, "device", "devices"), notAgain == 1 ? "it" : "them");
        summary << m_lastAction->prepared.notes;
        if (m_loadComplete) {
            summary << CLoad::LoadCompleteText.simplified();
        }
        m_summary = summary.join(QLatin1Char('\n'));
        lblSummary->setText(m_summary);
        SetStatus(QString());
        QStringList log;
        for (const QString& line : summary)
            log << QStringLiteral("%1  %2").arg(now, line);
        WriteLog(log);
    } else {
        FitIdentityColumns();
        int answered = 0, silent = 0;
        for (int i = 0; i < m_model.rowCount(); ++i) {
            if (!m_model.InRun(m_model.RowAt(i).address))
                continue;
            if (m_model.RowAt(i).readFailure.isEmpty())
                ++answered;
            else
                ++silent;
        }
        SetStatus(QStringLiteral("Properties read: %1 answered%2.")
                      .arg(answered)
                      .arg(silent ? QStringLiteral(", %1 did not (see their rows)").arg(silent) : QString()));
        WriteLog({QStringLiteral("%1  %2").arg(now, lblStatus->text())});
    }
    UpdateSelectionCount();
    emit WorkingChanged(false);
    if (m_closeWhenIdle)
        close();
}

void TFormSite::btnCancelDeviceClick()
{
    const int row = CurrentSourceRow();
    if (!m_run || row < 0)
        return;
    const QString device = m_model.RowAt(row).address;
    if (!m_model.Working(device))
        return;
    m_run->Cancel(device);
    SetStatus(QStringLiteral("Cancelling %1: it stops at its next step.").arg(device));
}

void TFormSite::btnCancelAllClick()
{
    if (!m_run)
        return;
    m_run->CancelAll();
    SetStatus(QStringLiteral("Cancelling every device of the run: each stops at its next step."));
}

void TFormSite::btnRetryFailedClick()
{
    if (Working() || !m_lastAction || (m_options.mainWindowBusy && m_options.mainWindowBusy()))
        return;
    const QStringList devices = RetryCandidates();
    if (devices.isEmpty())
        return;
    if (m_lastAction->prepared.command == QLatin1String("reset")) {
        TFormSiteResetConfirm confirm(devices, this);
        if (confirm.exec() != QDialog::Accepted)
            return;
    }
    StartAction(m_lastAction->prepared, devices, true);
}

void TFormSite::btnSaveReportClick()
{
    if (Working() || !m_lastAction || m_model.Results().isEmpty())
        return;
    QFileDialog dialog(this, QStringLiteral("Save the hand-over report"));
    dialog.setObjectName(QStringLiteral("dlgReport"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QStringList filters{QStringLiteral("HTML page (*.html)"), QStringLiteral("CSV file (*.csv)"),
                              QStringLiteral("JSON file (*.json)")};
    dialog.setNameFilters(filters);
    dialog.setDefaultSuffix(QStringLiteral("html"));
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, filters](const QString& filter) {
        const QStringList suffixes{QStringLiteral("html"), QStringLiteral("csv"), QStringLiteral("json")};
        dialog.setDefaultSuffix(suffixes.value(filters.indexOf(filter), QStringLiteral("html")));
    });
    dialog.setDirectory(m_lastFolder.isEmpty() ? QDir::homePath() : m_lastFolder);
    dialog.selectFile(QStringLiteral("site-report-%1.html")
                          .arg(m_lastAction->started.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmm"))));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    m_lastFolder = dialog.directory().absolutePath();
    const QString path = dialog.selectedFiles().constFirst();

    const LastAction& last = *m_lastAction;
    RunReport report;
    report.tool = QStringLiteral("zelk-loader");
    report.command = last.prepared.command;
    report.commandLine = QStringLiteral("Site window: %1; %2 at a time, %3")
                             .arg(last.prepared.description)
                             .arg(last.settings.parallel)
                             .arg(Plural(last.settings.retries, "retry", "retries"));
    report.source = last.prepared.source;
    report.sourceSha256 = last.prepared.sha256 ? last.prepared.sha256() : QString();
    report.toolVersion = GetProgramVersion();
    report.started = last.started;
    report.finished = last.finished.isValid() ? last.finished : QDateTime::currentDateTimeUtc();
    QList<DeviceResult> results = m_model.Results().values();
    std::sort(results.begin(), results.end(),
              [](const DeviceResult& a, const DeviceResult& b) { return AddressLess(a.device, b.device); });
    for (const DeviceResult& r : results)
        report.rows << ReportRowOf(r);
    WriteRunReport(QStringLiteral("Site window"), path, report);
    SetStatus(QStringLiteral("Report saved: %1").arg(QDir::toNativeSeparators(path)));
    WriteLog(
        {QStringLiteral("%1  report saved: %2").arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs), path)});
}

void TFormSite::ShowTranscript(const QModelIndex& proxyIndex)
{
    if (!proxyIndex.isValid())
        return;
    const int i = m_proxy.mapToSource(proxyIndex).row();
    const SiteModel::Row& row = m_model.RowAt(i);
    QStringList text{QStringLiteral("Device: %1").arg(row.address)};
    const auto known = [&](const char* what, const QString& value) {
        if (!value.isEmpty())
            text << QStringLiteral("%1: %2").arg(QLatin1String(what), VisibleLine(value));
    };
    known("MAC", row.mac);
    known("Name", row.name);
    known("Product", row.productCode);
    known("Firmware", row.firmware);
    known("Serial", row.serial);
    for (const QString& flag : row.flagTexts)
        text << QStringLiteral("Warning: ") + VisibleLine(flag);
    text << QStringLiteral("State: ") + m_model.CellText(i, SiteModel::StateColumn);
    if (row.result)
        text << QStringLiteral("Result: ")
                    + (row.result->Failed() ? VisibleText(ActionableText(*row.result))
                                            : VisibleLine(SiteModel::ResultText(*row.result)));
    else if (!row.readFailure.isEmpty())
        text << QStringLiteral("Last read: ") + VisibleText(row.readFailure);
    for (const QString& line : row.plan)
        text << QStringLiteral("Plan: ") + VisibleLine(line);
    text << QString() << QStringLiteral("Transcript:");
    if (row.transcript.isEmpty())
        text << QStringLiteral("(nothing yet)");
    for (const QString& line : row.transcript)
        text << VisibleLine(line);
    TFormSiteTranscript dialog(QStringLiteral("Transcript of %1").arg(row.address), text.join(QLatin1Char('\n')), this);
    dialog.exec();
}

void TFormSite::ShowRowMenu(const QPoint& at)
{
    const QModelIndex index = tblDevices->indexAt(at).isValid() ? tblDevices->indexAt(at) : tblDevices->currentIndex();
    if (!index.isValid())
        return;
    const int i = m_proxy.mapToSource(index).row();
    const QString device = m_model.RowAt(i).address;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("pmRow"));
    menu.addAction(QStringLiteral("Show &transcript"), this, [this, index] { ShowTranscript(index); });
    QAction* cancel = menu.addAction(QStringLiteral("&Cancel %1").arg(device), this, [this, device] {
        if (m_run && m_model.Working(device)) {
            m_run->Cancel(device);
            SetStatus(QStringLiteral("Cancelling %1: it stops at its next step.").arg(device));
        }
    });
    cancel->setEnabled(m_run && m_model.Working(device));
    if (SiteModel::Selectable(m_model.RowAt(i))) {
        const bool selected = m_model.RowAt(i).selected;
        menu.addAction(selected ? QStringLiteral("&Unselect") : QStringLiteral("&Select"), this,
                       [this, i, selected] { m_model.SetSelected(i, !selected); });
    }
    menu.exec(tblDevices->viewport()->mapToGlobal(tblDevices->visualRect(index).center()));
}

void TFormSite::WriteLog(const QStringList& lines)
{
    if (lines.isEmpty())
        return;
    if (!m_log) {
        QDir().mkpath(QFileInfo(m_logPath).absolutePath());
        m_log = std::make_unique<QFile>(m_logPath);
        if (!m_log->open(QIODevice::Append | QIODevice::Text)) {
            SetStatus(QStringLiteral("The log file cannot be written: %1").arg(m_log->errorString()));
            return;
        }
    }
    if (!m_log->isOpen())
        return;
    QByteArray bytes;
    for (const QString& line : lines)
        bytes += VisibleLine(line).toUtf8() + '\n';
    m_log->write(bytes);
    m_log->flush();
}

void TFormSite::closeEvent(QCloseEvent* event)
{
    if (m_run) {
        event->ignore();
        if (m_closeWhenIdle)
            return;
        const RunFigures f = m_model.Figures();
        const QString question =
            m_runKind == SiteModel::RunKind::Action
                ? QStringLiteral("%1 still being worked on (%2 running, %3 queued).\n\nClosing the window "
                                 "cancels them: each stops at its next step, and its row and the log say what it "
                                 "was left with.\n\nCancel them and close the window?")
                      .arg(Plural(f.running + f.queued, "device is", "devices are"))
                      .arg(f.running)
                      .arg(f.queued)
                : QStringLiteral("The properties of %1 are still being read.\n\nStop reading and close the "
                                 "window?")
                      .arg(Plural(f.running + f.queued, "device", "devices"));
        if (!AskYesNo(this, question, QMessageBox::Question, QMessageBox::No)) {
            m_closeMainWhenClosed = false;
            return;
        }
        m_closeWhenIdle = true;
        m_run->CancelAll();
        SetStatus(QStringLiteral("Cancelling: the window closes when every device has stopped."));
        return;
    }
    if (m_searching) {
        event->ignore();
        m_closeWhenIdle = true;
        SetStatus(QStringLiteral("The window closes when the search has ended."));
        return;
    }
    event->accept();
    if (m_closeMainWhenClosed && parentWidget())
        QTimer::singleShot(0, parentWidget()->window(), &QWidget::close);
}

void TFormSite::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        UpdateCommands();
}

bool TFormSite::eventFilter(QObject* watched, QEvent* event)
{
    // The main window closing while this window works: this one asks first, and the
    // main window closes after it.
    if (event->type() == QEvent::Close && parentWidget() && watched == parentWidget()->window() && Working()) {
        event->ignore();
        m_closeMainWhenClosed = true;
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

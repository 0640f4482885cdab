/*
 * Searches the network for devices and lets the operator pick one, in a dialog laid out by hand.
 * DiscoverySession does the slow work on the worker thread; the form sends it queued calls and
 * gets queued signals back, apart from WantSearch, which it calls directly. Each search has a
 * generation number: the session skips a search no longer wanted, and the form drops the results
 * of an older one. The chosen address is read back from the text of the selected line and is
 * handed out only after OK.
 */
#include "FormDiscoverZelk.h"

#include "ExceptionReporter.h"
#include "Fonts.h"
#include "Messages.h"
#include "WorkerThread.h"

#include "common/CException.h"
#include "dgcm/CDGCMDiscover.h"
#include "dgcm/CNetworkAdapters.h"
#include "dgcm/DiscoveryList.h"

#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyledItemDelegate>

namespace {

// The design size, from which resizeEvent places the controls. At 632 by 293 the list panel is 293
// - 61 - 37 = 195 pixels high and the list inside its margins 175.
constexpr int ClientWidth = 632;
constexpr int ClientHeight = 293;
constexpr int TopHeight = 61;
constexpr int BottomHeight = 37;
constexpr int Margin = 10;
constexpr int ItemHeight = 14;

// List lines 14 pixels high.
class FixedHeightDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), ItemHeight};
    }
};

} // namespace

DiscoverySession::DiscoverySession(QStringList destinations)
    : m_destinations(std::move(destinations)), m_discover(std::make_unique<CDGCMDiscover>(&m_destinations))
{}

DiscoverySession::~DiscoverySession()
{
    // The service first (its receiving thread stops), then the list it points to.
    m_discover.reset();
}

void DiscoverySession::Search(int generation)
{
    // A queued search that is no longer wanted ends without a signal: with search 1 running and
    // m_wanted already at 3, search 2 returns at once and 3 does the work.
    if (generation != m_wanted.load())
        return;
    QStringList lines;
    QString error;
    try {
        if (const auto results = m_discover->Search())
            lines = DiscoveryListLines(*results);
    } catch (const CException& e) {
        // A CException travels as text with SearchDone; anything else goes out as Failed.
        error = WithHint(e.Message(), HintFor(std::current_exception()));
    } catch (...) {
        emit Failed(std::current_exception());
    }
    // Sent after a failure as well, since this signal is what ends the form's searching state.
    emit SearchDone(generation, lines, error);
}

void DiscoverySession::Identify(const QString& ip, bool start)
{
    try {
        if (start)
            m_discover->IdentifyIPStart(ip);
        else
            m_discover->IdentifyIPStop(ip);
    } catch (...) {
        emit Failed(std::current_exception());
    }
}

TFormDiscoverZelk::TFormDiscoverZelk(WorkerThread& worker, std::optional<QStringList> destinations, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_worker(worker)
{
    setObjectName(QStringLiteral("FormDiscoverZelk"));
    setWindowTitle(QStringLiteral("Zelk Device Discovery"));
    setFont(TahomaFont(12));
    setSizeGripEnabled(true);

    m_pnlTop = new QWidget(this);
    m_pnlTop->setObjectName(QStringLiteral("pnlTop"));
    m_pnlTop->setAutoFillBackground(true);
    QPalette white = m_pnlTop->palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::WindowText, Qt::black);
    m_pnlTop->setPalette(white);
    m_lbl1 = new QLabel(m_pnlTop);
    m_lbl1->setObjectName(QStringLiteral("lbl1"));
    m_lbl1->setTextFormat(Qt::PlainText);
    m_lbl1->setWordWrap(true);
    m_lbl1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_lbl1->setText(QString(TopText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));

    m_pnlList = new QWidget(this);
    m_pnlList->setObjectName(QStringLiteral("pnlList"));
    m_lstBox = new QListWidget(m_pnlList);
    m_lstBox->setObjectName(QStringLiteral("lstBox"));
    m_lstBox->setAccessibleName(QStringLiteral("Zelk devices found"));
    m_lstBox->setSortingEnabled(true);
    m_lstBox->setUniformItemSizes(true);
    m_lstBox->setItemDelegate(new FixedHeightDelegate(m_lstBox));
    m_lstBox->setSelectionMode(QAbstractItemView::SingleSelection);
    // Enter on a selected line is OK.
    m_lstBox->installEventFilter(this);

    m_pnlBot = new QWidget(this);
    m_pnlBot->setObjectName(QStringLiteral("pnlBot"));
    // No button takes Return by itself; on the list, eventFilter turns it into OK.
    auto button = [this](const char* name, const QString& caption) {
        auto* b = new QPushButton(caption, m_pnlBot);
        b->setObjectName(QLatin1String(name));
        b->setAutoDefault(false);
        return b;
    };
    m_btnDiscover = button("btnDiscover", QStringLiteral("Discover"));
    m_btnIdentify = button("btnIdentify", QStringLiteral("Identify"));
    m_btnStopIdentify = button("btnStopIdentify", QStringLiteral("Stop Identify"));
    m_btnOK = button("btnOK", QStringLiteral("OK"));
    m_btnCancel = button("btnCancel", QStringLiteral("Cancel"));
    m_btnIdentify->setEnabled(false);
    m_btnStopIdentify->setEnabled(false);
    m_btnOK->setEnabled(false);

    m_busy = new QProgressBar(m_pnlBot);
    m_busy->setObjectName(QStringLiteral("pbSearching"));
    m_busy->setAccessibleName(QStringLiteral("Searching for Zelk devices"));
    // A range of 0 to 0 makes the bar a moving busy indicator without a percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->hide();
    m_searchingNote = new QLabel(QStringLiteral("Searching for Zelk devices…"), m_lstBox->viewport());
    m_searchingNote->setObjectName(QStringLiteral("lblSearching"));
    m_searchingNote->setAlignment(Qt::AlignCenter);
    m_searchingNote->setEnabled(false); // drawn in the disabled text colour
    m_searchingNote->hide();

    setTabOrder(m_lstBox, m_btnDiscover);
    setTabOrder(m_btnDiscover, m_btnIdentify);
    setTabOrder(m_btnIdentify, m_btnStopIdentify);
    setTabOrder(m_btnStopIdentify, m_btnOK);
    setTabOrder(m_btnOK, m_btnCancel);

    connect(m_btnDiscover, &QPushButton::clicked, this, &TFormDiscoverZelk::btnDiscoverClick);
    connect(m_btnIdentify, &QPushButton::clicked, this, [this] { btnIdentifyClick(true); });
    connect(m_btnStopIdentify, &QPushButton::clicked, this, [this] { btnIdentifyClick(false); });
    connect(m_btnOK, &QPushButton::clicked, this, &TFormDiscoverZelk::btnOKClick);
    connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_lstBox, &QListWidget::itemSelectionChanged, this, &TFormDiscoverZelk::lstBoxClick);
    connect(m_lstBox, &QListWidget::itemDoubleClicked, this, [this] { m_btnOK->click(); });

    resize(ClientWidth, ClientHeight);
    setMinimumSize(ClientWidth - 150, ClientHeight - 130);
    // Called last, because a failure in it disables the Discover button, which must exist by then.
    FormCreate(std::move(destinations));
}

const QString TFormDiscoverZelk::TopText = QStringLiteral(
    "KORVA Zelks discovery\r\n\r\nClick 'Discover' to search, select the one to use, and then select OK.");

bool TFormDiscoverZelk::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_lstBox && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !m_lstBox->selectedItems().isEmpty()) {
            m_btnOK->click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

TFormDiscoverZelk::~TFormDiscoverZelk()
{
    // A running search ends on the worker thread; the session goes after it.
    if (m_session) {
        // With -1 wanted, searches still waiting in the queue are skipped. The session lives on
        // the worker thread, so deleteLater has it deleted there and not here.
        m_session->WantSearch(-1);
        m_session->deleteLater();
    }
}

void TFormDiscoverZelk::FormCreate(std::optional<QStringList> destinations)
{
    try {
        // Unset destinations mean the broadcast addresses of this PC's adapters; a given list is
        // used as it is, even an empty one.
        const QStringList addresses = destinations ? *destinations : CNetworkAdapters::Instance().BroadcastAddresses();
        // No parent, as Qt moves only parentless objects to another thread. The destructor
        // therefore has to see to the session's deletion itself.
        m_session = new DiscoverySession(addresses);
    } catch (...) {
        // Without adapters or a socket there is nothing to search with.
        m_btnDiscover->setEnabled(false);
        const std::exception_ptr error = std::current_exception();
        // The constructor is still running, so the report waits for the event loop.
        QMetaObject::invokeMethod(
            this, [this, error] { ReportException(error, this); }, Qt::QueuedConnection);
        return;
    }
    m_session->moveToThread(m_worker.Thread());
    connect(m_session, &DiscoverySession::SearchDone, this, &TFormDiscoverZelk::OnSearchDone);
    connect(m_session, &DiscoverySession::Failed, this,
            [this](std::exception_ptr error) { ReportException(error, this); });
}

void TFormDiscoverZelk::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    const int w = width();
    const int h = height();
    m_pnlTop->setGeometry(0, 0, w, TopHeight);
    m_lbl1->setGeometry(Margin, Margin, w - 2 * Margin, TopHeight - 2 * Margin);
    m_pnlList->setGeometry(0, TopHeight, w, h - TopHeight - BottomHeight);
    m_lstBox->setGeometry(Margin, Margin, w - 2 * Margin, m_pnlList->height() - 2 * Margin);
    m_pnlBot->setGeometry(0, h - BottomHeight, w, BottomHeight);
    // Discover, Identify and Stop Identify keep to the left, OK and Cancel to the right.
    m_btnDiscover->setGeometry(10, 3, 75, 25);
    m_btnIdentify->setGeometry(144, 3, 93, 25);
    m_btnStopIdentify->setGeometry(243, 3, 94, 25);
    // 455 and 549 are the left edges at the design width, so the distance to the right edge stays
    // the same: at 700 wide, OK starts at 700 - 177 = 523.
    m_btnOK->setGeometry(w - (ClientWidth - 455), 3, 75, 25);
    m_btnCancel->setGeometry(w - (ClientWidth - 549), 3, 75, 25);
    // The bar fills the gap between Stop Identify and OK: at the design width from 336 + 12 = 348
    // to 455 - 12 = 443, so 95 pixels. In a narrow window the gap can turn negative, and the width
    // is held at 0.
    const int busyLeft = m_btnStopIdentify->geometry().right() + 12;
    const int busyRight = m_btnOK->x() - 12;
    m_busy->setGeometry(busyLeft, 8, std::max(0, busyRight - busyLeft), 15);
    m_searchingNote->setGeometry(m_lstBox->viewport()->rect());
}

void TFormDiscoverZelk::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Every opening starts with a search.
    if (m_firstShow) {
        m_firstShow = false;
        // A disabled button means FormCreate found nothing to search with.
        if (m_btnDiscover->isEnabled())
            m_btnDiscover->click();
    }
}

void TFormDiscoverZelk::btnDiscoverClick()
{
    if (!m_session)
        return;
    // A new search replaces a running one: its results are dropped.
    m_lstBox->clear();
    // The number is set as wanted before the call is queued, so a search still waiting from an
    // earlier click sees the change and gives up.
    const int generation = ++m_generation;
    m_session->WantSearch(generation);
    SetSearching(true);
    DiscoverySession* session = m_session;
    QMetaObject::invokeMethod(
        session, [session, generation] { session->Search(generation); }, Qt::QueuedConnection);
}

void TFormDiscoverZelk::OnSearchDone(int generation, const QStringList& lines, const QString& error)
{
    // These are results of a search replaced meanwhile; the newer one is still to report, so the
    // searching state stays.
    if (generation != m_generation)
        return;
    // Done before the message box, so the busy cursor and bar are gone while it is open.
    SetSearching(false);
    m_lstBox->addItems(lines);
    if (!error.isEmpty())
        ShowMessage(this, error, QMessageBox::Warning);
}

void TFormDiscoverZelk::SetSearching(bool searching)
{
    m_searching = searching;
    m_busy->setVisible(searching);
    // The viewport can change size without a resize of the form, for instance when a scroll bar
    // goes, so the note is fitted again.
    m_searchingNote->setGeometry(m_lstBox->viewport()->rect());
    m_searchingNote->setVisible(searching);
    if (searching)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void TFormDiscoverZelk::lstBoxClick()
{
    // The buttons are enabled here and not disabled again; their handlers check for an empty
    // selection themselves.
    if (m_lstBox->currentItem() && m_lstBox->currentItem()->isSelected()) {
        m_btnOK->setEnabled(true);
        m_btnIdentify->setEnabled(true);
        m_btnStopIdentify->setEnabled(true);
    }
}

QString TFormDiscoverZelk::SelectedLineAddress() const
{
    const QList<QListWidgetItem*> selected = m_lstBox->selectedItems();
    // The list sorts its lines, so a row says nothing about the order of the results; the address
    // is taken from the text instead.
    return selected.isEmpty() ? QString() : AddressOfDiscoveryLine(selected.first()->text());
}

void TFormDiscoverZelk::btnIdentifyClick(bool start)
{
    // After a new search emptied the list nothing is selected, and nothing is sent.
    const QString ip = SelectedLineAddress();
    if (ip.isEmpty() || !m_session)
        return;
    DiscoverySession* session = m_session;
    QMetaObject::invokeMethod(
        session, [session, ip, start] { session->Identify(ip, start); }, Qt::QueuedConnection);
}

void TFormDiscoverZelk::btnOKClick()
{
    const QString ip = SelectedLineAddress();
    if (ip.isEmpty())
        return;
    m_selectedIP = ip;
    accept();
}

QString TFormDiscoverZelk::GetSelectedIP() const
{
    // After Cancel or Esc the result is Rejected and the address is empty, even if a line was
    // selected.
    return result() == QDialog::Accepted ? m_selectedIP : QString();
}

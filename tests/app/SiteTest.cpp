// The site window as a technician uses it, with simulated devices: the table (order,
// filter, selection, the rows a warning concerns), the search, typed ranges and targets
// files, each action on many devices with every row's honest outcome, cancelling one
// device or all, closing while devices work, the factory reset's confirmation, the
// dry run, the main window's Site button and the rule that the two windows never work
// on devices at once, and the table read through the accessibility interface.
// Discovery goes only to the loopback broadcast address, in a network namespace of
// this program's own where it may (tests/support/PrivateLoopback.cpp).

#include "AppTestSupport.h"
#include "SimProcess.h"

#include "FormMain.h"
#include "FormSelectIP.h"
#include "ImagePanel.h"
#include "ZelkApplication.h"
#include "site/FormSite.h"
#include "site/QueuedRunObserver.h"
#include "site/SiteDialogs.h"

#include "load/CLoad.h"
#include "load/DownloadRules.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>

using namespace apptest;

namespace {

// The discovery destination for the tests here: OpenSite fills it in when a test gives none, and
// the main window's options receive it directly, so a search stays on this host.
const QStringList Loopback{QStringLiteral("127.255.255.255")};
// In milliseconds, the default limit of WaitIdle. It has to outlast the slowest run, the update
// that waits for restarts and reads the versions again.
constexpr int RunTimeout = 50000;

// Looks the row up in the window's own model by address, so the table's current sorting or filter
// does not matter. A missing row gives a readable text, which makes a comparison fail with a clear
// message instead of reading row -1.
QString Cell(TFormSite& site, const QString& address, int column)
{
    const int row = site.Model().RowOf(address);
    return row < 0 ? QStringLiteral("<not listed>") : site.Model().CellText(row, column);
}

// The device's result of the last action; a failure of the test when there is none.
DeviceResult ResultOf(TFormSite& site, const QString& address)
{
    const auto it = site.Model().Results().constFind(address);
    if (it == site.Model().Results().cend()) {
        // qFail records the failure but does not leave the function, so a result must still be
        // returned. It is a Failed one, which cannot pass for Done, Skipped or Cancelled in the
        // checks that follow.
        QTest::qFail(qPrintable(QStringLiteral("no result for ") + address), __FILE__, __LINE__);
        DeviceResult none;
        none.outcome = DeviceOutcome::Failed;
        none.error = QStringLiteral("<no result>");
        return none;
    }
    return *it;
}

// The lookup of ResultOf without the failure: a device with no result yet gives nullopt. That
// makes it fit for polling, where the first tries come before the device has ended.
std::optional<DeviceOutcome> OutcomeOf(TFormSite& site, const QString& address)
{
    const auto it = site.Model().Results().constFind(address);
    return it == site.Model().Results().cend() ? std::nullopt : std::optional(it->outcome);
}

// The QTRY macro runs the event loop while it waits, which the window needs to take in what its
// devices report. A timeout fails the test but returns only from this helper, so the caller's next
// lines still run.
void WaitIdle(TFormSite& site, int timeoutMs = RunTimeout)
{
    QTRY_VERIFY_WITH_TIMEOUT(!site.Working(), timeoutMs);
}

// Types the addresses and adds them; the window reads their properties at once.
void AddAddresses(TFormSite& site, const QString& text)
{
    // The field is cleared first because keyClicks adds to what is there, such as a mistyped range
    // left by an earlier step. The wait at the end matters too: the click returns while the
    // devices are still being read, and a caller would otherwise see rows without name, product or
    // version.
    auto* edit = Find<QLineEdit>(site, "edtAddresses");
    edit->clear();
    QTest::keyClicks(edit, text);
    Find<QPushButton>(site, "btnAdd")->click();
    WaitIdle(site);
}

// Goes through the button and not the model, so the filter and the rule about other products
// decide which rows are ticked.
void SelectAllShown(TFormSite& site)
{
    Find<QPushButton>(site, "btnSelectAll")->click();
}

// Start, with the confirmation answered Yes (its text to *question).
void StartConfirmed(TFormSite& site, QString* question = nullptr)
{
    // The answer has to be prepared before the click: the question is modal and holds click()
    // until it is answered. When click() returns, the run has already begun, which the last check
    // relies on.
    AnswerMessageBox(question, QMessageBox::Yes);
    auto* start = Find<QPushButton>(site, "btnStart");
    // A click on a disabled button does nothing, so the state is checked first; a missing file or
    // selection then shows up here and not as a run that never started.
    QVERIFY(start->isEnabled());
    start->click();
    QVERIFY(site.Working());
}

QString Firmware(const QString& dir, qsizetype bytes = 4096)
{
    // The size matters to two callers: the dry run expects the default 4096 bytes to read as "4.0
    // KiB", and the update passes 20000 to get a longer transfer. The name differs on purpose from
    // the one the device receives.
    return WriteFile(dir, QStringLiteral("07-12-008 site.s37"), QByteArray(bytes, 'F'));
}

// Opens a shown window owned by the caller. Options are taken by value, so a test may set only
// what it needs, such as an image panel, and still get the loopback destination.
std::unique_ptr<TFormSite> OpenSite(SiteOptions options = {})
{
    if (!options.discoveryDestinations)
        options.discoveryDestinations = Loopback;
    auto site = std::make_unique<TFormSite>(std::move(options));
    // The unique_ptr owns the window. If closing also deleted it, it would be destroyed twice; the
    // test of closing therefore builds its window with new and keeps the deletion on close.
    site->setAttribute(Qt::WA_DeleteOnClose, false);
    site->show();
    return site;
}

} // namespace

class SiteTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function. Anything still in the list fails the test that
    // left it there, with the entries named, so it cannot disturb the next one.
    void cleanup()
    {
        const QStringList unanswered = TakeUnanswered();
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QStringLiteral(", "))));
    }

    void queuedEventsKeepTheirOrderAndOneProgressReport();
    void tableOrderFilterSelectionAndFlags();
    void cellsAreReadableThroughTheAccessibilityInterface();
    void searchListsTheZelksAndMarksWhatIsWrong();
    void typedRangesAndTargetsFiles();
    void updateEndsEveryRowHonestlyAndRetriesOnlyTheSafeOnes();
    void cancelOneDeviceThenAll();
    void closingWhileDevicesWorkAsksAndCancels();
    void factoryResetNeedsTheNumberOfDevicesTyped();
    void dryRunShowsThePlanAndTouchesNoDevice();
    void peripheralGatePictureAndIdentify();
    void siteButtonAndTheWindowsNeverWorkAtOnce();
};

// Calls the observer directly, with no window or device, then takes the queue once and reduces
// each event to "device:kind:number". For DeviceStarted the number is the attempt, for Progress
// the percentage or count reported, and for the other kinds here 0.
void SiteTest::queuedEventsKeepTheirOrderAndOneProgressReport()
{
    CQueuedRunObserver observer;
    const QString a = QStringLiteral("10.0.0.1"), b = QStringLiteral("10.0.0.2");
    observer.DeviceStarted(a, 1);
    observer.Stage(a, JobStage::Sending, StageInfo{QStringLiteral("f"), 1000, 0});
    // These 41 reports and the later 41 become one event. It keeps the place of its first report,
    // ahead of the 7 of the second device, but carries the latest number, 41.
    for (int p = 0; p <= 40; ++p)
        observer.Progress(a, p); // one report a chunk
    observer.Progress(b, 7);
    observer.Progress(a, 41);
    // A transcript line ends the merging for its device: the reports 42 and 43 after it may not
    // move ahead of it, so they form a second progress event holding 43.
    observer.Transcript(a, QStringLiteral("line"));
    observer.Progress(a, 42);
    observer.Progress(a, 43);
    std::vector<RunEvent> events = observer.Take();
    QStringList seen;
    for (const RunEvent& e : events)
        seen << QStringLiteral("%1:%2:%3").arg(e.device).arg(int(e.kind)).arg(e.number);
    const auto k = [](RunEvent::Kind kind) { return int(kind); };
    QCOMPARE(seen, QStringList({QStringLiteral("10.0.0.1:%1:1").arg(k(RunEvent::Kind::DeviceStarted)),
                                QStringLiteral("10.0.0.1:%1:0").arg(k(RunEvent::Kind::Stage)),
                                // The reports that follow each other are one, the latest;
                                // another device's report in between does not split them.
                                QStringLiteral("10.0.0.1:%1:41").arg(k(RunEvent::Kind::Progress)),
                                QStringLiteral("10.0.0.2:%1:7").arg(k(RunEvent::Kind::Progress)),
                                QStringLiteral("10.0.0.1:%1:0").arg(k(RunEvent::Kind::Transcript)),
                                QStringLiteral("10.0.0.1:%1:43").arg(k(RunEvent::Kind::Progress))}));
    // The merged event's time may not lie before that of the stage it belongs to, or figures
    // worked out from the two would run backwards.
    QVERIFY(events[2].at >= events[1].at);
    QVERIFY(observer.Take().empty());
    // After a Take, a report starts a new event.
    observer.Progress(a, 50);
    // The earlier event has been handed out, so 50 must not be written into it; a lost report
    // would show here as an empty queue.
    QCOMPARE(observer.Take().size(), size_t(1));
}

// Works without devices: made-up answers go straight into the model, and the table is then used
// through its view. One set of five rows serves the sorting, the warnings, the filter, the
// selection and the menu, so a changed row affects the expectations of all of them.
void SiteTest::tableOrderFilterSelectionAndFlags()
{
    const auto site = OpenSite();
    const auto answer = [](const char* ip, const char* mac, const char* product, const char* firmware) {
        CDGCMDiscover::CSearchResult r;
        r.IP = QString::fromLatin1(ip);
        r.MAC = QString::fromLatin1(mac);
        r.ProductCode = QString::fromLatin1(product);
        r.FirmwareVersion = QString::fromLatin1(firmware);
        r.Name = QStringLiteral("N") + r.IP.section(QLatin1Char('.'), 3);
        r.SerialNumber = QStringLiteral("00:10:00:01");
        return r;
    };
    const char* zelk = "QXTRPMLV0815";
    site->Model().SetAnswers({answer("10.0.0.10", "00:00:00:00:00:10", zelk, "3.10.0"),
                              answer("10.0.0.9", "00:00:00:00:00:09", zelk, "3.9.0"),
                              answer("10.0.0.100", "00:00:00:00:00:AA", "OTHER0001", "3.9.0"),
                              answer("10.0.0.2", "00:00:00:00:00:02", zelk, "3.8.0"),
                              answer("10.0.0.11", "00:00:00:00:00:02", zelk, "3.9.0")});
    auto* table = Find<QTableView>(*site, "tblDevices");
    // Reads the rows through the view's model, which sorts and filters; the window's own model
    // keeps every row whatever the filter says. Row numbers of the two must not be mixed.
    const auto shown = [&] {
        QStringList addresses;
        for (int r = 0; r < table->model()->rowCount(); ++r)
            addresses << table->model()->index(r, SiteModel::AddressColumn).data().toString();
        return addresses;
    };
    // Addresses in their numerical order, not as text.
    QCOMPARE(shown(), QStringList({"10.0.0.2", "10.0.0.9", "10.0.0.10", "10.0.0.11", "10.0.0.100"}));
    // By firmware as versions (3.10.0 after 3.9.0), ties in address order.
    table->sortByColumn(SiteModel::FirmwareColumn, Qt::AscendingOrder);
    // As text, 3.10.0 would come before 3.8.0; as a version it comes last. The three rows at 3.9.0
    // follow in the order 9, 11, 100, which text order would also get wrong.
    QCOMPARE(shown(), QStringList({"10.0.0.2", "10.0.0.9", "10.0.0.11", "10.0.0.100", "10.0.0.10"}));
    table->sortByColumn(SiteModel::AddressColumn, Qt::DescendingOrder);
    QCOMPARE(shown().first(), QStringLiteral("10.0.0.100"));
    // Back to ascending addresses, because the filter check below expects that order.
    table->sortByColumn(SiteModel::AddressColumn, Qt::AscendingOrder);

    // The rows a warning concerns are marked, and say why.
    SiteModel& model = site->Model();
    const auto flagged = [&](const char* ip) {
        return model.data(model.index(model.RowOf(QString::fromLatin1(ip)), 0), SiteModel::FlaggedRole).toBool();
    };
    // Both holders of the shared MAC are marked, not only the one found second, and so is the
    // other product.
    QVERIFY(flagged("10.0.0.2") && flagged("10.0.0.11") && flagged("10.0.0.100"));
    QVERIFY(!flagged("10.0.0.9") && !flagged("10.0.0.10"));
    QVERIFY(Cell(*site, QStringLiteral("10.0.0.100"), SiteModel::ProductColumn).contains(QStringLiteral("not a Zelk")));
    const QString tip =
        model.data(model.index(model.RowOf(QStringLiteral("10.0.0.11")), SiteModel::AddressColumn), Qt::ToolTipRole)
            .toString();
    QVERIFY2(tip.contains(QStringLiteral("report the same MAC address 00:00:00:00:00:02")), qPrintable(tip));
    auto* warnings = Find<QListWidget>(*site, "lstWarnings");
    // isVisibleTo asks whether the list would show when the window does, so the check does not
    // depend on the window really being on the screen.
    QVERIFY(warnings->isVisibleTo(site.get()));
    // One warning for the shared MAC, though it concerns two rows, and one for the other product.
    QCOMPARE(warnings->count(), 2);

    // Select all takes the rows the filter shows, never another product's.
    auto* filter = Find<QLineEdit>(*site, "edtFilter");
    QTest::keyClicks(filter, QStringLiteral("3.9"));
    QCOMPARE(shown(), QStringList({"10.0.0.9", "10.0.0.11", "10.0.0.100"}));
    SelectAllShown(*site);
    QCOMPARE(model.SelectedAddresses(), QStringList({"10.0.0.9", "10.0.0.11"}));
    QCOMPARE(Find<QLabel>(*site, "lblSelected")->text(), QStringLiteral("2 of 5 selected"));
    filter->clear();
    QCOMPARE(shown().size(), 5);
    // Another product's box cannot be ticked, by any way.
    const QModelIndex other = model.index(model.RowOf(QStringLiteral("10.0.0.100")), SiteModel::SelectColumn);
    // Two separate guards: the flag keeps the view from offering the box, and the refusal in
    // setData stops code that writes to the model directly.
    QVERIFY(!(model.flags(other) & Qt::ItemIsUserCheckable));
    QVERIFY(!model.setData(other, Qt::Checked, Qt::CheckStateRole));
    Find<QPushButton>(*site, "btnSelectNone")->click();
    QCOMPARE(model.SelectedCount(), 0);

    // By firmware: exactly the devices at that version; the menu counts them.
    auto* byVersion = Find<QPushButton>(*site, "btnSelectVersion");
    QMenu* menu = byVersion->menu();
    // Emits the signal by name, so the entries are brought up to date without a menu popping up
    // and waiting for input.
    QMetaObject::invokeMethod(menu, "aboutToShow");
    QStringList items;
    for (QAction* a : menu->actions())
        items << a->text();
    // The entries are in version order. 3.9.0 counts two devices although three rows have it,
    // because the other product is not selectable and so not counted.
    QCOMPARE(items, QStringList({"3.8.0 (1 device)", "3.9.0 (2 devices)", "3.10.0 (1 device)"}));
    model.SetSelected(model.RowOf(QStringLiteral("10.0.0.2")), true);
    menu->actions()[1]->trigger();
    QCOMPARE(model.SelectedAddresses(), QStringList({"10.0.0.9", "10.0.0.11"}));

    // A product learnt later takes the row out of the selection.
    CDGCMDiscover::CSearchResult changed = answer("10.0.0.9", "00:00:00:00:00:09", "OTHER0002", "3.9.0");
    model.SetAnswers({changed});
    QCOMPARE(model.SelectedAddresses(), QStringList({"10.0.0.11"}));
}

// Reads the table as a screen reader would, by the names of its cells, then works it by keyboard
// alone. The second device is another product, so the names of a box that cannot be ticked and of
// a warning are covered as well.
void SiteTest::cellsAreReadableThroughTheAccessibilityInterface()
{
    SimProcess sim(2, {"--no-discovery", "--set", "2:product=OTHER0001"});
    const auto site = OpenSite();
    // The wait in this helper is needed here: the name, the state and the foreign product are
    // known only once the devices have been read.
    AddAddresses(*site, sim.Address(1) + QStringLiteral(" ") + sim.Address(2));
    auto* table = Find<QTableView>(*site, "tblDevices");
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(table);
    QVERIFY(iface);
    QAccessibleTableInterface* cells = iface->tableInterface();
    QVERIFY(cells);
    QCOMPARE(cells->rowCount(), 2);
    // The cast is there because QCOMPARE wants both sides of the same type, and the count is an
    // enumerator.
    QCOMPARE(cells->columnCount(), int(SiteModel::ColumnCount));
    for (int r = 0; r < 2; ++r) {
        // The table is in address order, so row 0 is device 1 and row 1 is device 2.
        const QString address = sim.Address(r + 1);
        for (int c = 0; c < SiteModel::ColumnCount; ++c) {
            QAccessibleInterface* cell = cells->cellAt(r, c);
            QVERIFY(cell);
            const QString name = cell->text(QAccessible::Name);
            // Every cell names its row's device, then its column.
            QVERIFY2(name.startsWith(address + QStringLiteral(", ")), qPrintable(name));
            // The full form is "address, column: value". The column's title is taken from the
            // interface and not written out, so a renamed column does not break this check.
            QVERIFY2(name.contains(cells->columnDescription(c) + QStringLiteral(": ")), qPrintable(name));
        }
        QCOMPARE(cells->rowDescription(r), address);
    }
    QCOMPARE(cells->cellAt(0, SiteModel::NameColumn)->text(QAccessible::Name),
             sim.Address(1) + QStringLiteral(", Name: Zelk-1"));
    QCOMPARE(cells->cellAt(0, SiteModel::StateColumn)->text(QAccessible::Name),
             sim.Address(1) + QStringLiteral(", State: Ready"));
    QCOMPARE(cells->cellAt(1, SiteModel::SelectColumn)->text(QAccessible::Name),
             sim.Address(2) + QStringLiteral(", Select: not selectable, another product"));
    QVERIFY(cells->cellAt(1, SiteModel::AddressColumn)->text(QAccessible::Name).contains(QStringLiteral("Warning: ")));

    // By keyboard: Tab reaches the table, the arrows the cells, Space ticks the row.
    table->setFocus();
    // The index comes from the view's model, as the view requires. The starting column matters:
    // Space works on the box there, and one step to the right must land on the address.
    table->setCurrentIndex(table->model()->index(0, SiteModel::SelectColumn));
    QTest::keyClick(table, Qt::Key_Space);
    QCOMPARE(site->Model().SelectedAddresses(), QStringList{sim.Address(1)});
    QCOMPARE(cells->cellAt(0, SiteModel::SelectColumn)->text(QAccessible::Name),
             sim.Address(1) + QStringLiteral(", Select: selected"));
    QTest::keyClick(table, Qt::Key_Right);
    QCOMPARE(table->currentIndex().column(), int(SiteModel::AddressColumn));
    // Enter opens the row's transcript.
    AnswerModal<TFormSiteTranscript>([&](TFormSiteTranscript* dialog) {
        // This runs inside the dialog's modal loop, while the key press below has not yet
        // returned; the handler must close the dialog or the test would hang there.
        QVERIFY(dialog->Text().startsWith(QStringLiteral("Device: ") + sim.Address(1)));
        dialog->reject();
    });
    QTest::keyClick(table, Qt::Key_Return);
    // Every control is named for a screen reader and in the keyboard order.
    for (QWidget* w : site->findChildren<QWidget*>()) {
        // Hidden widgets, widgets that take no focus and menus are skipped, because the keyboard
        // does not reach them as controls of the window.
        if (!w->isVisibleTo(site.get()) || w->focusPolicy() == Qt::NoFocus || qobject_cast<QMenu*>(w))
            continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        // Scroll bars and plain containers may go without a name; for everything that remains, an
        // empty name fails and the message gives the widget's object name and class.
        if (!a || a->role() == QAccessible::ScrollBar || a->role() == QAccessible::Client)
            continue;
        QVERIFY2(!a->text(QAccessible::Name).isEmpty(),
                 qPrintable(w->objectName() + " " + w->metaObject()->className()));
    }
}

// Six simulated devices answer, and the table must end with four rows: device 3 is left out, and
// the answer of device 4 falls on the row of device 2.
void SiteTest::searchListsTheZelksAndMarksWhatIsWrong()
{
    // Device 4 answers the search with device 2's address; devices 5 and 6 share a
    // MAC; device 3 is another product.
    const QString first = QStringLiteral("127.0.77.1");
    const QString twin = QStringLiteral(
        "4:reply@find_all={\"type\":\"dgcm\",\"ver\":1,\"id\":9,\"replyid\":1,\"cat\":\"discovery\",\"cmd\":"
        "\"present\",\"data\":[\"00-1B-5A-00-00-44\",\"\",\"127.0.77.2\",\"\",\"\",\"\",\"QXTRPMLV0815\",\"3.8.0\","
        "\"00:10:00:44\",\"Twin\"]}");
    SimProcess sim(first, 6, {"--fault", twin, "--set", "3:product=OTHER0001", "--set", "5,6:mac=00-1B-5A-00-00-55"});
    const auto site = OpenSite();
    Find<QPushButton>(*site, "btnSearch")->click();
    // A search counts as work: from the click until it ends, no action may be started.
    QVERIFY(site->Working());
    QVERIFY(!Find<QPushButton>(*site, "btnStart")->isEnabled());
    WaitIdle(*site, 20000);
    QCOMPARE(site->Model().Addresses().size(), 4); // 1, 2 (twice), 5, 6; not the other product
    QCOMPARE(site->Model().RowOf(sim.Address(3)), -1);
    QStringList codes;
    for (const SiteWarning& w : site->Model().Warnings())
        codes << w.code;
    codes.sort();
    // Sorted before comparing, so the order in which the warnings are raised does not matter. Each
    // problem gives one entry, whatever the number of devices it concerns.
    QCOMPARE(codes, QStringList({"duplicate-address", "duplicate-mac", "other-product-left-out"}));
    auto* list = Find<QListWidget>(*site, "lstWarnings");
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    QVERIFY2(texts.join('\n').contains(QStringLiteral("Tick \"Other products\" to list them too.")),
             qPrintable(texts.join('\n')));
    SiteModel& model = site->Model();
    // The warnings reach the rows as flags: device 2 for the address reported twice, 5 and 6 for
    // their shared MAC. Device 1 is the counter-check and must have none.
    for (int n : {2, 5, 6})
        QVERIFY(!model.RowAt(model.RowOf(sim.Address(n))).flags.isEmpty());
    QVERIFY(model.RowAt(model.RowOf(sim.Address(1))).flags.isEmpty());

    // Other products too: listed, marked, never selectable.
    Find<QCheckBox>(*site, "chkOtherProducts")->setChecked(true);
    Find<QPushButton>(*site, "btnSearch")->click();
    WaitIdle(*site, 20000);
    // The same search again: the other product is now the fifth row, yet selecting all still takes
    // only four.
    QCOMPARE(model.Addresses().size(), 5);
    const SiteModel::Row& other = model.RowAt(model.RowOf(sim.Address(3)));
    QVERIFY(other.flags.contains(QStringLiteral("other-product")));
    QVERIFY(!SiteModel::Selectable(other));
    SelectAllShown(*site);
    QCOMPARE(model.SelectedCount(), 4);
}

// Goes through the ways of adding devices without a search: a typed range, an inventory file and a
// plain text file. Both kinds of input error are tried with a count of the rows afterwards, to
// show that a faulty input adds nothing at all.
void SiteTest::typedRangesAndTargetsFiles()
{
    SimProcess sim(3, {"--no-discovery"});
    const auto site = OpenSite();
    // A mistake is said plainly and adds nothing.
    QString error;
    AnswerMessageBox(&error);
    auto* edit = Find<QLineEdit>(*site, "edtAddresses");
    // Typed here without AddAddresses, because nothing gets added and the message box is what the
    // step is about.
    QTest::keyClicks(edit, QStringLiteral("10.0.0.9-1"));
    Find<QPushButton>(*site, "btnAdd")->click();
    QCOMPARE(error, QStringLiteral("\"10.0.0.9-1\": a range runs from the lower address to the higher"));
    QCOMPARE(site->Model().rowCount(), 0);

    // A range: the devices are read at once, many at a time.
    const QString base = sim.Address(1).section(QLatin1Char('.'), 0, 2);
    // The range covers the last part of the address only, so "1-3" fits because the three
    // simulated devices stand at .1, .2 and .3 of one network.
    AddAddresses(*site, QStringLiteral("%1.1-3").arg(base));
    QCOMPARE(site->Model().Addresses(), QStringList({sim.Address(1), sim.Address(2), sim.Address(3)}));
    for (int n = 1; n <= 3; ++n) {
        QCOMPARE(Cell(*site, sim.Address(n), SiteModel::NameColumn), QStringLiteral("Zelk-%1").arg(n));
        QCOMPARE(Cell(*site, sim.Address(n), SiteModel::StateColumn), QStringLiteral("Ready"));
    }

    // An inventory file: a device of another product is left out and said so; one that
    // does not answer shows it.
    const QString absent = base + QStringLiteral(".200");
    // Three cases in one file: a device already listed, one whose product code in the file rules
    // it out, and one with no product code at an address where nothing answers.
    const QString inventory =
        WriteFile(sim.TempDir(), QStringLiteral("site.json"),
                  QStringLiteral("{\"devices\":[{\"ip\":\"%1\",\"productCode\":\"QXTRPMLV0815\"},"
                                 "{\"ip\":\"%2\",\"productCode\":\"OTHER0001\"},{\"ip\":\"%3\"}]}")
                      .arg(sim.Address(1), base + QStringLiteral(".77"), absent)
                      .toUtf8());
    AnswerModal<QFileDialog>([&](QFileDialog* dialog) { ChooseFile(dialog, inventory); });
    Find<QPushButton>(*site, "btnTargets")->click();
    WaitIdle(*site);
    QVERIFY(Find<QLabel>(*site, "lblStatus")->text().contains(QStringLiteral("Properties read")));
    // Three rows from the range and one for the silent address. Device 1 appears in the file too
    // but gets no second row.
    QCOMPARE(site->Model().rowCount(), 4);
    QCOMPARE(site->Model().RowOf(base + QStringLiteral(".77")), -1);
    QCOMPARE(Cell(*site, absent, SiteModel::StateColumn), QStringLiteral("Not answering"));
    // The silent device also has to give a reason in its result column, not just a state.
    QVERIFY(!Cell(*site, absent, SiteModel::ResultColumn).isEmpty());

    // A text file with a bad line: the line is named, nothing is added.
    const QString bad = WriteFile(sim.TempDir(), QStringLiteral("bad.txt"), "10.0.0.1\nnot-an-address\n");
    AnswerModal<QFileDialog>([&](QFileDialog* dialog) { ChooseFile(dialog, bad); });
    AnswerMessageBox(&error);
    Find<QPushButton>(*site, "btnTargets")->click();
    // The error variable still holds the text of the first mistake, so the check waits for this
    // message in particular. Line numbers count from 1, hence ":2:" for the second line.
    QTRY_VERIFY(error.contains(QStringLiteral("bad.txt:2: \"not-an-address\" is not an IPv4 address")));
    // The first line of the file was a valid address, yet it is not added: one bad line rejects
    // the whole file.
    QCOMPARE(site->Model().rowCount(), 4);
}

// One run brings four different endings, set up through the simulator. The setting for all devices
// gives 3.9.0 after an update, and device 3's own setting, which comes later, overrides it with
// 3.9.5. Each ending is checked in the table and against the simulator's record, then a retry must
// touch only device 4.
void SiteTest::updateEndsEveryRowHonestlyAndRetriesOnlyTheSafeOnes()
{
    // 1 updates, 2 is at the version already, 3 comes back with another version, 4 drops
    // the connection during the transfer.
    SimProcess sim(4,
                   {"--no-discovery", "--set", "all:restart-ms=300", "--set", "all:version-after-update=3.9.0", "--set",
                    "2:firmware=3.9.0", "--set", "3:version-after-update=3.9.5", "--fault", "4:drop@file_transfer#3"});
    const auto site = OpenSite();
    AddAddresses(*site, QStringList{sim.Address(1), sim.Address(2), sim.Address(3), sim.Address(4)}.join(' '));
    SelectAllShown(*site);
    // Long enough for the transfer to need at least three file_transfer messages; with fewer, the
    // dropped connection set for the third one on device 4 would not happen.
    Find<QLineEdit>(*site, "edtFirmwareFile")->setText(Firmware(sim.TempDir(), 20000));
    Find<QLineEdit>(*site, "edtExpectVersion")->setText(QStringLiteral("3.9.0"));
    // Expected and skipped version are the same here: device 2, already at 3.9.0, is left alone,
    // while the others are to arrive at it.
    Find<QLineEdit>(*site, "edtSkipVersion")->setText(QStringLiteral("3.9.0"));
    QVERIFY(Find<QCheckBox>(*site, "chkVerify")->isChecked());
    // The wait for a device to come back must be longer than the simulated restart of 300 ms, and
    // must end before WaitIdle gives up on the run.
    Find<QSpinBox>(*site, "spnVerifyTimeout")->setValue(20);
    QString question;
    StartConfirmed(*site, &question);
    // The question names the file as the device will store it, not as it is called on disk, so the
    // technician sees what really gets replaced.
    QVERIFY2(question.contains(QStringLiteral("as \"vostrak_dih.s37\", then activate it")), qPrintable(question));
    QVERIFY(question.contains(QStringLiteral("4 devices are selected.")));
    // While it runs: the rows show their typed stages, the window its figures.
    QTRY_VERIFY_WITH_TIMEOUT(
        Cell(*site, sim.Address(1), SiteModel::StateColumn).startsWith(QStringLiteral("Waiting for the restart")),
        20000);
    QVERIFY(site->OverallText().startsWith(QStringLiteral("4 devices: ")));
    // While devices work, a new search is blocked and cancelling is possible.
    QVERIFY(!Find<QPushButton>(*site, "btnSearch")->isEnabled());
    QVERIFY(Find<QPushButton>(*site, "btnCancelAll")->isEnabled());
    WaitIdle(*site);

    QCOMPARE(ResultOf(*site, sim.Address(1)).outcome, DeviceOutcome::Done);
    QCOMPARE(Cell(*site, sim.Address(1), SiteModel::ResultColumn), QStringLiteral("ok, 3.8.0 → 3.9.0"));
    // The version column shows what the device reported after its restart, not the value read when
    // it was added.
    QCOMPARE(Cell(*site, sim.Address(1), SiteModel::FirmwareColumn), QStringLiteral("3.9.0"));
    QCOMPARE(ResultOf(*site, sim.Address(2)).outcome, DeviceOutcome::Skipped);
    QCOMPARE(Cell(*site, sim.Address(2), SiteModel::ResultColumn), QStringLiteral("skipped: already at 3.9.0"));
    // Device 3 took the file and restarted, so nothing failed on the way; only reading the version
    // afterwards shows that the update did not give what was expected.
    QCOMPARE(ResultOf(*site, sim.Address(3)).kind, ErrorKind::VersionMismatch);
    QCOMPARE(Cell(*site, sim.Address(3), SiteModel::StateColumn), QStringLiteral("Failed"));
    QVERIFY(Cell(*site, sim.Address(3), SiteModel::ResultColumn)
                .contains(QStringLiteral("Came back with firmware 3.9.5, expected 3.9.0.")));
    QCOMPARE(ResultOf(*site, sim.Address(4)).kind, ErrorKind::ConnectionLost);
    // The result also records the state the device was left in. Here part of the file was sent and
    // nothing activated, which is why sending it again is allowed.
    QCOMPARE(ResultOf(*site, sim.Address(4)).leftWith, DeviceLeftWith::PartialFile);
    // What the devices got, from the simulator's own record.
    QCOMPARE(sim.Records(QStringLiteral("activate"), 1).size(), 1);
    // Device 2 was skipped before any file was sent, and device 4 below was never asked to
    // activate its partial one.
    QCOMPARE(sim.Records(QStringLiteral("file"), 2).size(), 0);
    QCOMPARE(sim.Records(QStringLiteral("activate"), 3).size(), 1);
    QCOMPARE(sim.Records(QStringLiteral("activate"), 4).size(), 0);
    const QString summary = site->SummaryText();
    QVERIFY2(summary.contains(QStringLiteral("4 devices: 1 ok, 2 failed, 1 skipped")), qPrintable(summary));
    // Two devices failed but only one may be retried: device 3 has already activated a file, so it
    // is not offered again.
    QVERIFY(summary.contains(QStringLiteral("1 device may be tried again (Retry failed).")));
    // The summary carries the text in one line, so the line breaks and repeated spaces of the
    // constant are reduced before comparing.
    QVERIFY(summary.contains(CLoad::LoadCompleteText.simplified()));

    // The report, as zelkctl writes it.
    const QString report = sim.TempDir() + QStringLiteral("/handover.csv");
    AnswerModal<QFileDialog>([&](QFileDialog* dialog) {
        // The filter is chosen before the file name, because it decides that the report is saved
        // as CSV.
        dialog->selectNameFilter(QStringLiteral("CSV file (*.csv)"));
        ChooseFile(dialog, report);
    });
    Find<QPushButton>(*site, "btnSaveReport")->click();
    QFile csv(report);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(csv.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // A heading and four devices make at least five lines. The check also guards the access to
    // lines[1], the first line after the heading.
    QVERIFY2(lines.size() >= 5, qPrintable(lines.join('\n')));
    QVERIFY(lines[1].startsWith(sim.Address(1) + QLatin1Char(',')));
    QVERIFY(lines[1].contains(QStringLiteral(",ok,")));
    QVERIFY(lines.join('\n').contains(QStringLiteral("version-mismatch")));

    // Retry failed: only the device that was never asked to activate.
    const int connectsBefore3 = int(sim.Records(QStringLiteral("connect"), 3).size());
    auto* retry = Find<QPushButton>(*site, "btnRetryFailed");
    QVERIFY(retry->isEnabled());
    // No answer to a message box is prepared, so the retry has to begin without asking again.
    retry->click();
    WaitIdle(*site);
    // Device 3 failed as well, but an unchanged number of connections shows that the retry did not
    // even contact it.
    QCOMPARE(int(sim.Records(QStringLiteral("connect"), 3).size()), connectsBefore3);
    // Attempts are counted within one run: the failed try of the first run is not added to this
    // one.
    QCOMPARE(ResultOf(*site, sim.Address(4)).attempts, 1);
    QCOMPARE(ResultOf(*site, sim.Address(4)).kind, ErrorKind::ConnectionLost); // it drops on every connection
    QCOMPARE(ResultOf(*site, sim.Address(1)).outcome, DeviceOutcome::Done);    // kept from the first run
    // The log holds it all.
    QFile log(site->LogPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString logText = QString::fromUtf8(log.readAll());
    QVERIFY(logText.contains(sim.Address(3) + QStringLiteral("  Result: the device came back")));
    QVERIFY(logText.contains(QStringLiteral("retry: Firmware update")));
    QVERIFY(site->LogPath().startsWith(UserFolder()));
}

// Sends to three devices one after another, cancels the first by itself and then the rest, so the
// three rows cover a cancelled transfer, one cancelled later and a device that was never begun.
void SiteTest::cancelOneDeviceThenAll()
{
    SimProcess sim(3, {"--no-discovery", "--set", "all:flash-delay=100"});
    const auto site = OpenSite();
    AddAddresses(*site, QStringList{sim.Address(1), sim.Address(2), sim.Address(3)}.join(' '));
    SelectAllShown(*site);
    Find<QLineEdit>(*site, "edtFirmwareFile")
        ->setText(WriteFile(sim.TempDir(), QStringLiteral("web.bin"), QByteArray(100 * 512, 'w')));
    // One device at a time makes the order certain: device 1 sends while 2 and 3 wait. With more
    // in parallel, the Queued state checked below might never be seen.
    Find<QSpinBox>(*site, "spnParallel")->setValue(1);
    StartConfirmed(*site);
    // A rate appears only once data is flowing, so from here on the cancelled device is sure to
    // have part of the file. The simulated delay keeps the transfer going long enough to be
    // caught.
    QTRY_VERIFY_WITH_TIMEOUT(Cell(*site, sim.Address(1), SiteModel::ProgressColumn).contains(QStringLiteral("/s")),
                             20000);
    QVERIFY(Cell(*site, sim.Address(1), SiteModel::ProgressColumn).contains(QStringLiteral("left")));
    QCOMPARE(Cell(*site, sim.Address(3), SiteModel::StateColumn), QStringLiteral("Queued"));

    // One device: the current row's. The next one starts.
    auto* table = Find<QTableView>(*site, "tblDevices");
    // Row 0 is device 1 by address order. The button goes by the current row, not by the ticked
    // boxes; all three devices are ticked here.
    table->setCurrentIndex(table->model()->index(0, SiteModel::AddressColumn));
    auto* cancelDevice = Find<QPushButton>(*site, "btnCancelDevice");
    QVERIFY(cancelDevice->isEnabled());
    cancelDevice->click();
    // Uses OutcomeOf because the result does not exist at first; ResultOf would fail the test on
    // the first try.
    QTRY_VERIFY_WITH_TIMEOUT(OutcomeOf(*site, sim.Address(1)) == DeviceOutcome::Cancelled, 20000);
    QCOMPARE(Cell(*site, sim.Address(1), SiteModel::ResultColumn),
             QStringLiteral("cancelled: left with a partly sent file: send it again"));
    QVERIFY(!cancelDevice->isEnabled()); // its row no longer works
    QTRY_VERIFY_WITH_TIMEOUT(
        Cell(*site, sim.Address(2), SiteModel::StateColumn).startsWith(QStringLiteral("Sending web.bin")), 20000);
    // Then all: the one running, and the one that never started.
    Find<QPushButton>(*site, "btnCancelAll")->click();
    WaitIdle(*site);
    QCOMPARE(Cell(*site, sim.Address(2), SiteModel::ResultColumn),
             QStringLiteral("cancelled: left with a partly sent file: send it again"));
    QCOMPARE(Cell(*site, sim.Address(3), SiteModel::ResultColumn), QStringLiteral("cancelled: not started"));
    // A connection opened and dropped again for the queued device would raise this count to two.
    QCOMPARE(sim.Records(QStringLiteral("connect"), 3).size(), 1); // only its properties were read
    QVERIFY(!Find<QPushButton>(*site, "btnCancelAll")->isEnabled());
    // Cancelled before anything was activated: they may be tried again.
    QVERIFY(Find<QPushButton>(*site, "btnRetryFailed")->isEnabled());
    QVERIFY(site->SummaryText().contains(QStringLiteral("cancelled")));
}

// Closing is tried twice during one run. With No, the window and the run go on; with Yes, the run
// is cancelled and the window deletes itself once its devices have stopped.
void SiteTest::closingWhileDevicesWorkAsksAndCancels()
{
    SimProcess sim(2, {"--no-discovery", "--set", "all:flash-delay=100"});
    // Built with new and not through OpenSite, so closing is free to delete the window; the
    // QPointer turns null when that happens.
    auto* site = new TFormSite([] {
        SiteOptions o;
        o.discoveryDestinations = Loopback;
        return o;
    }());
    QPointer<TFormSite> watched(site);
    site->show();
    AddAddresses(*site, sim.Address(1) + QLatin1Char(' ') + sim.Address(2));
    SelectAllShown(*site);
    Find<QLineEdit>(*site, "edtFirmwareFile")
        ->setText(WriteFile(sim.TempDir(), QStringLiteral("web.bin"), QByteArray(200 * 512, 'w')));
    StartConfirmed(*site);
    // The first connection read the properties when the device was added, so a second one means
    // that the run has reached device 2 and both devices are in work, as the question below must
    // say.
    QTRY_VERIFY_WITH_TIMEOUT(sim.Records(QStringLiteral("connect"), 2).size() >= 2, 20000);

    QString question;
    AnswerMessageBox(&question, QMessageBox::No);
    QVERIFY(!site->close());
    QVERIFY2(question.contains(QStringLiteral("2 devices are still being worked on")), qPrintable(question));
    QVERIFY(watched && site->Working());

    AnswerMessageBox(nullptr, QMessageBox::Yes);
    // The return value is not checked, because the window may stay until its devices have stopped.
    // After the wait below, the plain pointer no longer points to a window, so only the simulator
    // is asked.
    site->close();
    // The devices stop at their next step, then the window goes.
    QTRY_VERIFY_WITH_TIMEOUT(!watched, 20000);
    // One disconnect belongs to reading the properties and the second to the cancelled run: the
    // connection was closed properly and not just abandoned.
    QTRY_VERIFY_WITH_TIMEOUT(sim.Records(QStringLiteral("disconnect"), 1).size() >= 2, 10000);
    QCOMPARE(sim.Records(QStringLiteral("file"), 1).size(), 0);
}

// The reset is offered twice to the same three devices: once given up after trying the count, once
// confirmed. The simulator's record shows that only the second one reached them.
void SiteTest::factoryResetNeedsTheNumberOfDevicesTyped()
{
    SimProcess sim(3, {"--no-discovery"});
    const auto site = OpenSite();
    AddAddresses(*site, QStringList{sim.Address(1), sim.Address(2), sim.Address(3)}.join(' '));
    SelectAllShown(*site);
    Find<QTabWidget>(*site, "tabActions")->setCurrentIndex(TFormSite::ResetAction);

    // Not confirmed: nothing is reset.
    AnswerModal<TFormSiteResetConfirm>([&](TFormSiteResetConfirm* dialog) {
        QCOMPARE(Find<QLabel>(*dialog, "lblQuestion")->text(), CLoad::FactoryResetQuestionText);
        const QString list = Find<QPlainTextEdit>(*dialog, "mmoDevices")->toPlainText();
        // One device a line, address and name, so the technician can read exactly which devices
        // would lose their settings before typing their number.
        QCOMPARE(
            list,
            QStringLiteral("%1  Zelk-1\n%2  Zelk-2\n%3  Zelk-3").arg(sim.Address(1), sim.Address(2), sim.Address(3)));
        auto* reset = Find<QPushButton>(*dialog, "btnReset");
        auto* count = Find<QLineEdit>(*dialog, "edtCount");
        QVERIFY(!reset->isEnabled());
        QTest::keyClicks(count, QStringLiteral("2"));
        // Any number is not enough: with three devices selected, 2 keeps the button disabled and
        // only 3 enables it.
        QVERIFY(!reset->isEnabled());
        count->clear();
        QTest::keyClicks(count, QStringLiteral("3"));
        QVERIFY(reset->isEnabled());
        dialog->reject();
    });
    Find<QPushButton>(*site, "btnStart")->click();
    QVERIFY(!site->Working());
    // Without a device number, the records of all devices are counted, so this covers the three of
    // them at once.
    QCOMPARE(sim.Records(QStringLiteral("reset")).size(), 0);

    AnswerModal<TFormSiteResetConfirm>([&](TFormSiteResetConfirm* dialog) {
        QTest::keyClicks(Find<QLineEdit>(*dialog, "edtCount"), QStringLiteral("3"));
        Find<QPushButton>(*dialog, "btnReset")->click();
    });
    Find<QPushButton>(*site, "btnStart")->click();
    WaitIdle(*site);
    for (int n = 1; n <= 3; ++n) {
        QCOMPARE(sim.Records(QStringLiteral("reset"), n).size(), 1);
        QCOMPARE(ResultOf(*site, sim.Address(n)).outcome, DeviceOutcome::Done);
    }
    // The summary has to send the technician back to the search, because the rows listed before
    // the reset can no longer be relied on.
    QVERIFY(site->SummaryText().contains(QStringLiteral("search again to find them")));
}

void SiteTest::dryRunShowsThePlanAndTouchesNoDevice()
{
    SimProcess sim(2, {"--no-discovery"});
    const auto site = OpenSite();
    AddAddresses(*site, sim.Address(1) + QLatin1Char(' ') + sim.Address(2));
    // Adding the devices has already connected to them, so the count is taken here and compared at
    // the end; any connection made by the dry run would raise it.
    const int connects = int(sim.Records(QStringLiteral("connect")).size());
    auto* dryRun = Find<QPushButton>(*site, "btnDryRun");
    QVERIFY(!dryRun->isEnabled()); // nothing selected, no file
    SelectAllShown(*site);
    QVERIFY(!dryRun->isEnabled()); // no file
    Find<QLineEdit>(*site, "edtFirmwareFile")->setText(Firmware(sim.TempDir()));
    Find<QLineEdit>(*site, "edtSkipVersion")->setText(QStringLiteral("3.9.0"));
    QVERIFY(dryRun->isEnabled());
    dryRun->click();
    // Read straight after the click with no wait, since the dry run has its results ready when
    // click() returns.
    QCOMPARE(Cell(*site, sim.Address(1), SiteModel::StateColumn), QStringLiteral("Dry run"));
    // The version is mentioned only as a condition: the dry run does not ask the device, so it
    // cannot say whether the file would be skipped. The size is 4096 / 1024 = 4.0 KiB.
    QCOMPARE(Cell(*site, sim.Address(2), SiteModel::ResultColumn),
             QStringLiteral("would send \"07-12-008 site.s37\" (4.0 KiB) as \"vostrak_dih.s37\", then activate it (the "
                            "device restarts); left as it is if it is already at 3.9.0"));
    QCOMPARE(site->SummaryText(), QStringLiteral("Dry run: 2 devices, none was contacted."));
    QCOMPARE(int(sim.Records(QStringLiteral("connect")).size()), connects);
}

// Runs three more actions on the same two devices. Discovery stays on in this simulator because
// identifying goes through it, and device 2 has firmware 3.7.9 to fall short of the version gate.
void SiteTest::peripheralGatePictureAndIdentify()
{
    SimProcess sim(2, {"--set", "2:firmware=3.7.9"});
    // Declared before the window, which gets its address through the options: local objects are
    // destroyed in reverse order, so the panel outlives the window.
    ImagePanel panel;
    SiteOptions options;
    options.imagePanel = &panel;
    const auto site = OpenSite(options);
    AddAddresses(*site, sim.Address(1) + QLatin1Char(' ') + sim.Address(2));
    SelectAllShown(*site);
    auto* tabs = Find<QTabWidget>(*site, "tabActions");
    auto* start = Find<QPushButton>(*site, "btnStart");

    // A peripheral file: the version gate on each device, with the gate's own text.
    tabs->setCurrentIndex(TFormSite::PeripheralAction);
    QVERIFY(!start->isEnabled());
    Find<QLineEdit>(*site, "edtPeripheralFile")
        ->setText(WriteFile(sim.TempDir(), QStringLiteral("panel.4XE"), QByteArray(1024, 'p')));
    // Index 2 of the list has to arrive at the device as channel "2", which the load record
    // confirms below.
    Find<QComboBox>(*site, "cbPeripheralChannel")->setCurrentIndex(2);
    StartConfirmed(*site);
    WaitIdle(*site);
    QCOMPARE(Cell(*site, sim.Address(1), SiteModel::ResultColumn),
             QStringLiteral("ok: Update was transmitted successfully"));
    QCOMPARE(ResultOf(*site, sim.Address(2)).kind, ErrorKind::VersionGate);
    // Compared with the shared constant, so the site shows the same refusal as the gate itself
    // gives.
    QVERIFY(Cell(*site, sim.Address(2), SiteModel::ResultColumn).endsWith(PeripheralVersionRefusedText));
    const QList<QJsonObject> loads = sim.Records(QStringLiteral("pload"), 1);
    QCOMPARE(loads.size(), 1);
    QCOMPARE(loads[0].value(QStringLiteral("channel")).toString(), QStringLiteral("2"));

    // The image panel's picture: none yet, then the one loaded there.
    tabs->setCurrentIndex(TFormSite::PictureAction);
    QVERIFY(!start->isEnabled());
    QVERIFY(Find<QLabel>(*site, "lblPicture")->text().startsWith(QStringLiteral("No picture")));
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString png = sim.TempDir() + QStringLiteral("/logo.png");
    QVERIFY(picture.save(png));
    panel.LoadPicture(png);
    // The picture was loaded in the panel, outside this window, so the window is told to work out
    // its buttons again before the check.
    site->UpdateCommands();
    QVERIFY(start->isEnabled());
    // Only device 1 is to receive the picture; device 2 is ticked again for identifying.
    site->Model().SetSelected(site->Model().RowOf(sim.Address(2)), false);
    StartConfirmed(*site);
    WaitIdle(*site);
    QCOMPARE(ResultOf(*site, sim.Address(1)).outcome, DeviceOutcome::Done);
    bool stored = false;
    // The PNG must be stored as logo.gci, with the base name kept and the ending of the converted
    // format. The whole record is searched, so other files on the device do not matter.
    for (const QJsonObject& f : sim.Records(QStringLiteral("file"), 1))
        stored = stored || f.value(QStringLiteral("name")).toString() == QStringLiteral("logo.gci");
    QVERIFY(stored);

    // Identify: one request for each device, no answer awaited.
    tabs->setCurrentIndex(TFormSite::IdentifyAction);
    SelectAllShown(*site);
    start->click();
    WaitIdle(*site);
    // The run ends without waiting for the devices, so a request may reach the simulator a little
    // later than the window reports being idle.
    QTRY_VERIFY_WITH_TIMEOUT(sim.Records(QStringLiteral("discovery")).size() >= 2, 5000);
    QStringList meant;
    for (const QJsonObject& r : sim.Records(QStringLiteral("discovery")))
        if (r.value(QStringLiteral("cmd")).toString() == QStringLiteral("identify_ip_start"))
            meant << QString::number(r.value(QStringLiteral("device")).toInt());
    // The requests may arrive in either order, so they are sorted; the exact list also shows that
    // no device was asked twice.
    meant.sort();
    QCOMPARE(meant, QStringList({"1", "2"}));
    QCOMPARE(ResultOf(*site, sim.Address(2)).outcome, DeviceOutcome::Done);
}

// Follows the lock between the two windows in both directions: first the main window reads a
// device while the site waits, then the site works while the main window's device commands are
// off. The simulator delays device 1's first answer by 2500 ms to keep the main window busy long
// enough for the first half.
void SiteTest::siteButtonAndTheWindowsNeverWorkAtOnce()
{
    SimProcess sim(2, {"--no-discovery", "--set", "all:flash-delay=60", "--fault", "1:late-reply@find_all#1=2500"});
    LoaderOptions options;
    options.DiscoveryDestinations = Loopback;
    TFormZelkLoader window(options);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* siteButton = Find<QToolButton>(window, "btnSite");
    QCOMPARE(siteButton->toolTip(), QStringLiteral("Commission a whole site: many Zelks at once"));
    siteButton->click();
    QList<TFormSite*> sites = window.findChildren<TFormSite*>();
    QCOMPARE(sites.size(), 1);
    siteButton->click(); // one at a time
    QCOMPARE(window.findChildren<TFormSite*>().size(), 1);
    TFormSite& site = *sites.first();
    QVERIFY(site.isVisible());

    // The main window reads device 1, slowly: the site's device work waits.
    AnswerModal<TFormSelectIP>([&](TFormSelectIP* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("edtIP"))->setText(sim.Address(1));
        dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
    });
    Find<QToolButton>(window, "btnDiscover")->click();
    QVERIFY(window.JobRunning());
    auto* edit = Find<QLineEdit>(site, "edtAddresses");
    // AddAddresses is not used, because here the addresses must be added without any reading, and
    // its wait would hide the difference.
    QTest::keyClicks(edit, sim.Address(1) + QLatin1Char(' ') + sim.Address(2));
    Find<QPushButton>(site, "btnAdd")->click();
    QVERIFY(!site.Working()); // added, not read while the main window works
    SelectAllShown(site);
    Find<QLineEdit>(site, "edtFirmwareFile")
        ->setText(WriteFile(sim.TempDir(), QStringLiteral("web.bin"), QByteArray(100 * 512, 'w')));
    // Devices are selected and a file is given, so the main window's work is the only thing left
    // that can keep the button disabled.
    QVERIFY(!Find<QPushButton>(site, "btnStart")->isEnabled());
    QVERIFY(Find<QLabel>(site, "lblMainBusy")->isVisibleTo(&site));
    QTRY_VERIFY_WITH_TIMEOUT(!window.JobRunning(), 20000);
    QCOMPARE(Find<QLabel>(window, "lblIP")->text(), sim.Address(1));
    // The button comes back by itself when the main window has finished; nothing in the site
    // window was touched in between.
    QVERIFY(Find<QPushButton>(site, "btnStart")->isEnabled());
    QVERIFY(!Find<QLabel>(site, "lblMainBusy")->isVisibleTo(&site));

    // The site works on both, the main window's device among them: the main window's
    // device commands are disabled, and it forgets the device the site changes.
    StartConfirmed(site);
    // Checked right after the start with no wait: the commands have to be off from the moment the
    // site begins, or both windows could reach the same device.
    for (const char* name : {"btnDiscover", "btnOpen", "btnImage", "btnDefaultsZelk"})
        QVERIFY2(!Find<QToolButton>(window, name)->isEnabled(), name);
    QVERIFY(Find<QToolButton>(window, "btnQuit")->isEnabled());
    QVERIFY(siteButton->isEnabled());
    // The device read earlier is one the site is now changing, so what the main window knew about
    // it would soon be out of date.
    QCOMPARE(Find<QLabel>(window, "lblIP")->text(), QStringLiteral("-"));

    // Closing the main window now: the site window asks first; No keeps both.
    QString question;
    AnswerMessageBox(&question, QMessageBox::No);
    QVERIFY(!window.close());
    // The main window refuses to close at once, but the question may come only after close() has
    // returned, hence the wait for its text.
    QTRY_VERIFY(!question.isEmpty());
    QVERIFY(window.isVisible() && site.Working());
    WaitIdle(site);
    // The main window gets its commands back through the event loop, which may be slightly after
    // the site reports being idle.
    QTRY_VERIFY(Find<QToolButton>(window, "btnDiscover")->isEnabled());
    QCOMPARE(ResultOf(site, sim.Address(1)).outcome, DeviceOutcome::Done);
    // With no device at work, closing asks nothing, so no answer is prepared. The window is then
    // deleted, and the main window must have no site window left as a child.
    site.close();
    QTRY_COMPARE(window.findChildren<TFormSite*>().size(), 0);
}

// Supplies the program's main function for this class. The moc file is included after it because
// the class is declared in this source file and not in a header.
ZELK_APP_TEST_MAIN(SiteTest)
#include "SiteTest.moc"

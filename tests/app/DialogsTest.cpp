// The IP address dialog and the discovery dialog. The discovery dialog sends only to the
// loopback broadcast address 127.255.255.255 here (its destination list), where zelk-sim
// listens; as root this program runs in a network namespace of its own.

#include "AppTestSupport.h"
#include "SimProcess.h"

#include "FormDiscoverZelk.h"
#include "FormSelectIP.h"
#include "WorkerThread.h"
#include "ZelkApplication.h"

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace apptest;

namespace {

const QStringList Loopback{QStringLiteral("127.255.255.255")};
// Upper bound in milliseconds, not a delay: the QTRY waits that use it return as soon as their
// condition holds.
constexpr int SearchTimeout = 10000;

// Reads the rows in display order, so comparing the result with a sorted list checks the order as
// well as the texts.
QStringList ListLines(QWidget& dialog)
{
    QStringList lines;
    auto* list = Find<QListWidget>(dialog, "lstBox");
    for (int i = 0; i < list->count(); ++i)
        lines << list->item(i)->text();
    return lines;
}

// Takes a fresh look at the simulator's "discovery" records on each call and keeps their order.
// That is why it can stand inside a QTRY macro, which evaluates it again and again until the
// expected number of requests has arrived.
QList<QJsonObject> Requests(const SimProcess& sim, const QString& cmd)
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : sim.Records(QStringLiteral("discovery")))
        if (r.value("cmd").toString() == cmd)
            out << r;
    return out;
}

// The X and the 3.8.0 are fixed here, so a test that compares with this text has to start the
// simulator with "all:detail=X". The three values go in with one arg() call, so a percent sign
// inside a name would not be taken for another placeholder.
QString Line(const QString& ip, const QString& mac, const QString& name)
{
    return QStringLiteral("%1 at MAC %2 (X, Name: %3, FW: 3.8.0)").arg(ip, mac, name);
}

} // namespace

// Each test builds its own dialog, and where it needs devices its own simulator, so nothing found
// or typed in one test reaches the next. What they share is the worker thread. QTest runs the
// private slots in the order declared here, and a slot ending in _data supplies the rows of the
// slot named like it.
class DialogsTest : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this after every test function and after every data row, so anything
    // TakeUnanswered still holds fails the test that left it there and not a later one. The joined
    // texts become the failure message.
    void cleanup()
    {
        const QStringList unanswered = TakeUnanswered();
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QStringLiteral(", "))));
    }

    void selectIPStartsAtZeroAndReturnsTheTypedAddress();
    void selectIPRefusesAddressesOfNoDevice_data();
    void selectIPRefusesAddressesOfNoDevice();
    void selectIPAcceptsOnlyADottedQuad_data();
    void selectIPAcceptsOnlyADottedQuad();
    void discoveryListsTheZelksSorted();
    void discoveryIsBusyAtOnceAndDiscoverRestartsTheSearch();
    void discoveryIdentifyAndDoubleClick();
    void discoveryCancelReturnsNothing();
    void discoveryEnterOnASelectedLineIsOK();
    void discoveryWithoutAnswersStaysEmptyAndQuiet();
    void discoverySearchErrorIsShown();
    void discoveryKeepsItsButtonsAnchored();
    void selectIPTakesTheAddressFromDiscovery();

private:
    // Handed to every dialog by reference. As a member it outlives them all, since the dialogs are
    // locals of the test functions.
    WorkerThread m_worker;
};

void DialogsTest::selectIPStartsAtZeroAndReturnsTheTypedAddress()
{
    {
        // Three scopes with a dialog each: OK on the untouched address, a typed address, and
        // Cancel. GetIP is thereby checked on a dialog that has seen only one way of closing.
        TFormSelectIP dialog(m_worker, Loopback, nullptr);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Zelk IP Address"));
        QCOMPARE(dialog.size(), QSize(434, 162));
        QCOMPARE(TFormSelectIP::TopText, QStringLiteral("Enter the Zelk IP Address or click Discover\r\n\r\nThe IP "
                                                        "should be in the same network as the PC to ensure "
                                                        "connectivity."));
        QWidget* focus = nullptr;
        QString address;
        bool hintAtOpening = true;
        bool stayedOpen = false;
        QString hint;
        // Planned before exec(), which blocks until the dialog closes; the lambda runs while it is
        // open. It only collects values, because a failing QCOMPARE inside it would return from
        // the lambda and not from the test. The comparisons follow once exec() has returned.
        AnswerModal<TFormSelectIP>([&](TFormSelectIP* d) {
            focus = d->focusWidget();
            address = d->findChild<QLineEdit*>("edtIP")->text();
            hintAtOpening = d->findChild<QLabel*>("lblIPHint")->isVisible();
            // OK with the untouched 0.0.0.0: refused, with the hint under the field.
            d->findChild<QPushButton*>("btnOK")->click();
            stayedOpen = d->isVisible();
            // A hidden label counts as an empty hint, so the one comparison below checks both that
            // the hint is visible and what it says.
            hint = d->findChild<QLabel*>("lblIPHint")->isVisible() ? d->findChild<QLabel*>("lblIPHint")->text()
                                                                   : QString();
            d->findChild<QPushButton*>("btnCancel")->click();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QCOMPARE(focus, dialog.findChild<QWidget*>("edtIP"));
        QCOMPARE(address, QStringLiteral("0.0.0.0"));
        QVERIFY(!hintAtOpening);
        QVERIFY(stayedOpen);
        QCOMPARE(hint, QStringLiteral("Not a device address: 0.0.0.0 stands for this PC."));
        // The constant above has its line breaks as \r\n, while the label shows the same text with
        // \n alone.
        QCOMPARE(dialog.findChild<QLabel*>("lblNewIP")->text(),
                 QStringLiteral("Enter the Zelk IP Address or click Discover\n\nThe IP should be in the same "
                                "network as the PC to ensure connectivity."));
        QCOMPARE(dialog.GetIP(), QString());
    }
    {
        TFormSelectIP dialog(m_worker, Loopback, nullptr);
        AnswerModal<TFormSelectIP>([](TFormSelectIP* d) {
            auto* edit = d->findChild<QLineEdit*>("edtIP");
            // The field opens with 0.0.0.0. Selecting all of it lets the first key replace that
            // text instead of adding to it.
            edit->selectAll();
            QTest::keyClicks(edit, "10.77.0.21");
            QTest::keyClick(edit, Qt::Key_Return); // OK is the default button
            // If Return did not close the dialog, exec() would never come back. Rejecting here
            // ends it, and the comparison with Accepted then reports the failure.
            if (d->isVisible())
                d->reject();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QCOMPARE(dialog.GetIP(), QStringLiteral("10.77.0.21"));
    }
    {
        TFormSelectIP dialog(m_worker, Loopback, nullptr);
        AnswerModal<TFormSelectIP>([](TFormSelectIP* d) {
            // A valid address is in the field when Cancel is clicked, so the empty GetIP below
            // shows that the result depends on OK and not on what the field holds.
            d->findChild<QLineEdit*>("edtIP")->setText("192.168.1.20");
            d->findChild<QPushButton*>("btnCancel")->click();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QCOMPARE(dialog.GetIP(), QString());
    }
}

// Each row gives the keys pressed, the text the field must hold afterwards, and whether OK is
// enabled for that text. A key can be refused outright, or be accepted into a text that is not yet
// or no longer an address.
void DialogsTest::selectIPAcceptsOnlyADottedQuad_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("okEnabled");
    QTest::newRow("address") << "192.168.1.20"
                             << "192.168.1.20" << true;
    QTest::newRow("incomplete") << "192.168.1"
                                << "192.168.1" << false;
    // 256 can be typed, because the field does not stop it, but OK stays disabled as long as it
    // stands there.
    QTest::newRow("number too large") << "192.168.1.256"
                                      << "192.168.1.256" << false;
    // Read in decimal, as the four-field address control reads a field.
    QTest::newRow("leading zero") << "10.0.0.01"
                                  << "10.0.0.01" << true;
    // Only the refused key is lost and typing goes on behind it: without the "a", 10.a0.0.1
    // becomes 10.0.0.1.
    QTest::newRow("letters refused") << "10.a0.0.1"
                                     << "10.0.0.1" << true;
    QTest::newRow("blanks refused") << "10. 0.0.1"
                                    << "10.0.0.1" << true;
    // The fourth dot is refused and the 5 after it is not, so the 5 joins the 4 and the last group
    // reads 45.
    QTest::newRow("fifth group refused") << "1.2.3.4.5"
                                         << "1.2.3.45" << true;
    // A group takes three digits: the last 0 of 1000 is dropped, which leaves 100, and the dot
    // that follows is accepted.
    QTest::newRow("four digits refused") << "1000.2.3.4"
                                         << "100.2.3.4" << true;
}

// These rows are all complete dotted quads; what is tested is whether such an address can belong
// to a device. A row with a hint must be refused and leave GetIP empty. A row without one must be
// accepted, and its last column is the address in the form GetIP returns it.
void DialogsTest::selectIPRefusesAddressesOfNoDevice_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("hint"); // empty: accepted
    QTest::addColumn<QString>("ip");   // GetIP after OK
    QTest::newRow("this PC") << "0.0.0.0"
                             << "Not a device address: 0.0.0.0 stands for this PC."
                             << "";
    // A first field of 0 is enough for the refusal; the other three need not be 0.
    QTest::newRow("this network") << "0.10.0.1"
                                  << "Not a device address: 0.0.0.0 stands for this PC."
                                  << "";
    QTest::newRow("broadcast") << "255.255.255.255"
                               << "Not a device address: a broadcast reaches every device."
                               << "";
    QTest::newRow("multicast, first") << "224.0.0.1"
                                      << "Not a device address: 224 to 239 are multicast groups."
                                      << "";
    QTest::newRow("multicast, last") << "239.255.255.250"
                                     << "Not a device address: 224 to 239 are multicast groups."
                                     << "";
    // The zeros are dropped and the digits read in decimal: 001 gives 1 and 020 gives 20, where an
    // octal reading would give 16.
    QTest::newRow("leading zeros, decimal") << "192.168.001.020"
                                            << ""
                                            << "192.168.1.20";
    // Read as octal, 010 would be 8; the expected address has 10 in both places.
    QTest::newRow("octal-looking field") << "010.000.000.010"
                                         << ""
                                         << "10.0.0.10";
    QTest::newRow("loopback") << "127.0.0.1"
                              << ""
                              << "127.0.0.1";
}

// Types the row's address over the initial one, notes the hint before Return is pressed, then
// presses Return and sees whether the dialog closes. The hint therefore has to appear during
// typing already, not only after a refused OK.
void DialogsTest::selectIPRefusesAddressesOfNoDevice()
{
    QFETCH(QString, typed);
    QFETCH(QString, hint);
    QFETCH(QString, ip);
    TFormSelectIP dialog(m_worker, Loopback, nullptr);
    QString shownWhileTyping;
    bool stayedOpen = false;
    AnswerModal<TFormSelectIP>([&](TFormSelectIP* d) {
        auto* edit = d->findChild<QLineEdit*>("edtIP");
        auto* label = d->findChild<QLabel*>("lblIPHint");
        edit->selectAll();
        QTest::keyClicks(edit, typed);
        shownWhileTyping = label->isVisible() ? label->text() : QString();
        // The whole hint fits beside the field, inside the dialog.
        if (label->isVisible()) {
            QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
            QVERIFY(d->rect().contains(label->geometry()));
        }
        QTest::keyClick(edit, Qt::Key_Return);
        stayedOpen = d->isVisible();
        if (stayedOpen) {
            // The field has the focus again, the address selected for typing over it.
            QCOMPARE(d->focusWidget(), edit);
            // The refused text stays exactly as typed and is selected as a whole, so the next key
            // replaces it.
            QCOMPARE(edit->selectedText(), typed);
            d->reject();
        }
    });
    dialog.exec();
    QCOMPARE(shownWhileTyping, hint);
    // An empty hint stands for an accepted address: in those rows the dialog must have closed on
    // Return, in all others it must still have been open.
    QCOMPARE(stayedOpen, !hint.isEmpty());
    QCOMPARE(dialog.GetIP(), ip);
}

// The dialog is only shown, not executed, because nothing here closes it and no modal answer is
// needed. The keys are sent one by one since a line edit checks typed input against its validator,
// while setText would put the whole text in unchecked.
void DialogsTest::selectIPAcceptsOnlyADottedQuad()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(bool, okEnabled);
    TFormSelectIP dialog(m_worker, Loopback, nullptr);
    dialog.show();
    auto* edit = Find<QLineEdit>(dialog, "edtIP");
    edit->clear();
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), shown);
    QCOMPARE(Find<QPushButton>(dialog, "btnOK")->isEnabled(), okEnabled);
}

// Devices 3 and 4 answer with other product texts than the first two and must not be listed, so
// four devices give two lines.
void DialogsTest::discoveryListsTheZelksSorted()
{
    // Device 1 floods the search with copies of its answer, device 2 answers twice:
    // each is listed once.
    SimProcess sim(4, {"--set", "1:name=Office", "--set", "1:mac=00:11:22:33:44:01", "--set", "2:name=Lobby", "--set",
                       "2:mac=00:11:22:33:44:02", "--set", "3:product=OTHER0001", "--set", "4:product=qxtrpmlv0815",
                       "--set", "all:detail=X", "--fault", "1:flood@find_all=20000", "--fault", "2:twice"});
    TFormDiscoverZelk dialog(m_worker, Loopback, nullptr);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Zelk Device Discovery"));
    QCOMPARE(dialog.size(), QSize(632, 293));
    QCOMPARE(Find<QLabel>(dialog, "lbl1")->text(),
             QStringLiteral(
                 "KORVA Zelks discovery\n\nClick 'Discover' to search, select the one to use, and then select OK."));
    QCOMPARE(TFormDiscoverZelk::TopText,
             QStringLiteral("KORVA Zelks discovery\r\n\r\nClick 'Discover' to search, select the one to use, and "
                            "then select OK."));
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.Searching(), SearchTimeout);
    QStringList expected{Line(sim.Address(1), "00:11:22:33:44:01", "Office"),
                         Line(sim.Address(2), "00:11:22:33:44:02", "Lobby")};
    expected.sort();
    QCOMPARE(ListLines(dialog), expected);
    // No line is selected after a search, and these three buttons act on the selected line.
    // Discover and Cancel need no selection and stay enabled.
    for (const char* name : {"btnOK", "btnIdentify", "btnStopIdentify"})
        QVERIFY2(!Find<QPushButton>(dialog, name)->isEnabled(), name);
    QVERIFY(Find<QPushButton>(dialog, "btnDiscover")->isEnabled());
    QVERIFY(Find<QPushButton>(dialog, "btnCancel")->isEnabled());
    dialog.reject();
}

// The late replies keep the first search running until Discover is clicked, so the click replaces
// a search in progress and does not merely start another after a finished one.
void DialogsTest::discoveryIsBusyAtOnceAndDiscoverRestartsTheSearch()
{
    SimProcess sim(2, {"--fault", "all:late-reply@find_all=300"});
    TFormDiscoverZelk dialog(m_worker, Loopback, nullptr);
    dialog.show();
    // Shown at once, busy while the search runs.
    QVERIFY(dialog.Searching());
    QVERIFY(Find<QProgressBar>(dialog, "pbSearching")->isVisible());
    QTest::qWait(100);
    Find<QPushButton>(dialog, "btnDiscover")->click();
    QVERIFY(dialog.Searching());
    QVERIFY(ListLines(dialog).isEmpty());
    // Twice the usual limit, as time for the replaced search comes on top of that for the new one.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.Searching(), 2 * SearchTimeout);
    QVERIFY(!Find<QProgressBar>(dialog, "pbSearching")->isVisible());
    // The results of the replaced search are not shown: each device once.
    QCOMPARE(ListLines(dialog).size(), 2);
    dialog.reject();
}

void DialogsTest::discoveryIdentifyAndDoubleClick()
{
    SimProcess sim(2);
    TFormDiscoverZelk dialog(m_worker, Loopback, nullptr);
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.Searching(), SearchTimeout);
    auto* list = Find<QListWidget>(dialog, "lstBox");
    QCOMPARE(list->count(), 2);
    // The second line, so that a dialog which took the first line whatever the selection would
    // fail on the address below.
    list->setCurrentRow(1);
    for (const char* name : {"btnOK", "btnIdentify", "btnStopIdentify"})
        QVERIFY2(Find<QPushButton>(dialog, name)->isEnabled(), name);
    // A line starts with the address followed by a blank, so the text before the first blank is
    // the address.
    const QString ip = list->item(1)->text().section(QLatin1Char(' '), 0, 0);

    Find<QPushButton>(dialog, "btnIdentify")->click();
    Find<QPushButton>(dialog, "btnStopIdentify")->click();
    QVERIFY(sim.WaitForRecords("discovery", 0, 1 + 2));
    // Identify was clicked before Stop, so once the stop request is recorded the start request is
    // expected to be there too and is read without another wait.
    QTRY_COMPARE_WITH_TIMEOUT(Requests(sim, "identify_ip_stop").size(), 1, 5000);
    const auto start = Requests(sim, "identify_ip_start");
    QCOMPARE(start.size(), 1);
    // The request goes to the broadcast address like the search does; the address inside its data
    // tells which device is meant.
    QCOMPARE(start[0].value("data").toArray(), QJsonArray({ip}));
    QCOMPARE(start[0].value("to").toString(), QStringLiteral("127.255.255.255"));
    QCOMPARE(list->count(), 2);

    // After a new search emptied the list, OK returns nothing and sends nothing.
    Find<QPushButton>(dialog, "btnDiscover")->click();
    // Clicked right after Discover, without letting the search finish, so the list must already be
    // empty and its old selection gone. The dialog staying open shows that OK did nothing, and the
    // count of start requests remaining at 1 shows the same for Identify.
    Find<QPushButton>(dialog, "btnOK")->click();
    Find<QPushButton>(dialog, "btnIdentify")->click();
    QVERIFY(dialog.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.Searching(), SearchTimeout);
    QCOMPARE(Requests(sim, "identify_ip_start").size(), 1);

    // Taken only after the second search has ended, since item(0) exists only once the list is
    // filled again.
    const QRect line = list->visualItemRect(list->item(0));
    const QString first = list->item(0)->text().section(QLatin1Char(' '), 0, 0);
    // A double click as the window system delivers it: press, release, then the
    // double-click event with the second press.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, line.center());
    // The event needs the point twice: relative to the viewport, which receives the mouse events
    // of a list, and on the screen.
    QMouseEvent doubleClick(QEvent::MouseButtonDblClick, line.center(), list->viewport()->mapToGlobal(line.center()),
                            Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &doubleClick);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.GetSelectedIP(), first);
}

// A line is selected before Cancel is clicked, so an empty result shows that the selection alone
// does not make an address the answer.
void DialogsTest::discoveryCancelReturnsNothing()
{
    SimProcess sim(1);
    TFormDiscoverZelk dialog(m_worker, Loopback, nullptr);
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.Searching(), SearchTimeout);
    Find<QListWidget>(dialog, "lstBox")->setCurrentRow(0);
    Find<QPushButton>(dialog, "btnCancel")->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(dialog.GetSelectedIP(), QString());
}

void DialogsTest::discoveryEnterOnASelectedLineIsOK()
{
    SimProcess sim(2);
    TFormDiscoverZelk dialog(m_worker, Loopback, nullptr);
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.Searching(), SearchTimeout);
    auto* list = Find<QListWidget>(dialog, "lstBox");
    // Nothing selected: Enter closes nothing.
    list->setFocus();
    list->clearSelection();
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    // The keyboard moves to the second line; Enter is OK.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QVERIFY(!list->selectedItems().isEmpty());
    const QString ip = list->selectedItems().first()->text().section(QLatin1Char(' '), 0, 0);
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.GetSelectedIP(), ip);
}

// Finding no device is not an error: the list stays empty and no box opens. The five recorded
// requests show that the search repeats its question before it gives up.
void DialogsTest::discoveryWithoutAnswersStaysEmptyAndQuiet()
{
    SimProcess sim(1, {"--fault", "all:no-reply@find_all"});
    TFormDiscoverZelk dialog(m_worker, Loopback, nullptr);
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.Searching(), SearchTimeout);
    QVERIFY(ListLines(dialog).isEmpty());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(Requests(sim, "find_all").size(), 5);
}

void DialogsTest::discoverySearchErrorIsShown()
{
    SimProcess sim(1, {"--fault", "1:items@find_all=9"});
    TFormDiscoverZelk dialog(m_worker, Loopback, nullptr);
    QString message;
    // Has to be planned before show(), because showing the dialog starts the search whose failure
    // opens the box.
    AnswerMessageBox(&message);
    dialog.show();
    // Waits for the text of the box and not for the end of the search, as the text is what the
    // next comparison needs.
    QTRY_VERIFY_WITH_TIMEOUT(!message.isEmpty(), SearchTimeout);
    // The device's fault first, then what to try.
    QCOMPARE(message, QStringLiteral("CDGCMDiscover::Search: Incorrect discovery answer.\n\nPower the device off and "
                                     "on, then retry."));
    QVERIFY(ListLines(dialog).isEmpty());
    QVERIFY(dialog.isVisible());
}

void DialogsTest::discoveryKeepsItsButtonsAnchored()
{
    SimProcess sim(1, {"--fault", "all:no-reply@find_all"});
    TFormDiscoverZelk dialog(m_worker, Loopback, nullptr);
    dialog.show();
    // Asks the widget anew on each call, so the same names can be compared before and after the
    // resize. The rectangles are relative to each widget's parent, which is why the buttons of the
    // bottom panel have a top of 3.
    auto geometry = [&](const char* name) { return Find<QWidget>(dialog, name)->geometry(); };
    QCOMPARE(geometry("btnDiscover"), QRect(10, 3, 75, 25));
    QCOMPARE(geometry("btnIdentify"), QRect(144, 3, 93, 25));
    QCOMPARE(geometry("btnStopIdentify"), QRect(243, 3, 94, 25));
    QCOMPARE(geometry("btnOK"), QRect(455, 3, 75, 25));
    QCOMPARE(geometry("btnCancel"), QRect(549, 3, 75, 25));
    // The height is what the other parts leave: 293 - 61 - 37 - 20 = 175.
    QCOMPARE(geometry("lstBox"), QRect(10, 10, 612, 293 - 61 - 37 - 20));
    // 100 more in both directions. Discover keeps its place at the left, OK and Cancel move right
    // by 100 (455 to 555, 549 to 649), and the list grows to 712 by 275.
    dialog.resize(732, 393);
    QCOMPARE(geometry("btnDiscover"), QRect(10, 3, 75, 25));
    QCOMPARE(geometry("btnOK"), QRect(555, 3, 75, 25));
    QCOMPARE(geometry("btnCancel"), QRect(649, 3, 75, 25));
    QCOMPARE(geometry("pnlBot").top(), 393 - 37);
    QCOMPARE(geometry("lstBox"), QRect(10, 10, 712, 393 - 61 - 37 - 20));
    // Lets the search end before the dialog and the simulator are destroyed.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.Searching(), SearchTimeout);
}

void DialogsTest::selectIPTakesTheAddressFromDiscovery()
{
    SimProcess sim(1);
    TFormSelectIP dialog(m_worker, Loopback, nullptr);
    // Discover, OK with a device selected: its address is filled in.
    AnswerModal<TFormDiscoverZelk>([](TFormDiscoverZelk* discover) {
        (void)QTest::qWaitFor([discover] { return !discover->Searching(); }, SearchTimeout);
        discover->findChild<QListWidget*>("lstBox")->setCurrentRow(0);
        discover->findChild<QPushButton*>("btnOK")->click();
        // Closes the dialog even if OK did not, so that a failure shows in the address comparison
        // and not as a test that hangs.
        if (discover->isVisible())
            discover->reject();
    });
    dialog.show();
    Find<QPushButton>(dialog, "btnDiscover")->click();
    QCOMPARE(Find<QLineEdit>(dialog, "edtIP")->text(), sim.Address(1));
    // The address field has the focus again.
    QCOMPARE(dialog.focusWidget(), Find<QWidget>(dialog, "edtIP"));

    // Discover, Cancel: the address typed before stays.
    Find<QLineEdit>(dialog, "edtIP")->setText("10.1.2.3");
    // Cancels at once, without waiting for the search that opening the dialog has started.
    AnswerModal<TFormDiscoverZelk>(
        [](TFormDiscoverZelk* discover) { discover->findChild<QPushButton*>("btnCancel")->click(); });
    Find<QPushButton>(dialog, "btnDiscover")->click();
    QCOMPARE(Find<QLineEdit>(dialog, "edtIP")->text(), QStringLiteral("10.1.2.3"));
    QCOMPARE(dialog.focusWidget(), Find<QWidget>(dialog, "edtIP"));
    dialog.reject();
}

ZELK_APP_TEST_MAIN(DialogsTest)
#include "DialogsTest.moc"

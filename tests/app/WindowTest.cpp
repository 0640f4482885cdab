// The main window without a device: its start state, the selection commands, the image
// panel's toggle, the job reporting callbacks, accessibility and plain text.

#include "AppTestSupport.h"

#include "Controls.h"
#include "FormMain.h"
#include "ZelkApplication.h"

#include "embedding/VersionInfo.h"

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QWindow>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

using namespace apptest;

namespace {

// Reads a caption by object name whatever the control is: labels and buttons give their text,
// group boxes their title. A missing control, or one of another type, falls through all three
// casts and gives "<no control ...>", so a comparison fails with the name in its message instead
// of a null pointer being used.
QString Text(QWidget& window, const char* name)
{
    QWidget* w = window.findChild<QWidget*>(QLatin1String(name));
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    if (auto* group = qobject_cast<QGroupBox*>(w))
        return group->title();
    return QStringLiteral("<no control %1>").arg(QLatin1String(name));
}

// Chooses a file in the Open dialog as an operator would.
void OpenFile(TFormZelkLoader& window, const QString& path, QStringList* filters = nullptr)
{
    // The answer is set up before the click, so it is ready when the click brings up the dialog.
    // The path is captured by copy, but the filter list through its pointer, so the caller's list
    // has to exist until the dialog has been answered.
    AnswerModal<QFileDialog>([path, filters](QFileDialog* dialog) {
        // The filters belong to the dialog, so they are copied out while it is still open, before
        // the choice closes it.
        if (filters)
            *filters = dialog->nameFilters();
        ChooseFile(dialog, path);
    });
    Find<QToolButton>(window, "btnOpen")->click();
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot it
// is named after, which then runs once for each row. Each test builds its own window, so a choice
// made in one is not carried into the next by the window.
class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after every test function and after every data row, so entries left in
    // the list are reported against the test that has just run, joined into one message.
    void cleanup()
    {
        const QStringList unanswered = TakeUnanswered();
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QStringLiteral(", "))));
    }

    void startState();
    void controlsFitTheirText();
    void readOnlyCheckBoxesIgnoreTheOperator();
    void openClassifiesByName_data();
    void openClassifiesByName();
    void openCancelledChangesNothing();
    void openRemembersTheFolderOfTheChosenFile();
    void embeddedMenuAndFileAreExclusive();
    void noEmbeddedPackagesGiveAnEmptyMenu();
    void imageButtonTogglesThePanel();
    void progressAndMarquee();
    void transcriptAndFileLabelArePlainText();
    void controlsAreNamedForScreenReaders();
    void keyboardReachesEveryCommand();
    void theWindowFitsEveryScreen_data();
    void theWindowFitsEveryScreen();
};

void WindowTest::startState()
{
    TFormZelkLoader window;
    window.show();
    // Positions, sizes and visibility are checked below, and they are settled only once the window
    // is on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(window.windowTitle(), QStringLiteral("KORVA Zelk Loader / Updater"));
    // The empty lblFileName and the "-" values are what the window shows before a file is chosen
    // or a device is known.
    const QList<std::pair<const char*, QString>> texts{
        {"btnDiscover", "Zelk"},
        {"btnOpen", "Open"},
        {"btnDefaultsZelk", "Default"},
        {"btnImage", "Image"},
        {"btnDownload", "Download"},
        {"btnSite", "Site"},
        {"btnQuit", "Quit"},
        {"grpFile", "Selected File"},
        {"chkIsZelkFirmwareUpdate", "This is an Zelk firmware update image"},
        {"chkIsPeripheralFirmwareUpdate", "This is an Zelk peripheral firmware update"},
        {"lblFileName", ""},
        {"grpProperties", "Current Properties"},
        {"lblIPPrompt", "IP Address"},
        {"lblFirmwareVersionPrompt", "Firmware Version:"},
        {"lblSerialNumberPrompt", "Serial Number:"},
        {"lblEthernetMACPrompt", "Ethernet MAC Address:"},
        {"lblNamePrompt", "Name:"},
        {"lblIP", "-"},
        {"lblFirmwareVersion", "-"},
        {"lblSerialNumber", "-"},
        {"lblEthernetMAC", "-"},
        {"lblName", "-"},
        {"lblProgress", "Progress:"},
        {"btnCancel", "Cancel"},
        {"lblProgramVersionPrompt", "Program Version:"},
        {"lblProgramVersion", QStringLiteral(ZELK_TEST_FILE_VERSION)},
    };
    for (const auto& [name, text] : texts)
        QCOMPARE(Text(window, name), text);
    // The label above and the function are held to the same macro, so the version on show and the
    // one reported in code cannot drift apart.
    QCOMPARE(GetProgramVersion(), QStringLiteral(ZELK_TEST_FILE_VERSION));

    // The toolbar: 64 x 64 buttons, glyph above caption, in this order from the left.
    QList<QToolButton*> buttons =
        Find<QToolBar>(window, "RzToolbar")->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly);
    // A QToolBar also owns an extension button, hidden while everything fits. Leaving out unnamed
    // and hidden buttons keeps only the commands.
    buttons.removeIf([](QToolButton* b) { return b->objectName().isEmpty() || !b->isVisible(); });
    // findChildren follows the object tree, not the screen, so the buttons are sorted by x to make
    // their order mean left to right.
    std::sort(buttons.begin(), buttons.end(), [](QToolButton* a, QToolButton* b) { return a->x() < b->x(); });
    QStringList order;
    for (QToolButton* b : buttons) {
        // Where the end-to-end test (tests/e2e/loader-e2e) clicks them.
        QCOMPARE(QRect(b->mapTo(&window, QPoint(0, 0)), b->size()), QRect(4 + 74 * int(order.size()), 4, 64, 64));
        // The name is added after the position check, because the check uses the number of buttons
        // already seen: the first is expected at x = 4, the second at 4 + 74 = 78, the third at
        // 152. Each step is a 64 pixel button and a 10 pixel gap.
        order << b->objectName();
        QCOMPARE(b->size(), QSize(64, 64));
        QCOMPARE(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QVERIFY(!b->icon().isNull());
    }
    QCOMPARE(order, QStringList({"btnDiscover", "btnOpen", "btnDefaultsZelk", "btnImage", "btnDownload", "btnSite",
                                 "btnQuit"}));
    // QRect::right() is the last pixel inside the button, so right() + 1 is where a touching
    // neighbour would start. A button from 4 to 67 needs the next one to start beyond 68.
    for (qsizetype i = 1; i < buttons.size(); ++i)
        QVERIFY2(buttons[i]->x() > buttons[i - 1]->geometry().right() + 1, "buttons are separated by spacers");

    auto* open = Find<QToolButton>(window, "btnOpen");
    QCOMPARE(open->popupMode(), QToolButton::MenuButtonPopup);
    QCOMPARE(open->menu(), Find<QMenu>(window, "pmOpen"));
    QCOMPARE(TFormZelkLoader::OpenHintText, QStringLiteral("Select file to load \r\nOR\r\nClick the arrow to select "
                                                           "a file or\r\nimage that is built into this program"));
    // The tool tip has the words of OpenHintText with plain newlines in place of its "\r\n" pairs,
    // so the two are compared with separate literals.
    QCOMPARE(open->toolTip(), QStringLiteral("Select file to load \nOR\nClick the arrow to select a file or\n"
                                             "image that is built into this program"));

    // Commands with nothing chosen.
    QVERIFY(Find<QToolButton>(window, "btnDiscover")->isEnabled());
    QVERIFY(open->isEnabled());
    QVERIFY(!Find<QToolButton>(window, "btnDefaultsZelk")->isEnabled());
    QVERIFY(Find<QToolButton>(window, "btnImage")->isEnabled());
    QVERIFY(!Find<QToolButton>(window, "btnDownload")->isEnabled());
    QVERIFY(Find<QToolButton>(window, "btnQuit")->isEnabled());
    // Cancel only while a job runs.
    QVERIFY(!Find<QPushButton>(window, "btnCancel")->isEnabled());

    QVERIFY(!Find<QCheckBox>(window, "chkIsZelkFirmwareUpdate")->isChecked());
    QVERIFY(!Find<QCheckBox>(window, "chkIsPeripheralFirmwareUpdate")->isChecked());
    auto* progress = Find<QProgressBar>(window, "pbProgress");
    QCOMPARE(progress->minimum(), 0);
    // A maximum of 100 is the normal percentage display; SetMarquee changes it, as
    // progressAndMarquee checks.
    QCOMPARE(progress->maximum(), 100);
    QCOMPARE(progress->value(), 0);
    auto* transcript = Find<QPlainTextEdit>(window, "mmoTranscript");
    QVERIFY(transcript->isReadOnly());
    QVERIFY(transcript->toPlainText().isEmpty());
    // isHidden() tells whether the panel itself is hidden, whereas isVisible() would also depend
    // on its parents being shown.
    QVERIFY(Find<QWidget>(window, "pnlImage")->isHidden());

    // Not resizable, and sized to its content.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QCOMPARE(window.size(), window.sizeHint());
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    window.close();
}

// The test walks the whole widget tree instead of a list of names, so a control added later is
// covered without a change here.
void WindowTest::controlsFitTheirText()
{
    // No caption is cut off: every visible label, check box and button is at least as
    // large as its text needs, and lies inside the window.
    TFormZelkLoader window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // This rectangle starts at (0, 0) in the window's own coordinates, the same ones that mapTo()
    // gives for each control below.
    const QRect inside = window.rect();
    for (QWidget* w : window.findChildren<QWidget*>()) {
        // Hidden controls have no settled geometry to judge. ElidedLabel is exempt from the size
        // rule, so it may be narrower than its text.
        if (!w->isVisible() || qobject_cast<ElidedLabel*>(w))
            continue;
        // QAbstractButton takes in check boxes, push buttons and tool buttons alike, so these
        // three casts cover every kind of caption tested.
        if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) && !qobject_cast<QGroupBox*>(w))
            continue;
        const QRect area(w->mapTo(&window, QPoint(0, 0)), w->size());
        QVERIFY2(inside.contains(area), qPrintable(w->objectName()));
        // The exact minimum is enough. A control one pixel short either way fails, and the message
        // gives its actual and needed size.
        const QSize needed = w->minimumSizeHint();
        QVERIFY2(w->width() >= needed.width() && w->height() >= needed.height(),
                 qPrintable(QStringLiteral("%1 is %2x%3, needs %4x%5")
                                .arg(w->objectName())
                                .arg(w->width())
                                .arg(w->height())
                                .arg(needed.width())
                                .arg(needed.height())));
    }
    window.close();
}

void WindowTest::readOnlyCheckBoxesIgnoreTheOperator()
{
    TFormZelkLoader window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (const char* name : {"chkIsZelkFirmwareUpdate", "chkIsPeripheralFirmwareUpdate"}) {
        auto* box = Find<QCheckBox>(window, name);
        QTest::mouseClick(box, Qt::LeftButton);
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
        QVERIFY(!box->isChecked());
        // NoFocus takes the box out of the Tab order and keeps a click from giving it the focus;
        // setFocus() called from code is not bound by it.
        QCOMPARE(box->focusPolicy(), Qt::NoFocus);
    }
    window.close();
}

// Each row is a file name and the two check boxes it should set; no row sets both. The extension
// alone does not decide: "07-12-008 rel3.s37" is main firmware but "sensor.s37" is peripheral, and
// "main_dic_4.bin" is main firmware but "notes.bin" is neither.
void WindowTest::openClassifiesByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("zelkFirmware");
    QTest::addColumn<bool>("peripheral");
    QTest::newRow("main image") << "07-12-008 rel3.s37" << true << false;
    QTest::newRow("main image, other prefix") << "main_dic_4.bin" << true << false;
    // The capitals here, and in "logo.GCI" below, show that the case of the extension does not
    // matter.
    QTest::newRow("package") << "Update.ZIP" << true << false;
    QTest::newRow("panel firmware") << "panel.4xe" << false << true;
    QTest::newRow("peripheral s37") << "sensor.s37" << false << true;
    QTest::newRow("panel picture") << "logo.GCI" << false << true;
    QTest::newRow("other file") << "notes.bin" << false << false;
}

void WindowTest::openClassifiesByName()
{
    QFETCH(QString, name);
    QFETCH(bool, zelkFirmware);
    QFETCH(bool, peripheral);
    QTemporaryDir dir;
    // Every row writes the same content, so only the name can account for a different result.
    const QString path = WriteFile(dir.path(), name, "data");

    TFormZelkLoader window;
    window.show();
    QStringList filters;
    OpenFile(window, path, &filters);
    // Firmware, web pages and images, packages, then peripheral firmware and everything.
    QCOMPARE(filters, QStringList({"Firmware and Binary Files (*.s37 *.bin)",
                                   "Web Pages and Images (*.png *.jpg *.hml *.html *.ico)", "Zip Files (*.zip)",
                                   "Peripheral Firmware (*.4xe)", "All Files (*)"}));
    // The path chosen includes the temporary folder, but the label is expected to show the bare
    // file name.
    QCOMPARE(Text(window, "lblFileName"), QStringLiteral("File: ") + name);
    QCOMPARE(Find<QCheckBox>(window, "chkIsZelkFirmwareUpdate")->isChecked(), zelkFirmware);
    QCOMPARE(Find<QCheckBox>(window, "chkIsPeripheralFirmwareUpdate")->isChecked(), peripheral);
    // No device: Download stays disabled.
    QVERIFY(!Find<QToolButton>(window, "btnDownload")->isEnabled());
    window.close();
}

void WindowTest::openCancelledChangesNothing()
{
    QTemporaryDir dir;
    TFormZelkLoader window;
    window.show();
    // A file is chosen first so that there is something to lose: a cancel that cleared the label
    // or the check box would show up below.
    OpenFile(window, WriteFile(dir.path(), "07-12-008 a.s37", "x"));
    AnswerModal<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
    Find<QToolButton>(window, "btnOpen")->click();
    QCOMPARE(Text(window, "lblFileName"), QStringLiteral("File: 07-12-008 a.s37"));
    QVERIFY(Find<QCheckBox>(window, "chkIsZelkFirmwareUpdate")->isChecked());
    window.close();
}

void WindowTest::openRemembersTheFolderOfTheChosenFile()
{
    QTemporaryDir dir;
    // The two files lie in sibling folders, so the folder a dialog opens in tells which choice was
    // remembered last.
    const QString first = WriteFile(dir.path() + "/first", "a.bin", "a");
    const QString typed = WriteFile(dir.path() + "/second", "b.bin", "b");
    TFormZelkLoader window;
    window.show();
    OpenFile(window, first);
    // The next dialog opens in that folder; a whole path typed into it, from another
    // folder, is remembered as well.
    QString folder;
    // The starting folder is read before anything is typed, as accepting the path may change it.
    // "fileNameEdit" is the line edit inside Qt's own file dialog, so this relies on that dialog
    // being used and not the platform's native one.
    AnswerModal<QFileDialog>([&folder, typed](QFileDialog* dialog) {
        folder = dialog->directory().absolutePath();
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        name->setText(typed);
        QTest::keyClick(name, Qt::Key_Return);
    });
    Find<QToolButton>(window, "btnOpen")->click();
    // absolutePath() is the folder without the file name, which is the form that the dialog's
    // directory gives.
    QCOMPARE(folder, QFileInfo(first).absolutePath());
    QCOMPARE(Text(window, "lblFileName"), QStringLiteral("File: b.bin"));
    // The third dialog is opened only to see where it starts. It is rejected, so b.bin stays the
    // chosen file.
    AnswerModal<QFileDialog>([&folder](QFileDialog* dialog) {
        folder = dialog->directory().absolutePath();
        dialog->reject();
    });
    Find<QToolButton>(window, "btnOpen")->click();
    QCOMPARE(folder, QFileInfo(typed).absolutePath());
    window.close();
}

void WindowTest::embeddedMenuAndFileAreExclusive()
{
    QTemporaryDir dir;
    const QString zip = WriteFile(dir.path(), "fw.zip", "PK");
    const QString lcd = WriteFile(dir.path(), "lcd.bin", "lcd");
    // The packages are put into a program file, and ProgramPath points the window at it. Two of
    // them are made from the same lcd.bin, so their names are what tells them apart.
    LoaderOptions options;
    options.ProgramPath = ProgramWithPackages(
        dir.path(), {{zip, "Zelk Firmware 3.8.0.zip"}, {lcd, "5 in LCD Panel V1.3.4XE"}, {lcd, "Tools & notes.txt"}});
    TFormZelkLoader window(options);
    window.show();

    auto* menu = Find<QMenu>(window, "pmOpen");
    // The indexes used below follow the menu and not the list passed in: item 0 is the LCD panel,
    // item 1 the tools notes and item 2 the Zelk firmware, although the firmware was passed first.
    const QList<QAction*> items = menu->actions();
    QStringList captions;
    for (QAction* item : items)
        captions << item->text();
    // In the store's order; a "&" in a name is shown, not taken as a mnemonic.
    QCOMPARE(captions, QStringList({"5 in LCD Panel V1.3.4XE", "Tools && notes.txt", "Zelk Firmware 3.8.0.zip"}));

    // All checked items are returned, not just the first, so a comparison with a one-entry list
    // also proves that the earlier mark was cleared.
    auto checked = [&] {
        QStringList out;
        for (QAction* item : items)
            if (item->isChecked())
                out << item->text();
        return out;
    };
    items[2]->trigger();
    QCOMPARE(checked(), QStringList{"Zelk Firmware 3.8.0.zip"});
    QCOMPARE(Text(window, "lblFileName"), QStringLiteral("Embedded: Zelk Firmware 3.8.0.zip"));
    QVERIFY(Find<QCheckBox>(window, "chkIsZelkFirmwareUpdate")->isChecked());
    QVERIFY(!Find<QCheckBox>(window, "chkIsPeripheralFirmwareUpdate")->isChecked());

    // Going from main firmware to a panel package has to move the menu mark and swap both check
    // boxes; one left over from the first choice fails here.
    items[0]->trigger();
    QCOMPARE(checked(), QStringList{"5 in LCD Panel V1.3.4XE"});
    QCOMPARE(Text(window, "lblFileName"), QStringLiteral("Embedded: 5 in LCD Panel V1.3.4XE"));
    QVERIFY(!Find<QCheckBox>(window, "chkIsZelkFirmwareUpdate")->isChecked());
    QVERIFY(Find<QCheckBox>(window, "chkIsPeripheralFirmwareUpdate")->isChecked());

    items[1]->trigger();
    // The label shows the package's real name with one "&", while the menu text needs it doubled
    // to display one.
    QCOMPARE(Text(window, "lblFileName"), QStringLiteral("Embedded: Tools & notes.txt"));

    // A file replaces the package; the menu's check mark stays as it was.
    OpenFile(window, WriteFile(dir.path(), "panel.4xe", "p"));
    QCOMPARE(Text(window, "lblFileName"), QStringLiteral("File: panel.4xe"));
    QCOMPARE(checked(), QStringList{"Tools && notes.txt"});
    // ... and a package replaces the file.
    items[2]->trigger();
    QCOMPARE(Text(window, "lblFileName"), QStringLiteral("Embedded: Zelk Firmware 3.8.0.zip"));
    window.close();
}

void WindowTest::noEmbeddedPackagesGiveAnEmptyMenu()
{
    // Built without options, unlike the test above, which names a program that holds packages.
    TFormZelkLoader window;
    window.show();
    QVERIFY(Find<QMenu>(window, "pmOpen")->actions().isEmpty());
    window.close();
}

void WindowTest::imageButtonTogglesThePanel()
{
    QTemporaryDir dir;
    TFormZelkLoader window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Kept for the last check, where closing the panel has to bring the window back to exactly
    // this size.
    const QSize small = window.size();
    // A main firmware file is chosen first, so that opening the panel has a visible effect: the
    // first check box must go off and the second on.
    OpenFile(window, WriteFile(dir.path(), "07-12-008 a.s37", "x"));
    QVERIFY(Find<QCheckBox>(window, "chkIsZelkFirmwareUpdate")->isChecked());

    auto* image = Find<QToolButton>(window, "btnImage");
    auto* panel = Find<QWidget>(window, "pnlImage");
    image->click();
    QVERIFY(!panel->isHidden());
    QVERIFY(!Find<QCheckBox>(window, "chkIsZelkFirmwareUpdate")->isChecked());
    QVERIFY(Find<QCheckBox>(window, "chkIsPeripheralFirmwareUpdate")->isChecked());
    // While the panel is shown no other file can be opened; the second click makes the button
    // available again.
    QVERIFY(!Find<QToolButton>(window, "btnOpen")->isEnabled());
    // The label keeps the file while the panel is shown.
    QCOMPARE(Text(window, "lblFileName"), QStringLiteral("File: 07-12-008 a.s37"));
    // The window grows to hold the panel, and stays sized to its content.
    QTRY_VERIFY(window.width() > small.width());
    QCOMPARE(window.size(), window.sizeHint());
    QVERIFY(QRect(QPoint(0, 0), window.size()).contains(QRect(panel->mapTo(&window, QPoint(0, 0)), panel->size())));

    // The second click does not bring the earlier choice back. The file is dropped, both check
    // boxes are clear and the label is empty, as in a window just started.
    image->click();
    QVERIFY(panel->isHidden());
    QVERIFY(!Find<QCheckBox>(window, "chkIsZelkFirmwareUpdate")->isChecked());
    QVERIFY(!Find<QCheckBox>(window, "chkIsPeripheralFirmwareUpdate")->isChecked());
    QCOMPARE(Text(window, "lblFileName"), QString());
    QVERIFY(Find<QToolButton>(window, "btnOpen")->isEnabled());
    // The layout shrinks the window on later events, so the size is polled instead of compared at
    // once.
    QTRY_COMPARE(window.size(), small);
    window.close();
}

void WindowTest::progressAndMarquee()
{
    TFormZelkLoader window;
    auto* bar = Find<QProgressBar>(window, "pbProgress");
    // The spy counts real changes. From 0, the first call with 40 gives one signal; the second
    // leaves the value alone and gives none, so the count stays at 1.
    QSignalSpy changes(bar, &QProgressBar::valueChanged);
    window.ShowProgress(40);
    window.ShowProgress(40);
    QCOMPARE(bar->value(), 40);
    QCOMPARE(changes.size(), 1);
    // A QProgressBar whose minimum and maximum are both 0 shows a moving busy bar in place of a
    // percentage.
    window.SetMarquee(true);
    QCOMPARE(bar->maximum(), 0); // the busy display
    window.SetMarquee(false);
    QCOMPARE(bar->maximum(), 100);
    // Leaving the busy display starts again from 0; the 40 shown before it is not restored.
    QCOMPARE(bar->value(), 0);
    window.ShowProgress(100);
    window.SetMarquee(false); // already normal: back to 0 all the same
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
}

void WindowTest::transcriptAndFileLabelArePlainText()
{
    TFormZelkLoader window;
    // The string has both tags and an entity. If it were taken as rich text, the transcript would
    // give back "web & x" and the comparison would fail.
    const QString markup = QStringLiteral("<b>web</b> &amp; <i>x</i>");
    window.AddTranscriptLine(QStringLiteral("first"));
    window.AddTranscriptLine(markup);
    // Lines are joined by one newline, with none after the last.
    QCOMPARE(Find<QPlainTextEdit>(window, "mmoTranscript")->toPlainText(), QStringLiteral("first\n") + markup);
    window.ShowFileName(markup);
    auto* label = Find<QLabel>(window, "lblFileName");
    QCOMPARE(label->text(), markup);
    // text() gives back the markup unchanged even when a label renders it, so the format has to be
    // checked as well. QLabel's default, AutoText, would guess that this string is rich text.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    for (const char* name :
         {"lblIP", "lblFirmwareVersion", "lblSerialNumber", "lblEthernetMAC", "lblName", "lblProgramVersion"})
        QCOMPARE(Find<QLabel>(window, name)->textFormat(), Qt::PlainText);
}

void WindowTest::controlsAreNamedForScreenReaders()
{
    TFormZelkLoader window;
    window.show();
    // The names have no trailing colon: the progress bar is "Progress", although the prompt on the
    // window reads "Progress:".
    const QList<std::pair<const char*, QString>> names{
        {"btnDiscover", "Zelk"},         {"btnOpen", "Open"},
        {"btnDownload", "Download"},     {"pbProgress", "Progress"},
        {"mmoTranscript", "Transcript"}, {"chkIsZelkFirmwareUpdate", "This is an Zelk firmware update image"},
    };
    for (const auto& [name, accessibleName] : names) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(Find<QWidget>(window, name));
        // The query gives null for a widget with no accessible interface, so this check must come
        // before the pointer is used.
        QVERIFY2(a, name);
        QCOMPARE(a->text(QAccessible::Name), accessibleName);
    }
    // A property is read out as its value, described by its prompt.
    const QList<std::pair<const char*, QString>> properties{
        {"lblIP", "IP Address"},
        {"lblFirmwareVersion", "Firmware Version"},
        {"lblSerialNumber", "Serial Number"},
        {"lblEthernetMAC", "Ethernet MAC Address"},
        {"lblName", "Name"},
        {"lblProgramVersion", "Program Version"},
    };
    // With no device, lblFirmwareVersion is read out as "-" with the description "Firmware
    // Version". A name fixed to the prompt would hide the value from a screen reader, so the name
    // is compared with the label's current text.
    for (const auto& [name, description] : properties) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(Find<QWidget>(window, name));
        QVERIFY2(a, name);
        QCOMPARE(a->text(QAccessible::Name), Find<QLabel>(window, name)->text());
        QCOMPARE(a->text(QAccessible::Description), description);
    }
    // Every label is read out as what it shows.
    for (QLabel* label : window.findChildren<QLabel*>()) {
        // Hidden labels are not read out and empty ones have nothing to say. lblFileName is empty
        // in a new window, so it is skipped here.
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label);
        QVERIFY2(a && a->text(QAccessible::Name) == label->text(), qPrintable(label->objectName()));
    }
    window.close();
}

void WindowTest::keyboardReachesEveryCommand()
{
    QTemporaryDir dir;
    TFormZelkLoader window;
    window.show();
    window.activateWindow();
    // Without an active window there is no focus widget, and the window's shortcuts do not fire,
    // so the keys below would be lost.
    QVERIFY(QTest::qWaitForWindowActive(&window));

    // Every enabled toolbar button is in the Tab order, from the left.
    auto* discover = Find<QToolButton>(window, "btnDiscover");
    discover->setFocus();
    QStringList order{QApplication::focusWidget()->objectName()};
    // Four Tabs from the first button give five stops. btnDefaultsZelk and btnDownload are
    // disabled at this point, and Tab passes over disabled controls.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order, QStringList({"btnDiscover", "btnOpen", "btnImage", "btnSite", "btnQuit"}));

    // Return on a focused button is its click: Open's file dialog.
    bool opened = false;
    AnswerModal<QFileDialog>([&opened](QFileDialog* dialog) {
        opened = true;
        dialog->reject();
    });
    Find<QToolButton>(window, "btnOpen")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_VERIFY(opened);
    // Closing a dialog does not guarantee that the window is active again straight away, so it is
    // activated and waited for before the next key is sent.
    const auto activate = [&window] {
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    };
    QVERIFY(activate());

    // The shortcuts: F5 Zelk (the address dialog), Ctrl+O Open (the file dialog).
    QString shown;
    // The handler accepts any QDialog and records its object name, so the check below tells which
    // dialog F5 brought up, not just that there was one.
    AnswerModal<QDialog>([&shown](QDialog* dialog) {
        shown = dialog->objectName();
        dialog->reject();
    });
    QTest::keyClick(&window, Qt::Key_F5);
    QTRY_COMPARE(shown, QStringLiteral("FormSelectIP"));
    QVERIFY(activate());
    shown.clear();
    AnswerModal<QFileDialog>([&shown](QFileDialog* dialog) {
        shown = dialog->objectName();
        dialog->reject();
    });
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    QTRY_COMPARE(shown, QStringLiteral("dlgSelectFile"));
    QVERIFY(activate());
    // The captions stay as they are, without mnemonics.
    QCOMPARE(discover->text(), QStringLiteral("Zelk"));
    QCOMPARE(Find<QToolButton>(window, "btnOpen")->text(), QStringLiteral("Open"));

    // Ctrl+D does nothing while Download is disabled (no device).
    QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier);
    // That nothing opens can only be seen after some time, so a dialog opened by a later event
    // gets 50 ms to appear.
    QTest::qWait(50);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);

    // Alt+Down opens Open's menu of embedded packages.
    auto* menu = Find<QMenu>(window, "pmOpen");
    bool menuShown = false;
    // The check is scheduled before the key is sent, because an open popup menu can run its own
    // event loop and hold up the code after it. The timer also closes the menu; left open, it
    // would take the keyboard and Ctrl+Q would not reach the window.
    QTimer::singleShot(200, menu, [menu, &menuShown] {
        menuShown = menu->isVisible();
        menu->close();
    });
    Find<QToolButton>(window, "btnOpen")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down, Qt::AltModifier);
    QTRY_VERIFY(menuShown);

    // Ctrl+Q closes the window.
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    QTRY_VERIFY(!window.isVisible());
}

void WindowTest::theWindowFitsEveryScreen_data()
{
    QTest::addColumn<QString>("screen");
    // One row for each screen, passed by name; the test looks up the QScreen itself.
    for (const TechnicianScreen& screen : TechnicianScreens())
        QTest::newRow(qPrintable(screen.Name())) << screen.Name();
}

void WindowTest::theWindowFitsEveryScreen()
{
    QFETCH(QString, screen);
    QScreen* target = nullptr;
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == screen)
            target = s;
    // A row whose screen the application does not have fails here instead of being passed over.
    QVERIFY(target);
    const QRect available = target->availableGeometry();

    TFormZelkLoader window;
    window.show();
    // windowHandle() is null until the native window exists, so the window has to be shown before
    // it can be given a screen.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The window is moved to the technician's screen, as a window system does.
    window.windowHandle()->setScreen(target);
    window.move(available.topLeft());
    auto* area = Find<QScrollArea>(window, "sbxMain");
    // The order matters. The panel starts hidden, so the first round measures the window without
    // it; the second opens it with one click and repeats every check on the larger content.
    for (const bool image : {false, true}) {
        if (image)
            Find<QToolButton>(window, "btnImage")->click();
        // The layouts settle on posted events.
        QTest::qWait(50);
        // The frame is what the title bar and borders add. Taking it from the available area
        // leaves the largest size the window's inside can have: 1024x768 with a frame of 8x30
        // leaves 1016x738.
        const QSize frame = window.frameGeometry().size() - window.size();
        const QSize room = available.size() - frame;
        // Room enough: the content's own size, not resizable, nothing to scroll; else as
        // much as the screen has, resizable up to the content's size. (The window is
        // fitted again once the content's layout has settled.)
        const int bar = area->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, area);
        // A lambda, so that each retry below works from the current size hint, which can still
        // change while the layouts settle.
        const auto expected = [&] {
            const QSize content = window.sizeHint();
            const bool fits = content.width() <= room.width() && content.height() <= room.height();
            // Scrolling one way, the window is a scroll bar larger the other way where it
            // can be.
            const bool down = content.height() > room.height();
            // A vertical bar takes width, so it can make a horizontal one necessary for content
            // that would otherwise have fitted across.
            const bool across = content.width() + (down ? bar : 0) > room.width();
            // With room for 1016x738 and a 16 pixel bar, content of 900x800 scrolls down only:
            // 916x800 is wanted and 916x738 is expected. Content of 1010x800 needs 1026 across, so
            // both bars count and the whole 1016x738 is expected.
            const QSize wanted(content.width() + (down ? bar : 0), content.height() + (across ? bar : 0));
            return fits ? content : wanted.boundedTo(room);
        };
        QTRY_VERIFY2(window.size() == expected(), qPrintable(QStringLiteral("%1x%2 for %3x%4 in %5x%6")
                                                                 .arg(window.width())
                                                                 .arg(window.height())
                                                                 .arg(window.sizeHint().width())
                                                                 .arg(window.sizeHint().height())
                                                                 .arg(room.width())
                                                                 .arg(room.height())));
        // Worked out again now that the window has settled, so the checks below use the final
        // content size.
        const QSize content = window.sizeHint();
        const bool fits = content.width() <= room.width() && content.height() <= room.height();
        // The frame is tested, not just the inside, so the title bar and borders must be on the
        // screen too.
        QVERIFY(available.contains(window.frameGeometry()));
        // Both directions are checked: a window that fits must have a fixed size, and one that
        // does not must be resizable.
        QCOMPARE(window.minimumSize() == window.maximumSize(), fits);
        QVERIFY(window.maximumSize().width() >= content.width() && window.maximumSize().height() >= content.height());
        // Either bar counts as scrolling. One must be visible exactly when the content does not
        // fit, and this is polled because bars come and go with the layout.
        QTRY_COMPARE(area->horizontalScrollBar()->isVisible() || area->verticalScrollBar()->isVisible(), !fits);
        // Up and down only, where the screen is wide enough for the content and a bar.
        if (!fits && content.width() + bar <= room.width())
            QVERIFY(!area->horizontalScrollBar()->isVisible());
        // Every control can be scrolled into view, the preview included.
        QWidget* control = Find<QWidget>(window, image ? "pnlPreview" : "lblProgramVersion");
        // With margins of 0 the area scrolls only as far as it must to show the control.
        area->ensureWidgetVisible(control, 0, 0);
        // The position is taken after scrolling, relative to the viewport, so it is where the
        // control now appears.
        const QRect inView(control->mapTo(area->viewport(), QPoint(0, 0)), control->size());
        // A control wider or higher than the viewport can never lie wholly inside it, so such a
        // control is accepted as it is.
        QVERIFY2(area->viewport()->rect().contains(inView)
                     || (inView.width() > area->viewport()->width() || inView.height() > area->viewport()->height()),
                 qPrintable(control->objectName()));
    }
    window.close();
}

// WindowTest is declared with Q_OBJECT in a source file and not in a header, so the moc output has
// to be included below, after the class. Without it the class has no meta-object, through which Qt
// Test finds the slots to run.
ZELK_APP_TEST_MAIN(WindowTest)
#include "WindowTest.moc"

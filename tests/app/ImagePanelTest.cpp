// The image panel as the operator uses it: its controls, the live preview against
// the composition the Download conversion uses, loading from the Load dialog and
// from drops, and Save preview. Modal boxes and dialogs are answered by the test.
#include "AppTestSupport.h"
#include "ImagePanel.h"

#include "common/CException.h"
#include "image/PanelConversion.h"
#include "image/PanelSourcePicture.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QContextMenuEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>

using apptest::Find;

namespace {

// A picture whose every pixel tells its own coordinates, so a wrong placement,
// scale or cut shows as a wrong colour.
QImage CoordinatePicture(int w, int h)
{
    // Red repeats every 256 columns and green every 256 rows, so blue adds the 64-pixel block: the
    // column's in the upper four bits, the row's in the lower four. At x = 300, y = 100 red is
    // 1500 & 255 = 220, green is 300 & 255 = 44, and blue is 4 << 4 | 1 = 65. In the largest
    // picture here, 640 by 480, the block numbers reach 9 and 7 and fit their four bits.
    QImage picture(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.setPixel(x, y, qRgb((x * 5) & 0xFF, (y * 3) & 0xFF, ((x >> 6) << 4 | (y >> 6)) & 0xFF));
    return picture;
}

// Answers every modal window shown while it lives: a message box is recorded and
// confirmed; a file dialog gets the next planned answer (a path to choose, or an
// empty text to cancel).
class ModalAnswerer
{
public:
    ModalAnswerer()
    {
        // The connection needs no context object although the lambda uses this: the timer is a
        // member, so the connection ends together with the object.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(10);
    }

    // Answers are used up in the order they were added, one for each file dialog.
    void ChooseFile(const QString& path) { m_fileAnswers.append(path); }

    // The three lists grow together, so the same index in each belongs to the same box.
    QStringList messages;
    QStringList titles;
    QList<QMessageBox::Icon> icons;
    int fileDialogs = 0;

private:
    // Handles the topmost modal window only. One that opens after it is met by a later tick, which
    // is how a file dialog followed by a message box gets both its answers.
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // As the program's other boxes: its title and a warning.
            messages.append(box->text());
            titles.append(box->windowTitle());
            icons.append(box->icon());
            box->button(QMessageBox::Ok)->click();
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            ++fileDialogs;
            // With no answer left the dialog is cancelled too, so a dialog the test did not plan
            // for cannot block it and shows up in fileDialogs instead.
            const QString path = m_fileAnswers.isEmpty() ? QString() : m_fileAnswers.takeFirst();
            if (path.isEmpty()) {
                dialog->reject();
            } else {
                // As the operator types a path into the name field and presses Enter.
                auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                name->setText(path);
                QTest::keyClick(name, Qt::Key_Return);
            }
        } else {
            // Any other modal window is a failure, reported with its object name so that it can be
            // found in the code.
            QFAIL(qPrintable(QStringLiteral("unexpected modal window %1").arg(modal->objectName())));
        }
    }

    QTimer m_timer;
    QStringList m_fileAnswers;
};

// Records what the panel reports through ErrorRaised.
struct ErrorLog
{
    // The signal carries an exception_ptr, whose type can only be told by throwing it again.
    // Anything that is not a CException gets a prefix, so it cannot pass for an expected message.
    // The connection keeps a pointer to this log, so the panel must report nothing once the log is
    // gone.
    explicit ErrorLog(ImagePanel& panel)
    {
        QObject::connect(&panel, &ImagePanel::ErrorRaised, [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const CException& e) {
                messages.append(e.Message());
            } catch (const std::exception& e) {
                messages.append(QStringLiteral("not a CException: %1").arg(QString::fromLocal8Bit(e.what())));
            }
        });
    }
    QStringList messages;
};

// Takes what the widget paints and not the picture the panel stores, so a fault in the drawing is
// seen as well. RGB32 gives both sides of a comparison the same format, which QImage's comparison
// requires.
QImage Shown(ImagePanel& panel)
{
    return Find<QWidget>(panel, "imgPreview")->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

// Each test creates its own panel and works it through the same controls as the operator. The
// files they load are written once by initTestCase and shared, and what the tests write themselves
// goes into the same temporary folder, which is deleted at the end.
class ImagePanelTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void StartState();
    void ModelsPaddingLabelsAndFrames();
    void ShowingForImageModeActsAsAClickOnTheLargeModel();
    void PreviewIsTheComposedPanelPicture_data();
    void PreviewIsTheComposedPanelPicture();
    void LoadButton_data();
    void LoadButton();
    void Drops_data();
    void Drops();
    void ConversionIsTheCoresFromTheFullPicture();
    void SavePreviewWritesThePanelPicture();
    void SavePreviewFromTheKeyboard();

private:
    QString Write(const QString& name, const QImage& picture);
    QString WriteBytes(const QString& name, const QByteArray& bytes);
    void Configure(ImagePanel& panel, bool large, PlacementMode mode, bool centred, int lr, int tb);

    // Holds every file of the run, including the saved previews, and removes them when the test
    // object is destroyed.
    QTemporaryDir m_dir;
    // Full paths, set by initTestCase and only read afterwards. The loadable pictures differ in
    // size (120 by 80, 640 by 480, 30 by 20), so the size alone tells a test which one the panel
    // holds.
    QString m_first, m_second, m_notPicture, m_truncated, m_longPath;
};

// The suffix of the name chooses the file format. A failure ends the whole program, because the
// tests mean nothing without their files.
QString ImagePanelTest::Write(const QString& name, const QImage& picture)
{
    const QString path = m_dir.filePath(name);
    if (!picture.save(path))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// For content that is not a picture or not a whole one. Comparing the count catches a file written
// only in part, for example on a full disk.
QString ImagePanelTest::WriteBytes(const QString& name, const QByteArray& bytes)
{
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    return file.fileName();
}

void ImagePanelTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_first = Write(QStringLiteral("first.png"), CoordinatePicture(120, 80));
    m_second = Write(QStringLiteral("second.jpg"), CoordinatePicture(640, 480));
    // Named .png although it holds text, so it passes the name filter of the Load dialog and only
    // its content can give it away.
    m_notPicture = WriteBytes(QStringLiteral("notes.png"), "these are notes, not a picture\n");
    QFile second(m_second);
    QVERIFY(second.open(QIODevice::ReadOnly));
    // Cut at half its bytes: the start, by which a JPEG is recognised, is intact, while the
    // picture data ends early.
    m_truncated = WriteBytes(QStringLiteral("cut.jpg"), second.readAll().left(second.size() / 2));
    // A path beyond the 259 characters of the old platform's limit.
    QString folder = m_dir.path();
    // The length is reached with several nested folders, because file systems also limit the
    // length of a single name.
    while (folder.size() < 300)
        folder += QStringLiteral("/a-rather-long-folder-name-for-a-picture");
    QVERIFY(QDir().mkpath(folder));
    m_longPath = folder + QStringLiteral("/long.png");
    QVERIFY(CoordinatePicture(30, 20).save(m_longPath));
    // An empty folder, for the drop of something that exists but is not a file.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("folder")));
}

// Brings the panel to a given state from any other. The radio buttons are clicked, not merely set,
// since setChecked does not send the clicked signal. Clicking a radio button that is already on
// leaves it on, so only the check box needs a look at its state first.
void ImagePanelTest::Configure(ImagePanel& panel, bool large, PlacementMode mode, bool centred, int lr, int tb)
{
    Find<QRadioButton>(panel, large ? "rbLarge" : "rbSmall")->click();
    Find<QRadioButton>(panel, mode == PlacementMode::AsIs              ? "rbAsis"
                              : mode == PlacementMode::FitProportional ? "rbFitProportional"
                                                                       : "rbFitFully")
        ->click();
    auto* centredBox = Find<QCheckBox>(panel, "chkCentred");
    // A click turns the box over, so it is made only when the state differs.
    if (centredBox->isChecked() != centred)
        centredBox->click();
    Find<QSlider>(panel, "tbLeftRight")->setValue(lr);
    Find<QSlider>(panel, "tbTopBottom")->setValue(tb);
}

// Pins the texts, the ranges and the first choices of a new panel, then checks what it does
// without a picture: no preview, Save preview disabled, and a conversion that fails with nothing
// written.
void ImagePanelTest::StartState()
{
    ImagePanel panel;
    QCOMPARE(panel.objectName(), QStringLiteral("pnlImage"));
    // The constant has its line breaks as \r\n, the label as \n.
    QCOMPARE(Find<QLabel>(panel, "lblInstructions")->text(),
             QString(ImagePanel::InstructionText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    QVERIFY(ImagePanel::InstructionText.startsWith(
        QStringLiteral("Drag and drop a file or use the Load button to load a file. Formats supported are\r\nPNG")));
    QCOMPARE(ImagePanel::InstructionText.count(QStringLiteral("\r\n")), 3);
    QCOMPARE(Find<QPushButton>(panel, "btnLoad")->text(), QStringLiteral("Load"));
    QCOMPARE(Find<QGroupBox>(panel, "grpModel")->title(), QStringLiteral("Select Display Model"));
    QCOMPARE(Find<QGroupBox>(panel, "grpOptions")->title(), QStringLiteral("Picture re-format options"));
    struct Choice
    {
        const char* name;
        const char* caption;
        bool checked;
    };
    // rbSmall and rbAsis are both on, which is possible only because the model and the placement
    // are separate groups: a choice in one does not clear the other.
    for (const Choice& c : {Choice{"rbSmall", "3.5\" Display", true}, Choice{"rbLarge", "5.0\" Display", false},
                            Choice{"rbAsis", "As Is", true}, Choice{"rbFitProportional", "Fit Proportional", false},
                            Choice{"rbFitFully", "Fit Fully", false}}) {
        auto* button = Find<QRadioButton>(panel, c.name);
        QCOMPARE(button->text(), QString::fromUtf8(c.caption));
        QCOMPARE(button->isChecked(), c.checked);
    }
    QCOMPARE(Find<QCheckBox>(panel, "chkCentred")->text(), QStringLiteral("Centred"));
    QVERIFY(!Find<QCheckBox>(panel, "chkCentred")->isChecked());
    for (const char* name : {"tbLeftRight", "tbTopBottom"}) {
        auto* bar = Find<QSlider>(panel, name);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 50);
        QCOMPARE(bar->tickInterval(), 5);
        QVERIFY(bar->tickPosition() != QSlider::NoTicks);
        QCOMPARE(bar->value(), 0);
    }
    QCOMPARE(Find<QLabel>(panel, "lblLeftRight")->text(), QStringLiteral("Left/Right Padding:"));
    QCOMPARE(Find<QLabel>(panel, "lblTopBottom")->text(), QStringLiteral("Top/Bottom Padding:"));
    QCOMPARE(Find<QLabel>(panel, "lblOffsLR")->text(), QStringLiteral("0"));
    QCOMPARE(Find<QLabel>(panel, "lblOffsTB")->text(), QStringLiteral("0"));
    QCOMPARE(Find<QLabel>(panel, "lblPreview")->text(), QStringLiteral("Preview"));
    QCOMPARE(ImagePanel::OpenImageFilter, QStringLiteral("Image Files (*.bmp *.png *.jpg *.jpeg);;All Files (*)"));

    panel.show();
    // The inner area of 200 plus a frame of 2 on either side: 200 + 2 * 2 = 204. The sizes are
    // read after show(), when the layout has been applied.
    QCOMPARE(Find<QFrame>(panel, "pnlPreview")->size(), QSize(204, 204));
    QCOMPARE(Find<QFrame>(panel, "pnlPreview")->frameWidth(), 2);
    QCOMPARE(Find<QWidget>(panel, "imgPreview")->size(), QSize(200, 200));
    QCOMPARE(panel.PanelWidth(), 200);
    QCOMPARE(panel.PanelHeight(), 200);
    QVERIFY(!panel.HasPicture());
    QVERIFY(panel.PreviewPicture().isNull());
    QVERIFY(!Find<QAction>(panel, "mniSavePreview")->isEnabled());
    QCOMPARE(Find<QLabel>(panel, "lblPictureInfo")->text(), QStringLiteral("No picture loaded"));

    // Converting with no picture gives the composition's own error and writes nothing.
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    try {
        panel.ConvertImageToGCI(out);
        QFAIL("converted without a picture");
    } catch (const CException& e) {
        QCOMPARE(e.Message(), QStringLiteral("ComposePanelPicture: No picture has been loaded."));
    }
    QVERIFY(bytes.isEmpty());
}

void ImagePanelTest::ModelsPaddingLabelsAndFrames()
{
    ImagePanel panel;
    panel.show();
    auto* frame = Find<QFrame>(panel, "pnlPreview");
    auto* view = Find<QWidget>(panel, "imgPreview");
    struct Step
    {
        const char* model;
        QSize panelSize;
    };
    // A new panel starts with the small model, so these three clicks go up, down and up again and
    // check the resize in both directions.
    for (const Step& s : {Step{"rbLarge", {300, 300}}, Step{"rbSmall", {200, 200}}, Step{"rbLarge", {300, 300}}}) {
        Find<QRadioButton>(panel, s.model)->click();
        // Gives the layout a chance to act on the new size before the widgets are measured.
        QCoreApplication::processEvents();
        QCOMPARE(QSize(panel.PanelWidth(), panel.PanelHeight()), s.panelSize);
        QCOMPARE(frame->size(), s.panelSize + QSize(4, 4));
        QCOMPARE(view->size(), s.panelSize);
    }
    auto* lr = Find<QSlider>(panel, "tbLeftRight");
    auto* tb = Find<QSlider>(panel, "tbTopBottom");
    // The other bar gets 50 - value, so the two never agree: 5 with 45, 37 with 13, 50 with 0, 0
    // with 50. A label or an option tied to the wrong bar would show.
    for (int value : {5, 37, 50, 0}) {
        lr->setValue(value);
        QCOMPARE(Find<QLabel>(panel, "lblOffsLR")->text(), QString::number(value));
        QCOMPARE(panel.CurrentOptions().LR, value);
        tb->setValue(50 - value);
        QCOMPARE(Find<QLabel>(panel, "lblOffsTB")->text(), QString::number(50 - value));
        QCOMPARE(panel.CurrentOptions().TB, 50 - value);
    }
    // The keyboard moves a bar as the mouse does, within its range.
    lr->setFocus();
    // The loop left the bar at 0. End takes it to its maximum of 50, and one page down takes it
    // back by 5, the distance between the tick marks.
    QTest::keyClick(lr, Qt::Key_End);
    QCOMPARE(Find<QLabel>(panel, "lblOffsLR")->text(), QStringLiteral("50"));
    QTest::keyClick(lr, Qt::Key_PageDown);
    QCOMPARE(Find<QLabel>(panel, "lblOffsLR")->text(), QStringLiteral("45"));
}

// The model is switched by a real click on the radio button, so whatever is tied to that click
// happens as it does for the operator. A picture is loaded first to see the preview composed again
// at the new size.
void ImagePanelTest::ShowingForImageModeActsAsAClickOnTheLargeModel()
{
    ImagePanel panel;
    panel.show();
    panel.LoadPicture(m_first);
    auto* large = Find<QRadioButton>(panel, "rbLarge");
    // Counts clicked and not toggled: a plain setChecked would turn the button on without sending
    // this signal.
    QSignalSpy clicks(large, &QRadioButton::clicked);
    panel.SelectLargeModel();
    QCOMPARE(clicks.count(), 1);
    QVERIFY(large->isChecked());
    QCOMPARE(panel.PanelWidth(), 300);
    QCOMPARE(Find<QFrame>(panel, "pnlPreview")->size(), QSize(304, 304));
    QCOMPARE(panel.PreviewPicture().size(), QSize(300, 300));
    // Already large: no second click.
    panel.SelectLargeModel();
    QCOMPARE(clicks.count(), 1);
}

// Every combination is a row: 5 pictures, 3 modes, 2 centring states, 3 paddings and 2 models make
// 180. The mode travels as a number from 0 to 2 and the test casts it to PlacementMode.
void ImagePanelTest::PreviewIsTheComposedPanelPicture_data()
{
    QTest::addColumn<QSize>("pictureSize");
    QTest::addColumn<bool>("palette");
    QTest::addColumn<bool>("large");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("centred");
    QTest::addColumn<int>("lr");
    QTest::addColumn<int>("tb");
    struct Picture
    {
        QSize size;
        bool palette;
    };
    // Chosen against panels of 200 and 300: smaller in both directions, wider than the small panel
    // and just as wide as the large one, tiny, tall with a colour table, and larger than both
    // panels.
    const Picture pictures[] = {
        {{100, 50}, false}, {{300, 100}, false}, {{7, 7}, false}, {{100, 300}, true}, {{640, 480}, false}};
    struct Padding
    {
        int lr, tb;
    };
    // No padding, a different value for each direction so that a mix-up of the two shows, and the
    // highest value the bars allow.
    const Padding paddings[] = {{0, 0}, {10, 20}, {50, 50}};
    // Used only in the row names, so the order must be that of the PlacementMode values for a
    // failure to be reported under the right name.
    const char* modes[] = {"as-is", "proportional", "fully"};
    for (const Picture& p : pictures)
        for (int mode = 0; mode < 3; ++mode)
            for (bool centred : {false, true})
                for (const Padding& pad : paddings)
                    for (bool large : {false, true})
                        QTest::addRow("%dx%d%s %s%s pad %d/%d %s", p.size.width(), p.size.height(),
                                      p.palette ? " palette" : "", modes[mode], centred ? " centred" : "", pad.lr,
                                      pad.tb, large ? "large" : "small")
                            << p.size << p.palette << large << mode << centred << pad.lr << pad.tb;
}

// The expected picture is composed from the file directly, without the panel, and compared pixel
// by pixel with what the preview widget paints. The panel's options must therefore be the ones its
// controls show, and the drawing must neither scale nor shift the picture.
void ImagePanelTest::PreviewIsTheComposedPanelPicture()
{
    QFETCH(QSize, pictureSize);
    QFETCH(bool, palette);
    QFETCH(bool, large);
    QFETCH(int, mode);
    QFETCH(bool, centred);
    QFETCH(int, lr);
    QFETCH(int, tb);
    QImage picture = CoordinatePicture(pictureSize.width(), pictureSize.height());
    // Gives the file a colour table, so loading has to turn palette entries into colours.
    // Dithering is avoided, which keeps each pixel at a colour near its own.
    if (palette)
        picture = picture.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
    // The last placeholder is the palette flag as 0 or 1, so 100 by 300 with a palette becomes
    // case-100x3001.png. Rows with the same picture write the same file again with the same
    // content.
    const QString path = Write(
        QStringLiteral("case-%1x%2%3.png").arg(pictureSize.width()).arg(pictureSize.height()).arg(palette), picture);

    ImagePanel panel;
    panel.show();
    panel.LoadPicture(path);
    // Set after loading, so the preview has to be composed anew on changes of the controls and not
    // just when a picture arrives.
    Configure(panel, large, PlacementMode(mode), centred, lr, tb);

    PanelImageOptions options = PanelImageOptions::ForModel(large ? DisplayModel::Large : DisplayModel::Small);
    options.Mode = PlacementMode(mode);
    options.Centred = centred;
    options.LR = lr;
    options.TB = tb;
    const QImage expected = ComposePanelPicture(LoadPanelSourcePicture(path), options);
    const QImage shown = Shown(panel);
    // Checked first, so that the loops below stay inside both pictures.
    QCOMPARE(shown.size(), expected.size());
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if (shown.pixel(x, y) != expected.pixel(x, y))
                QFAIL(qPrintable(QStringLiteral("preview pixel %1,%2 is %3, the panel's %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(shown.pixel(x, y), 8, 16)
                                     .arg(expected.pixel(x, y), 8, 16)));
    // The caption names the natural size and the area the picture covers.
    const QRect area = CoveredPanelArea(pictureSize, options);
    const QString info = Find<QLabel>(panel, "lblPictureInfo")->text();
    QVERIFY2(
        info.startsWith(QStringLiteral("Picture: %1 \u00d7 %2\n").arg(pictureSize.width()).arg(pictureSize.height())),
        qPrintable(info));
    const QString where = area.isEmpty() ? QStringLiteral("On the panel: nothing")
                                         : QStringLiteral("On the panel: %1 \u00d7 %2 at %3, %4")
                                               .arg(area.width())
                                               .arg(area.height())
                                               .arg(area.x())
                                               .arg(area.y());
    QVERIFY2(info.endsWith(where), qPrintable(info));
}

// A failure reaches the operator in one of two ways, with a column for each: message is the text
// of a message box, error a part of what ErrorRaised reports. No row has both. A missing file
// gives a box, while a file that exists but cannot be read as a picture gives a reported error.
void ImagePanelTest::LoadButton_data()
{
    QTest::addColumn<QString>("chosen"); // empty: the operator cancels
    QTest::addColumn<bool>("loads");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("error");
    QTest::newRow("cancelled") << QString() << false << QString() << QString();
    // The message, then what to try.
    QTest::newRow("missing file") << QStringLiteral("no-such-picture.png") << false
                                  << QStringLiteral("File does not exist.\n\nCheck the file, then retry.") << QString();
    QTest::newRow("not a picture") << QStringLiteral("notes.png") << false << QString()
                                   << QStringLiteral("is not a picture that can be loaded");
    QTest::newRow("truncated JPEG") << QStringLiteral("cut.jpg") << false << QString()
                                    << QStringLiteral("is truncated or damaged");
    QTest::newRow("good picture") << QStringLiteral("second.jpg") << true << QString() << QString();
}

void ImagePanelTest::LoadButton()
{
    QFETCH(QString, chosen);
    QFETCH(bool, loads);
    QFETCH(QString, message);
    QFETCH(QString, error);

    ImagePanel panel;
    panel.show();
    ErrorLog errors(panel);
    panel.LoadPicture(m_first);
    // A picture is loaded beforehand so that a failed or cancelled load can be seen to leave both
    // it and its preview as they were.
    const QImage before = panel.PreviewPicture();

    ModalAnswerer answers;
    // The empty text is passed on as it is, because filePath would make a non-empty path of it,
    // the folder itself, and the dialog would not be cancelled.
    answers.ChooseFile(chosen.isEmpty() ? QString() : m_dir.filePath(chosen));
    // Comes back only after the file dialog, and a message box that may follow it, have been
    // answered, so the records can be compared directly.
    QTest::mouseClick(Find<QPushButton>(panel, "btnLoad"), Qt::LeftButton);
    QCOMPARE(answers.fileDialogs, 1);

    // Found after it has closed, because the panel keeps the dialog.
    auto* dialog = Find<QFileDialog>(panel, "dlgOpenImage");
    QCOMPARE(dialog->nameFilters(),
             (QStringList{QStringLiteral("Image Files (*.bmp *.png *.jpg *.jpeg)"), QStringLiteral("All Files (*)")}));
    QCOMPARE(dialog->parentWidget(), panel.window());
    QCOMPARE(answers.messages, message.isEmpty() ? QStringList() : QStringList{message});
    if (!message.isEmpty()) {
        QCOMPARE(answers.titles, QStringList{QStringLiteral("KORVA Zelk Loader / Updater")});
        QCOMPARE(answers.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
    }
    if (error.isEmpty()) {
        QCOMPARE(errors.messages, QStringList());
    } else {
        QCOMPARE(errors.messages.size(), 1);
        // The report has to name the function that failed, the reason and the file, so that the
        // operator can tell which file is meant.
        QVERIFY2(errors.messages[0].startsWith(QStringLiteral("LoadPanelSourcePicture: "))
                     && errors.messages[0].contains(error) && errors.messages[0].contains(chosen),
                 qPrintable(errors.messages[0]));
    }
    if (loads) {
        QCOMPARE(panel.Picture().size(), QSize(640, 480));
        QVERIFY(panel.PreviewPicture() != before);
    } else {
        QCOMPARE(panel.Picture().size(), QSize(120, 80));
        QCOMPARE(panel.PreviewPicture(), before);
    }
    // After success and failure alike, the widget paints the preview the panel holds.
    QCOMPARE(Shown(panel), panel.PreviewPicture());
}

// Only a drop of exactly one file loads. With two files nothing happens and nothing is reported,
// even when one is a good picture; the 0 errors for a picture with a non-picture show that neither
// file was tried.
void ImagePanelTest::Drops_data()
{
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QSize>("pictureAfter");
    QTest::addColumn<int>("errors");
    QTest::addColumn<QStringList>("messages");
    const QSize previous(120, 80);
    QTest::newRow("one picture") << QStringList{QStringLiteral("second.jpg")} << QSize(640, 480) << 0 << QStringList();
    QTest::newRow("two pictures") << QStringList{QStringLiteral("second.jpg"), QStringLiteral("first.png")} << previous
                                  << 0 << QStringList();
    QTest::newRow("a non-picture") << QStringList{QStringLiteral("notes.png")} << previous << 1 << QStringList();
    QTest::newRow("a picture and a non-picture")
        << QStringList{QStringLiteral("second.jpg"), QStringLiteral("notes.png")} << previous << 0 << QStringList();
    // A placeholder that Drops replaces with the long path, since that file does not lie directly
    // in the test folder.
    QTest::newRow("a long path") << QStringList{QStringLiteral("<long>")} << QSize(30, 20) << 0 << QStringList();
    // The loader's own errors, through the reporter.
    QTest::newRow("a file that is gone") << QStringList{QStringLiteral("gone.png")} << previous << 1 << QStringList();
    QTest::newRow("a folder") << QStringList{QStringLiteral("folder")} << previous << 1 << QStringList();
}

void ImagePanelTest::Drops()
{
    QFETCH(QStringList, dropped);
    QFETCH(QSize, pictureAfter);
    QFETCH(int, errors);
    QFETCH(QStringList, messages);

    ImagePanel panel;
    ErrorLog log(panel);
    panel.LoadPicture(m_first);
    // The window hands over the local files of the drop, as the platform gives them.
    QList<QUrl> urls;
    for (const QString& name : dropped)
        urls.append(QUrl::fromLocalFile(name == QLatin1String("<long>") ? m_longPath : m_dir.filePath(name)));
    QMimeData data;
    // Every drop carries a web address as well. DroppedLocalFiles must leave it out, so the count
    // below equals the number of files in the row, and the single-picture rows still count as a
    // drop of one.
    data.setUrls(urls + QList<QUrl>{QUrl(QStringLiteral("https://example.invalid/not-a-file.png"))});
    const QStringList files = ImagePanel::DroppedLocalFiles(&data);
    QCOMPARE(files.size(), dropped.size());

    // Present although every row expects no box: should one open, it is closed and recorded
    // instead of blocking the test.
    ModalAnswerer answers;
    panel.WMDropFiles(files);
    QCOMPARE(panel.Picture().size(), pictureAfter);
    QCOMPARE(log.messages.size(), errors);
    QCOMPARE(answers.messages, messages);
}

void ImagePanelTest::ConversionIsTheCoresFromTheFullPicture()
{
    ImagePanel panel;
    panel.LoadPicture(m_second);
    struct Case
    {
        bool large;
        PlacementMode mode;
        bool centred;
        int lr, tb;
    };
    // Between them the cases use both models and all three placement modes, with different
    // paddings left/right and top/bottom.
    for (const Case& c :
         {Case{false, PlacementMode::AsIs, true, 0, 0}, Case{true, PlacementMode::FitProportional, true, 12, 3},
          Case{true, PlacementMode::FitFully, false, 50, 7}}) {
        Configure(panel, c.large, c.mode, c.centred, c.lr, c.tb);
        PanelImageOptions options = PanelImageOptions::ForModel(c.large ? DisplayModel::Large : DisplayModel::Small);
        options.Mode = c.mode;
        options.Centred = c.centred;
        options.LR = c.lr;
        options.TB = c.tb;
        // Seven bytes already stand in the buffer and the position is behind them. The conversion
        // must write from the current position on and leave them alone.
        QByteArray bytes("earlier");
        QBuffer out(&bytes);
        out.open(QIODevice::ReadWrite);
        out.seek(bytes.size());
        panel.ConvertImageToGCI(out);
        const QByteArray expected = ConvertImageToGCI(LoadPanelSourcePicture(m_second), options);
        // The 7 earlier bytes, 6 ahead of the pixels, and 2 for each pixel: with the small panel
        // of 200 by 200 that is 7 + 6 + 80000 = 80013.
        QCOMPARE(bytes.size(), 7 + 6 + 2 * options.Width * options.Height);
        // Compared with the free function on the picture read from the file again, so a panel that
        // converted its preview or another reduced copy would differ.
        QVERIFY(bytes.mid(7) == expected);
    }
}

void ImagePanelTest::SavePreviewWritesThePanelPicture()
{
    ImagePanel panel;
    panel.show();
    ErrorLog log(panel);
    auto* save = Find<QAction>(panel, "mniSavePreview");
    QCOMPARE(save->text(), QStringLiteral("Save preview\u2026"));
    // Both are needed for the menu: with this policy Qt builds the context menu from the actions
    // added to the widget.
    QVERIFY(Find<QWidget>(panel, "imgPreview")->actions().contains(save));
    QCOMPARE(Find<QWidget>(panel, "imgPreview")->contextMenuPolicy(), Qt::ActionsContextMenu);
    panel.LoadPicture(m_second);
    Configure(panel, true, PlacementMode::FitProportional, true, 20, 0);
    QVERIFY(save->isEnabled());

    // Through the menu's dialog; the suffix is added when the operator leaves it out.
    ModalAnswerer answers;
    answers.ChooseFile(m_dir.filePath(QStringLiteral("approval")));
    save->trigger();
    QCOMPARE(answers.fileDialogs, 1);
    QCOMPARE(log.messages, QStringList());
    const QImage written(m_dir.filePath(QStringLiteral("approval.png")));
    // PNG loses nothing, so the file read back must equal the preview in every pixel once both
    // have the same format.
    QCOMPARE(written.convertToFormat(QImage::Format_RGB32), panel.PreviewPicture());

    // A folder that does not exist: a clear error, no file.
    const QString bad = m_dir.filePath(QStringLiteral("no-such-folder/preview.png"));
    // Called directly, SavePreview throws to its caller. QFAIL returns from the test, so the
    // handler is reached only by the exception.
    try {
        panel.SavePreview(bad);
        QFAIL("saved into a missing folder");
    } catch (const CException& e) {
        QVERIFY2(e.Message().startsWith(QStringLiteral("ImagePanel: Saving the preview to ")), qPrintable(e.Message()));
    }
    QVERIFY(!QFile::exists(bad));
}

void ImagePanelTest::SavePreviewFromTheKeyboard()
{
    ImagePanel panel;
    panel.show();
    panel.activateWindow();
    // A shortcut works only in the active window, so the key press further down would go nowhere
    // without this wait.
    QVERIFY(QTest::qWaitForWindowActive(&panel));
    QSignalSpy loaded(&panel, &ImagePanel::PictureChanged);
    panel.LoadPicture(m_second);
    QCOMPARE(loaded.size(), 1);
    auto* save = Find<QAction>(panel, "mniSavePreview");
    QCOMPARE(save->shortcut(), QKeySequence(QKeySequence::Save));

    // Ctrl+S from any control of the panel.
    auto* option = Find<QRadioButton>(panel, "rbFitFully");
    option->setFocus();
    ModalAnswerer answers;
    answers.ChooseFile(m_dir.filePath(QStringLiteral("by-keyboard.png")));
    QTest::keyClick(option, Qt::Key_S, Qt::ControlModifier);
    // Waited for, as is the file after it, so the test holds whether the shortcut opens the dialog
    // during the key press or a little later.
    QTRY_COMPARE(answers.fileDialogs, 1);
    QTRY_VERIFY(QFile::exists(m_dir.filePath(QStringLiteral("by-keyboard.png"))));

    // The keyboard's menu key on a control of the panel opens the menu with it.
    bool shown = false;
    bool offered = false;
    // Scheduled before the event is sent, because a menu may run its own event loop and hold
    // sendEvent until it closes. The timer fires inside that loop, looks at the menu and closes
    // it, which lets the call return.
    QTimer::singleShot(100, &panel, [&shown, &offered, save] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            shown = true;
            offered = menu->actions().contains(save);
            menu->close();
        }
    });
    // The keyboard as the reason is what sets this apart from a right click. No mouse position
    // exists then, so the middle of the control stands in for it.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, option->rect().center(),
                              option->mapToGlobal(option->rect().center()));
    QApplication::sendEvent(option, &menuKey);
    // Needs the retry for a menu that does not block, where sendEvent returns before the timer has
    // fired. The other flag is set in the same callback and needs no wait of its own.
    QTRY_VERIFY(shown);
    QVERIFY(offered);
}

QTEST_MAIN(ImagePanelTest)
#include "ImagePanelTest.moc"

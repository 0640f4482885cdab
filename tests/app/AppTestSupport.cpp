/*
 * Sets up the surroundings of the window tests and plays the operator for them. PrepareEnvironment
 * has to run before the application object is made, because Qt reads the platform and the XDG
 * folders from the environment it sets. After that, answers are armed ahead of the action that
 * opens a modal window, and timers carry them out inside that window's own event loop. Windows
 * that never came, or stayed open after their answer, collect in g_unanswered until a test takes
 * the list.
 */
#include "AppTestSupport.h"

#include "embedding/CFirmwareEmbedding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QAbstractButton>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <cstdlib>
#include <memory>

namespace apptest {

namespace {

// Null before PrepareEnvironment and after the exit handler; UserFolder then returns an empty
// string.
QTemporaryDir* g_folder = nullptr;
QStringList g_unanswered;

} // namespace

QList<TechnicianScreen> TechnicianScreens()
{
    QList<TechnicianScreen> screens;
    for (const QSize size : {QSize(1366, 768), QSize(1920, 1080), QSize(2560, 1440)})
        for (const int percent : {100, 150, 200})
            screens << TechnicianScreen{size, percent};
    return screens;
}

QString TechnicianScreen::Name() const
{
    return QStringLiteral("%1x%2 at %3 %").arg(pixels.width()).arg(pixels.height()).arg(percent);
}

// The division drops fractions: 1366 x 768 at 150 % gives 136600 / 150 = 910 by 72000 / 150 = 480.
QSize TechnicianScreen::Available() const
{
    // A task bar of 48 pixels along the bottom.
    return QSize(pixels.width() * 100 / percent, (pixels.height() - 48) * 100 / percent);
}

QString UserFolder()
{
    return g_folder ? g_folder->path() : QString();
}

void PrepareEnvironment()
{
    g_folder = new QTemporaryDir;
    const QString root = g_folder->path();
    // Offscreen, on a screen of a technician's laptop (the platform's own is 800 x 600),
    // with the screens of TechnicianScreens beside it.
    QString list = QStringLiteral(R"({"name": "laptop", "x": 0, "y": 0, "width": 1920, "height": 1080})");
    int x = 1920;
    for (const TechnicianScreen& screen : TechnicianScreens()) {
        const QSize size = screen.Available();
        list += QStringLiteral(R"(, {"name": "%1", "x": %2, "y": 0, "width": %3, "height": %4})")
                    .arg(screen.Name())
                    .arg(x)
                    .arg(size.width())
                    .arg(size.height());
        // Each screen starts where the one before it ends, so that none overlap.
        x += size.width();
    }
    const QString screens = root + QStringLiteral("/screens.json");
    QFile config(screens);
    if (!config.open(QIODevice::WriteOnly)
        || config.write(QStringLiteral(R"({"screens": [%1]})").arg(list).toUtf8()) < 0)
        qFatal("cannot write %s", qPrintable(screens));
    config.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).toLocal8Bit());
    for (const char* name : {"runtime", "data", "state", "config", "cache"})
        QDir(root).mkpath(QLatin1String(name));
    // Qt expects a runtime folder that its owner alone can enter.
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_STATE_HOME", (root + QStringLiteral("/state")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toLocal8Bit());
    // The folder goes when the program ends.
    std::atexit([] {
        delete g_folder;
        g_folder = nullptr;
    });
}

void AnswerMessageBox(QString* text, int button, int timeoutMs)
{
    AnswerModal<QMessageBox>(
        [text, button](QMessageBox* box) {
            if (text)
                *text = box->text();
            // button() gives null when the box lacks that button; the box is then rejected, so
            // that it cannot hold the test.
            if (QAbstractButton* b = box->button(static_cast<QMessageBox::StandardButton>(button)))
                b->click();
            else
                box->reject();
        },
        {}, timeoutMs);
}

QStringList TakeUnanswered()
{
    QStringList out;
    out.swap(g_unanswered);
    return out;
}

void ChooseFile(QFileDialog* dialog, const QString& path)
{
    const QFileInfo info(path);
    dialog->setDirectory(info.absolutePath());
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name)
        qFatal("the file dialog has no name field");
    name->setText(info.fileName());
    // accept() is protected in QFileDialog but public in QDialog; being virtual, the file dialog's
    // own version still runs.
    static_cast<QDialog*>(dialog)->accept();
}

namespace detail {
void AddUnanswered(const QString& what)
{
    g_unanswered << what;
}

void ExpectClosed(QWidget* modal, const QString& what)
{
    // The window may be deleted within the 10 s; the QPointer then turns null and the check ends.
    QPointer<QWidget> watched(modal);
    QTimer::singleShot(10000, qApp, [watched, what] {
        if (!watched || !watched->isVisible())
            return;
        g_unanswered << QStringLiteral("the %1 stayed open after its answer").arg(what);
        // Close what sits on top first, then the window itself.
        for (int i = 0; i < 8; ++i) {
            // Rejecting one window can uncover or open another, so the top is asked for anew each
            // round; eight rounds bound the loop.
            QWidget* top = QApplication::activeModalWidget();
            if (!top)
                break;
            if (auto* dialog = qobject_cast<QDialog*>(top))
                dialog->reject();
            else
                top->close();
            if (top == watched.data())
                break;
        }
        if (watched && watched->isVisible())
            watched->close();
    });
}
} // namespace detail

QStringList Lines(const QString& text)
{
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QString WriteFile(const QString& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir + QLatin1Char('/') + name;
    // The name may hold folders, such as "a/b.bin"; they are made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QString ProgramWithPackages(const QString& dir, const QList<QPair<QString, QString>>& packages)
{
    const QString program = dir + QStringLiteral("/zelk-loader-copy");
    // QFile::copy does not overwrite, so a copy left by an earlier call must go first.
    QFile::remove(program);
    if (!QFile::copy(QStringLiteral("/bin/true"), program))
        qFatal("cannot copy /bin/true");
    CFirmwareEmbedding store(program);
    for (const auto& [path, name] : packages)
        store.AddPackage(path, name);
    return program;
}

} // namespace apptest

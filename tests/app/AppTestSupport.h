#pragma once

// Support for the window's Qt Test programs: a main that runs them offscreen with the
// per-user folders in a temporary folder, and answering modal windows as an operator
// would (the product has no switch that skips them).

#include <QApplication>
#include <QFileDialog>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace apptest {

// A technician's screen: its size in pixels and its scaling. The window sees its free
// area in its own (scaled) pixels; each is an offscreen screen of the test program,
// named Name(), beside the primary 1920 x 1080 one.
struct TechnicianScreen
{
    QSize pixels;
    int percent = 100;
    QString Name() const;
    QSize Available() const;
};
// 1366 x 768, 1920 x 1080 and 2560 x 1440, each at 100, 150 and 200 %.
QList<TechnicianScreen> TechnicianScreens();

// The temporary folder that holds this test program's per-user folders
// (XDG_RUNTIME_DIR, XDG_DATA_HOME, ...), made before the application object.
QString UserFolder();
// Prepares the environment (the offscreen platform with a 1920 x 1080 screen, the
// per-user folders); called by ZELK_APP_TEST_MAIN before the application exists.
void PrepareEnvironment();

// Waits for the next visible modal window of type T (with that object name, when one is
// given) and hands it to action, within timeoutMs. Returns at once; the answer happens
// while the code under test runs the modal window's own event loop.
template <class T>
void AnswerModal(std::function<void(T*)> action, const QString& objectName = {}, int timeoutMs = 20000);

// Answers the next message box with the given button; its text (line breaks as shown)
// goes to *text when text is not null.
void AnswerMessageBox(QString* text, int button = 0x00000400 /* QMessageBox::Ok */, int timeoutMs = 20000);

// Answers an open-file dialog with path: its folder becomes the dialog's folder and
// its name is typed into the name field, as an operator would. (selectFile() leaves
// the field alone once it has the focus, and the dialog then has nothing to accept.)
void ChooseFile(QFileDialog* dialog, const QString& path);

// The control of that object name under w; the test program ends when there is none.
template <class T>
T* Find(QWidget& w, const char* name)
{
    T* control = w.findChild<T*>(QLatin1String(name));
    if (!control)
        qFatal("no control %s", name);
    return control;
}

// Modal windows that were awaited but never came, as failure texts (cleared by the call).
QStringList TakeUnanswered();

// Texts of a transcript, one per line.
QStringList Lines(const QString& text);

// A copy of /bin/true in dir, holding the given packages (file path, display name).
QString ProgramWithPackages(const QString& dir, const QList<QPair<QString, QString>>& packages);

// Writes bytes to dir/name and returns the path.
QString WriteFile(const QString& dir, const QString& name, const QByteArray& bytes);

namespace detail {
void AddUnanswered(const QString& what);
// A modal window that an answer left open would hold the test until its watchdog
// ends the program: after a bound it is recorded as a failure and closed, with any
// window it opened on top of it.
void ExpectClosed(QWidget* modal, const QString& what);
} // namespace detail

template <class T>
void AnswerModal(std::function<void(T*)> action, const QString& objectName, int timeoutMs)
{
    auto* timer = new QTimer(qApp);
    // The time waited so far lives with the timer, which qApp deletes at the end.
    auto waited = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        *waited += timer->interval();
        QWidget* modal = QApplication::activeModalWidget();
        T* candidate = qobject_cast<T*>(modal);
        if (candidate && candidate->isVisible() && (objectName.isEmpty() || candidate->objectName() == objectName)) {
            timer->stop();
            timer->deleteLater();
            action(candidate);
            detail::ExpectClosed(candidate, QLatin1String(T::staticMetaObject.className()));
            return;
        }
        if (*waited >= timeoutMs) {
            timer->stop();
            timer->deleteLater();
            detail::AddUnanswered(QStringLiteral("no modal %1 %2 appeared")
                                      .arg(QLatin1String(T::staticMetaObject.className()), objectName));
        }
    });
    timer->start(10);
}

} // namespace apptest

// A main for one test class: offscreen on a 1920 x 1080 screen, per-user folders in a
// temporary folder, the
// program's own application object (its error handling included).
#define ZELK_APP_TEST_MAIN(TestClass)                                                                                  \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        apptest::PrepareEnvironment();                                                                                 \
        ZelkApplication app(argc, argv);                                                                               \
        ZelkApplication::setApplicationName(QStringLiteral("zelk-loader"));                                            \
        ZelkApplication::setOrganizationName(QStringLiteral("KORVA"));                                                 \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

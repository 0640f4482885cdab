// The image panel's live preview: time from a track-bar change (or a model or mode
// change) to the repainted preview, with a 4000 x 3000 photo loaded. Goal: one
// frame, under 16 ms.
#include "bench_preview.h"

#include "ImagePanel.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRadioButton>
#include <QSlider>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    // The count goes up before the widget handles the event. Returning false lets the event go on
    // to the widget, so the preview still paints as usual.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// All three in milliseconds.
struct Figures
{
    double median = 0, p95 = 0, worst = 0;
};

// Takes its own copy to sort and needs at least one value. The indexes round down: 100 values give
// [50] as the median and [95] as p95, 40 values give [20] and [38].
Figures Summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

// The offscreen platform says for every resized frame that it cannot pass size
// hints on; that says nothing about the preview.
QtMessageHandler previousHandler = nullptr;

// Every other message goes on to the handler that was installed before. Without one it is dropped
// as well.
void QuietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (!text.contains(QLatin1String("propagateSizeHints")) && previousHandler)
        previousHandler(type, context, text);
}

} // namespace

bool RunPreviewBenchmark(int argc, char** argv, const QImage& photo)
{
    // Qt picks its platform while the application object is built, so this has to come first. A
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    previousHandler = qInstallMessageHandler(QuietOffscreen);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("photo.jpg"));
    if (!photo.save(path, "JPEG", 90)) {
        std::printf("cannot write the test photo\n");
        return false;
    }

    ImagePanel panel;
    panel.show();
    QElapsedTimer settle;
    settle.start();
    // Lets the panel show and paint itself first, so that this work does not fall into the timings
    // below.
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    std::vector<double> loads;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        panel.LoadPicture(path);
        loads.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    QWidget* view = panel.findChild<QWidget*>(QStringLiteral("imgPreview"));
    auto* lr = panel.findChild<QSlider*>(QStringLiteral("tbLeftRight"));
    auto* tb = panel.findChild<QSlider*>(QStringLiteral("tbTopBottom"));
    PaintCounter counter;
    view->installEventFilter(&counter);

    // One change, timed until the preview has been painted (and the window flushed).
    const auto timed = [&](const std::function<void()>& change) {
        // Read before the change, so a repaint that happens inside change() counts too and the
        // loop is then skipped.
        const int before = counter.paints;
        QElapsedTimer t;
        t.start();
        change();
        // A change that causes no repaint ends here with about 2000 ms instead of hanging the
        // benchmark.
        const QDeadlineTimer limit(2000);
        while (counter.paints == before && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        return double(t.nsecsElapsed()) / 1e6;
    };
    const auto click = [&](const char* name) { panel.findChild<QRadioButton*>(QLatin1String(name))->click(); };

    std::printf("\nLive preview, %d x %d photo loaded (%s platform); load (decode + prepare): %.1f ms\n", photo.width(),
                photo.height(), qPrintable(QGuiApplication::platformName()), Summarise(loads).median);
    std::printf("%-38s %10s %10s %10s\n", "change to repainted preview", "median ms", "p95 ms", "worst ms");
    struct Row
    {
        const char* name;
        const char* model;
        const char* mode;
    };
    const Row rows[] = {
        {"padding, large, as-is", "rbLarge", "rbAsis"},
        {"padding, large, fit-proportional", "rbLarge", "rbFitProportional"},
        {"padding, large, fit-fully", "rbLarge", "rbFitFully"},
        {"padding, small, fit-proportional", "rbSmall", "rbFitProportional"},
    };
    bool met = true;
    for (const Row& row : rows) {
        click(row.model);
        click(row.mode);
        std::vector<double> ms;
        for (int i = 1; i <= 100; ++i) {
            QSlider* bar = i % 2 ? lr : tb;
            // Steps by 7 and wraps to stay in the bar's range: with a maximum of 100, 98 becomes
            // 105 % 101 = 4. The value has to differ from the current one, as QSlider signals no
            // change otherwise.
            const int value = (bar->value() + 7) % (bar->maximum() + 1);
            ms.push_back(timed([&] { bar->setValue(value); }));
        }
        const Figures f = Summarise(ms);
        // Judged by p95, not by the worst value: of 100 changes, up to four may take longer than a
        // frame and the row still passes.
        met = met && f.p95 < 16.0;
        std::printf("%-38s %10.3f %10.3f %10.3f\n", row.name, f.median, f.p95, f.worst);
    }
    {
        // The last row above left rbSmall chosen, so starting with rbLarge makes the first click a
        // real switch, and each later click switches back.
        std::vector<double> ms;
        for (int i = 0; i < 40; ++i)
            ms.push_back(timed([&] { click(i % 2 ? "rbSmall" : "rbLarge"); }));
        const Figures f = Summarise(ms);
        met = met && f.p95 < 16.0;
        std::printf("%-38s %10.3f %10.3f %10.3f\n", "model switch (frame resized)", f.median, f.p95, f.worst);
    }
    std::printf("goal: 95%% of the changes repainted within one frame (16 ms): %s\n", met ? "met" : "NOT met");
    return met;
}

#include "WindowFit.h"

#include <QStyle>
#include <QWidget>

#include <algorithm>

WindowFit FitToScreen(QSize content, QSize frame, QSize available, QSize smallest, int scrollBar)
{
    const QSize room = (available - frame).expandedTo(QSize(1, 1));
    WindowFit fit;
    if (content.width() <= room.width() && content.height() <= room.height()) {
        fit.size = fit.minimum = fit.maximum = content;
        return fit;
    }
    // Room for the scroll bar of each way that scrolls; one of them can make the other
    // needed.
    QSize wanted = content;
    for (int pass = 0; pass < 2; ++pass) {
        if (content.height() > room.height())
            wanted.setWidth(content.width() + scrollBar);
        if (wanted.width() > room.width())
            wanted.setHeight(content.height() + scrollBar);
    }
    fit.maximum = wanted;
    fit.size = wanted.boundedTo(room);
    fit.minimum = smallest.boundedTo(fit.size);
    return fit;
}

QSize FrameAround(const QWidget& window)
{
    if (window.isVisible()) {
        const QSize measured = window.frameGeometry().size() - window.geometry().size();
        if (measured.width() > 0 || measured.height() > 0)
            return measured;
    }
    // Not known before the window system has framed the window.
    const QStyle* style = window.style();
    const int border = style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, &window);
    const int title = style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window);
    return {2 * border, title + 2 * border};
}

void KeepInside(QWidget& window, const QRect& available)
{
    if (!window.isVisible())
        return;
    const QRect frame = window.frameGeometry();
    QPoint topLeft = frame.topLeft();
    topLeft.setX(std::max(available.left(), std::min(topLeft.x(), available.right() + 1 - frame.width())));
    topLeft.setY(std::max(available.top(), std::min(topLeft.y(), available.bottom() + 1 - frame.height())));
    if (topLeft != frame.topLeft())
        window.move(topLeft);
}

#pragma once

#include <QRect>
#include <QSize>

class QWidget;

// How a window sized to its content meets the screen it is on. When the content fits
// the screen's free area (the window frame included) the window takes exactly the
// content's size and cannot be resized; otherwise it takes as much as the screen
// allows, may be resized up to the content's size, and its content scrolls.
struct WindowFit
{
    QSize size;    // the window's size (without its frame)
    QSize minimum; // equal to maximum when the window is not resizable
    QSize maximum;
    bool Fixed() const { return minimum == maximum; }
};

// content: the size the window needs to show everything; frame: what the window
// system adds around the window (title bar, borders); available: the screen's free
// area. smallest: the least the window may be made. scrollBar: the width of a scroll
// bar, which the window takes in addition where it has the room, so that scrolling
// one way does not make it scroll the other.
WindowFit FitToScreen(QSize content, QSize frame, QSize available, QSize smallest, int scrollBar = 0);

// What the window system adds around a top-level window: measured once the window is
// shown, otherwise a title bar and borders as the style draws them.
QSize FrameAround(const QWidget& window);

// Moves a shown window so that its frame lies inside the area, when it can.
void KeepInside(QWidget& window, const QRect& available);

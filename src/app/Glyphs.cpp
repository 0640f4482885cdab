/*
 * Draws the toolbar icons and the program icon in code. Each function in Glyphs hands a callback
 * to Make, which runs it once per pixel size on a painter scaled so that coordinates stay on the
 * 32 x 32 grid. Every size starts with a fresh painter, so no pen or brush carries over from one
 * size to the next. Inside one callback they do carry over: DrawDevice leaves its own pen and
 * brush set, and DrawShape draws with whatever is current, so the order of the calls matters.
 */
#include "Glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

namespace {

// Drawn on a 32 x 32 grid, scaled to each size asked for.
using Drawing = std::function<void(QPainter&)>;

QIcon Make(const Drawing& draw)
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        // A new pixmap has undefined contents, and the fill also gives it the alpha channel that
        // the unpainted parts need.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // At 48 pixels the factor is 1.5, so a pen 2 units wide comes out 3 pixels wide.
        painter.scale(size / 32.0, size / 32.0);
        draw(painter);
        // The painter must let go of the pixmap before the icon takes it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

const QColor Ink(0x2b, 0x3a, 0x4a);
const QColor DeviceBlue(0x1f, 0x6f, 0xb5);
const QColor DeviceLight(0x8c, 0xc4, 0xee);
const QColor Signal(0x2e, 0x9d, 0x52);
const QColor Folder(0xe8, 0xb0, 0x3c);
const QColor FolderDark(0xb9, 0x82, 0x1d);
const QColor Warn(0xd2, 0x5b, 0x2a);

// A closed outline through the points, filled with the painter's brush.
void DrawShape(QPainter& p, std::initializer_list<QPointF> points)
{
    // The list must hold at least one point, because the first is read unchecked. The current pen,
    // if there is one, strokes the outline too.
    QPainterPath shape;
    shape.moveTo(*points.begin());
    for (auto it = points.begin() + 1; it != points.end(); ++it)
        shape.lineTo(*it);
    shape.closeSubpath();
    p.drawPath(shape);
}

QPen Line(const QColor& colour, qreal width)
{
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// The Zelk controller seen from the front: a box with its four channel sockets.
void DrawDevice(QPainter& p, const QRectF& box)
{
    p.setPen(Line(Ink, 1.2));
    p.setBrush(DeviceBlue);
    p.drawRoundedRect(box, 2.5, 2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(DeviceLight);
    // The width is split into ninths, with the sockets on the 2nd, 4th, 6th and 8th, so gaps and
    // margins equal a socket's width. For a box 24 wide at x = 4, w is 2.67 and the sockets start
    // at 6.67, 12, 17.33 and 22.67.
    const qreal w = box.width() / 9.0;
    for (int i = 0; i < 4; ++i)
        p.drawRect(QRectF(box.left() + w * (1 + 2 * i), box.bottom() - box.height() * 0.45, w, box.height() * 0.25));
    p.setBrush(Signal);
    p.drawEllipse(QPointF(box.left() + w * 1.5, box.top() + box.height() * 0.28), 1.3, 1.3);
}

} // namespace

namespace Glyphs {

QIcon Discover()
{
    return Make([](QPainter& p) {
        DrawDevice(p, QRectF(3, 17, 20, 12));
        p.setBrush(Qt::NoBrush);
        p.setPen(Line(Signal, 2.2));
        for (int i = 0; i < 3; ++i) {
            // The radii are 5, 10 and 15 around (13, 17), the middle of the device's top edge. Qt
            // counts angles in sixteenths of a degree, counter-clockwise from three o'clock, so
            // each arc runs from 10 to 80 degrees.
            const qreal r = 5 + 5 * i;
            p.drawArc(QRectF(13 - r, 17 - r, 2 * r, 2 * r), 10 * 16, 70 * 16);
        }
    });
}

QIcon Open()
{
    return Make([](QPainter& p) {
        p.setPen(Line(FolderDark, 1.2));
        p.setBrush(FolderDark);
        DrawShape(p, {{3, 8}, {12, 8}, {14.5, 11}, {27, 11}, {27, 26}, {3, 26}});
        p.setBrush(Folder);
        // Painted second, the front covers the lower part of the back; its top edge is shifted 3
        // to the right so that the folder looks open.
        DrawShape(p, {{6, 14}, {30, 14}, {27, 26}, {3, 26}});
    });
}

QIcon Defaults()
{
    return Make([](QPainter& p) {
        p.setBrush(Qt::NoBrush);
        p.setPen(Line(Warn, 3));
        // From 120 degrees the arc sweeps 290 counter-clockwise to 50 degrees, leaving a gap of 70
        // degrees at the top.
        p.drawArc(QRectF(5, 5, 22, 22), 120 * 16, 290 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(Warn);
        // The arrow head at the arc's start (upper left), pointing along the turn.
        QPolygonF head;
        head << QPointF(4.5, 4) << QPointF(13, 6.5) << QPointF(6.5, 13.5);
        p.drawPolygon(head);
        p.setBrush(Ink);
        p.drawEllipse(QPointF(16, 16), 3.2, 3.2);
    });
}

QIcon Image()
{
    return Make([](QPainter& p) {
        p.setPen(Line(Ink, 1.4));
        p.setBrush(QColor(0xdf, 0xee, 0xfa));
        p.drawRect(QRectF(3, 6, 26, 20));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xf2, 0xc1, 0x2e));
        p.drawEllipse(QPointF(22, 11.5), 2.6, 2.6);
        p.setBrush(Signal);
        DrawShape(p, {{4, 25}, {12, 14}, {18, 21}, {21, 18}, {28, 25}});
    });
}

QIcon Download()
{
    return Make([](QPainter& p) {
        DrawDevice(p, QRectF(4, 20, 24, 10));
        p.setPen(Qt::NoPen);
        p.setBrush(Signal);
        DrawShape(p, {{13, 2}, {19, 2}, {19, 10}, {24, 10}, {16, 18}, {8, 10}, {13, 10}});
    });
}

QIcon Site()
{
    return Make([](QPainter& p) {
        // The network line the devices hang on.
        p.setPen(Line(Signal, 2));
        p.drawLine(QPointF(4, 7), QPointF(28, 7));
        for (const qreal x : {7.0, 16.0, 25.0})
            p.drawLine(QPointF(x, 7), QPointF(x, 13));
        p.drawLine(QPointF(16, 2), QPointF(16, 7));
        // The boxes are centred on x = 7, 16 and 25, under the three drops. Neighbours overlap by
        // 2 units, the later one on top.
        DrawDevice(p, QRectF(1.5, 13, 11, 8));
        DrawDevice(p, QRectF(10.5, 13, 11, 8));
        DrawDevice(p, QRectF(19.5, 13, 11, 8));
        // Each with a tick: all of them done in one go.
        p.setPen(Line(Signal, 2.4));
        // DrawDevice left a solid brush, with which drawPath would fill the open tick as a
        // triangle.
        p.setBrush(Qt::NoBrush);
        QPainterPath tick;
        tick.moveTo(9, 26);
        tick.lineTo(14, 30);
        tick.lineTo(24, 22.5);
        p.drawPath(tick);
    });
}

QIcon Quit()
{
    return Make([](QPainter& p) {
        p.setPen(Line(Ink, 1.4));
        p.setBrush(QColor(0xc9, 0xd3, 0xdc));
        p.drawRect(QRectF(4, 4, 14, 24));
        p.setBrush(QColor(0x8a, 0x5a, 0x34));
        QPolygonF door;
        // The hinge side lies on the frame's left edge, and the free side sits 3 units lower,
        // which makes the door appear to swing outwards.
        door << QPointF(4, 4) << QPointF(12, 7) << QPointF(12, 31) << QPointF(4, 28);
        p.drawPolygon(door);
        p.setPen(Line(Warn, 3));
        p.drawLine(QPointF(16, 16), QPointF(28, 16));
        p.setPen(Qt::NoPen);
        p.setBrush(Warn);
        QPolygonF head;
        head << QPointF(31, 16) << QPointF(25, 10.5) << QPointF(25, 21.5);
        p.drawPolygon(head);
    });
}

QIcon Program()
{
    return Make([](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x15, 0x4c, 0x7d));
        p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
        // A "Z" with a flash through it, over the four channel sockets.
        p.setPen(Line(Qt::white, 3.2));
        // Without this the background brush would still be set, and drawPath would fill the areas
        // enclosed by the strokes.
        p.setBrush(Qt::NoBrush);
        QPainterPath z;
        z.moveTo(8, 7);
        z.lineTo(24, 7);
        z.lineTo(8, 21);
        z.lineTo(24, 21);
        p.drawPath(z);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x8c, 0xc4, 0xee));
        for (int i = 0; i < 4; ++i)
            p.drawRect(QRectF(6 + 5.5 * i, 25, 3.5, 3));
    });
}

} // namespace Glyphs

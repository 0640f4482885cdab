/*
 * Qt widget subclasses that override a few size, paint or event handlers and leave the rest to
 * their base classes. The label's overrides depend on one another: its size hints ignore the
 * length of the text, so paintEvent has to shorten it and event offers it whole. The toolbar
 * button's keys end in the same click or menu as the mouse.
 */
#include "Controls.h"

#include <QEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QToolTip>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

ReadOnlyCheckBox::ReadOnlyCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Four average characters wide whatever the text, so a long one cannot widen the layout; the
    // height stays QLabel's.
    return {fontMetrics().averageCharWidth() * 4, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const
{
    return {fontMetrics().averageCharWidth() * 4, QLabel::sizeHint().height()};
}

bool ElidedLabel::event(QEvent* event)
{
    // The whole text as a tooltip when it does not fit.
    if (event->type() == QEvent::ToolTip) {
        if (fontMetrics().horizontalAdvance(text()) > contentsRect().width())
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    // A device text may hold line breaks; it is shown on one line.
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QLatin1Char(' ')).remove(QLatin1Char('\r'));
    shown = fontMetrics().elidedText(shown, Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

void ToolbarButton::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    // The keypad's own modifier is masked out, so Enter on the number pad counts as unmodified.
    const bool noModifier = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && noModifier) {
        animateClick();
        return;
    }
    if (menu()
        && ((key == Qt::Key_Down && event->modifiers() == Qt::AltModifier) || (key == Qt::Key_F4 && noModifier))) {
        showMenu();
        return;
    }
    QToolButton::keyPressEvent(event);
}

QSize ContentScrollArea::sizeHint() const
{
    if (!widget())
        return QScrollArea::sizeHint();
    const int frame = 2 * frameWidth();
    // The frame takes room on both sides: a content of 200 by 100 with a frame width of 1 asks for
    // 202 by 102.
    return widget()->sizeHint().expandedTo(widget()->minimumSize()) + QSize(frame, frame);
}

#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>

// A check box the operator cannot toggle: no mouse, no keyboard focus. The program
// sets it.
class ReadOnlyCheckBox : public QCheckBox
{
    Q_OBJECT

public:
    explicit ReadOnlyCheckBox(const QString& text, QWidget* parent = nullptr);

protected:
    // A click, a key or an accessibility action never changes the state.
    void nextCheckState() override {}
    bool hitButton(const QPoint&) const override { return false; }
};

// A one-line plain-text label of a fixed width that shows a text too long for it
// with "…" at the end; text() and the tooltip keep the whole text, so the window
// never grows with what a device or a file name brings.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

// A toolbar button the keyboard works as well as the mouse: Space or Return clicks it
// when it has the focus, and Alt+Down or F4 opens its drop-down menu, if it has one.
class ToolbarButton : public QToolButton
{
    Q_OBJECT

public:
    using QToolButton::QToolButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A scroll area that asks for the whole size of its content, so that the window holding
// it takes that size where the screen has room, and scrolls only where it has not.
class ContentScrollArea : public QScrollArea
{
    Q_OBJECT

public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override;
};
